#include "host/request_loop.h"
#include "platform/audio_output.h"

#include <csignal>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

int main() {
    // A front end that closes its end of the pipe must end the loop, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    av_log_set_level(AV_LOG_ERROR);
    const int status = vantrel::run_request_loop(stdin, stdout);
    vantrel::release_audio_library();
    return status;
}
