// Stopping every worker at once: Ctrl-C, or a worker whose receive failed. Either sets the
// flag the loops look at and shuts the receive side of every worker's socket, so the receives
// under way return at once and no flood of datagrams can hold the stop off; each loop then
// returns, and start-up closes every served file and, for Ctrl-C, prints the stop line.
#pragma once

#include "platform/socket.h"
#include "state/config.h"

namespace sorvel {

// A socket whose receives a stop cuts short. Until the first is added, Ctrl-C only records
// the signal, which the loops see before their first receive.
void addStoppedSocket(Socket sock);

void onInterrupt(int signalNumber);

// Stops every worker, as Ctrl-C does, but for no stop line: one worker's failure is all of
// theirs. Safe from any thread.
void requestStop();

[[nodiscard]] bool stopRequested();

} // namespace sorvel
