// Ctrl-C: the handler records the signal and shuts the socket's receive side, so the receive
// under way returns at once and no flood of datagrams can hold the stop off; the receive
// loop then closes every served file, prints the stop line and ends the process.
#pragma once

#include "state/transfer_table.h"

namespace sorvel {

// The socket whose receives Ctrl-C cuts short. Until it is set, Ctrl-C only records the
// signal, which the loop sees before its first receive.
void setInterruptedSocket(Socket sock);

void onInterrupt(int signalNumber);

[[nodiscard]] bool stopRequested();

[[noreturn]] void stopServer(TransferTable& table);

} // namespace sorvel
