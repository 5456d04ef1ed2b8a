// The signals the server handles itself: Ctrl-C, which stops it, taken by a thread of its own;
// the signal that interrupts a worker's wait when the server stops; and a broken console pipe,
// which must not stop it.
#pragma once

#include <pthread.h>

namespace sorvel {

// Readies Ctrl-C to be taken by waitForInterrupt: a handler of its own replaces whatever the
// parent left (an ignored signal would never arrive), and the signal is blocked in the calling
// thread and every thread it starts later, so it interrupts no worker. Called at start-up
// before any other thread exists. False, with errno set, when the system refused it.
[[nodiscard]] bool takeInterruptOnAThread();

// Blocks until Ctrl-C comes (or interruptThread sends it here).
void waitForInterrupt();

// Makes Ctrl-C arrive at the thread, as a worker does to end the wait for it.
void interruptThread(pthread_t thread);

// Readies the signal that wakes a worker: its receive or poll returns, not restarted, and the
// worker looks at the stop flag. False, with errno set, when the system refused it.
[[nodiscard]] bool installWakeSignal();

// Cuts the thread's wait short, if it is in one.
void wakeThread(pthread_t thread);

// A console whose reader went away (a pipe into a pager or a logger that ended) would
// otherwise end the server at its next line. The line is lost instead; serving goes on.
// False, with errno set, when the system refused it.
[[nodiscard]] bool ignoreBrokenPipe();

} // namespace sorvel
