#include "host/request_loop.h"

#include <csignal>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

int main() {
    // A front end that closes its end of the pipe must end the loop, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    av_log_set_level(AV_LOG_ERROR);
    return vantrel::run_request_loop(stdin, stdout);
}
