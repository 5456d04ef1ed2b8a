// The signal dispositions, set once at start-up.
#include "platform/interrupt.h"

#include <csignal>

namespace sorvel {

bool installInterruptHandler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the receive under way returns, and the loop looks at the stop flag.
    action.sa_flags = 0;
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        return false;
    }
    // A parent may have started us with the signal blocked; it would then never arrive.
    sigset_t interruptOnly;
    sigemptyset(&interruptOnly);
    sigaddset(&interruptOnly, SIGINT);
    return sigprocmask(SIG_UNBLOCK, &interruptOnly, nullptr) == 0;
}

bool ignoreBrokenPipe() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGPIPE, &action, nullptr) == 0;
}

} // namespace sorvel
