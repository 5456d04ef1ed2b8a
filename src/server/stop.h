// Ctrl-C: the handler records the signal and shuts the socket's receive side, so the receive
// under way returns at once and no flood of datagrams can hold the stop off; the receive
// loop then returns, and start-up closes every served file and prints the stop line.
#pragma once

#include "platform/socket.h"

namespace sorvel {

// The socket whose receives Ctrl-C cuts short. Until it is set, Ctrl-C only records the
// signal, which the loop sees before its first receive.
void setInterruptedSocket(Socket sock);

void onInterrupt(int signalNumber);

[[nodiscard]] bool stopRequested();

} // namespace sorvel
