// Ctrl-C, from the signal to the stop line.
#include "server/stop.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace sorvel {

namespace {

volatile std::sig_atomic_t interrupted = 0;

} // namespace

void onInterrupt(int) {
    interrupted = 1;
}

bool stopRequested() {
    return interrupted != 0;
}

void stopServer(Connection& conn) {
    std::printf("TFTPD stopped succesfully\n");
    resetConnection(conn);
    std::exit(0);
}

} // namespace sorvel
