#include "platform/interrupt.h"

namespace sorvel {

namespace {

sigset_t waitMask;
bool waitMaskReady = false;

} // namespace

void installInterruptHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    sigset_t interruptOnly;
    sigemptyset(&interruptOnly);
    sigaddset(&interruptOnly, SIGINT);
    sigprocmask(SIG_BLOCK, &interruptOnly, &waitMask);
    sigdelset(&waitMask, SIGINT);
    waitMaskReady = true;
}

const sigset_t* waitSignalMask() {
    return waitMaskReady ? &waitMask : nullptr;
}

} // namespace sorvel
