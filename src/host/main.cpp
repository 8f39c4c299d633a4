#include "export/export_file.h"
#include "host/interruption.h"
#include "host/request_loop.h"
#include "media/log_sink.h"
#include "platform/audio_output.h"

#include <csignal>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

int main() {
    // A front end that closes its end of the pipe must end the loop, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    vantrel::install_interruption();
    av_log_set_level(AV_LOG_ERROR);
    // The media library's lines go to standard error without ever blocking the engine.
    vantrel::install_media_log();
    vantrel::keep_frame_buffers_in_heap();
    const int status = vantrel::run_request_loop(stdin, stdout);
    vantrel::release_audio_library();
    return status;
}
