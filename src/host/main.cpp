#include "host/request_loop.h"
#include "platform/audio_output.h"

#include <malloc.h>

#include <csignal>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

int main() {
    // A front end that closes its end of the pipe must end the loop, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    av_log_set_level(AV_LOG_ERROR);
    // Frame-sized buffers come and go several times per frame: keep them in the heap rather
    // than handing them back to the system and faulting them in again page by page.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    const int status = vantrel::run_request_loop(stdin, stdout);
    vantrel::release_audio_library();
    return status;
}
