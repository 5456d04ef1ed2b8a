// The signal dispositions and masks, set once at start-up, and the two signals sent between
// the server's threads.
#include "platform/interrupt.h"

#include <csignal>

namespace sorvel {

namespace {

// Never runs: Ctrl-C stays blocked in every thread and is taken by sigwait. Being a handler at
// all keeps the signal from being discarded, as an ignored one would be.
void onInterrupt(int) {}

// Does nothing: arriving is all it is for.
void onWake(int) {}

int wakeSignal() {
    return SIGRTMIN;
}

bool setHandler(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a receive or poll the signal cuts short returns to the loop.
    action.sa_flags = 0;
    return sigaction(signal, &action, nullptr) == 0;
}

sigset_t interruptOnly() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

} // namespace

bool takeInterruptOnAThread() {
    const sigset_t set = interruptOnly();
    return setHandler(SIGINT, onInterrupt) && pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void waitForInterrupt() {
    const sigset_t set = interruptOnly();
    while (sigwaitinfo(&set, nullptr) != SIGINT) {
    }
}

void interruptThread(pthread_t thread) {
    static_cast<void>(pthread_kill(thread, SIGINT));
}

bool installWakeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, wakeSignal());
    // A parent may have started us with it blocked; it would then never arrive.
    return setHandler(wakeSignal(), onWake) && pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

void wakeThread(pthread_t thread) {
    static_cast<void>(pthread_kill(thread, wakeSignal()));
}

bool ignoreBrokenPipe() {
    return setHandler(SIGPIPE, SIG_IGN);
}

} // namespace sorvel
