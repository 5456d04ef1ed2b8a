// Stopping every worker at once: Ctrl-C, or a worker whose receive or send failed. A thread of
// its own takes Ctrl-C, sets the flag the loops look at and cuts the wait of every worker still
// in its loop short, again every 10 ms until each has left it: a wake that came between a
// worker's look at the flag and its wait would otherwise be lost. No socket is touched, so a
// socket handed over is left as systemd handed it, for the next server to take. Each loop then
// returns, and start-up closes every served file and, for Ctrl-C, prints the stop line.
#pragma once

#include <cstddef>

namespace sorvel {

// At start-up, before any other thread exists: Ctrl-C is taken by the stop thread alone from
// now on, and the signal that wakes a worker is ready. False, with errno set, when the system
// refused it.
[[nodiscard]] bool prepareStop();

// Starts the thread that takes Ctrl-C. A Ctrl-C pressed before it started is taken then.
// False, with errno set, when no thread can be started.
[[nodiscard]] bool startStopThread();

// Once every worker has returned: the stop thread ends, whether a stop came or not.
void endStopThread();

// A worker's loop, on the calling thread: entered before it first looks at the flag, left
// when it returns. Until then a stop keeps waking it.
[[nodiscard]] std::size_t enterLoop();
void leaveLoop(std::size_t slot);

// Stops every worker, as Ctrl-C does, but for no stop line: one worker's failure is all of
// theirs. Safe from any thread.
void requestStop();

[[nodiscard]] bool stopRequested();

} // namespace sorvel
