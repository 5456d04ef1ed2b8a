// Ctrl-C, from the signal to the flag the loop looks at.
#include "server/stop.h"

#include <csignal>

namespace sorvel {

namespace {

volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t interruptedSocket = invalidSocket;

} // namespace

void setInterruptedSocket(Socket sock) {
    interruptedSocket = sock;
}

void onInterrupt(int) {
    interrupted = 1;
    const Socket sock = interruptedSocket;
    if (sock != invalidSocket) {
        stopReceiving(sock);
    }
}

bool stopRequested() {
    return interrupted != 0;
}

} // namespace sorvel
