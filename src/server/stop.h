// Ctrl-C: the handler only records the signal; the receive loop, woken from its wait,
// prints the stop line, closes the served file and ends the process.
#pragma once

#include "state/connection.h"

namespace sorvel {

void onInterrupt(int signalNumber);

[[nodiscard]] bool stopRequested();

[[noreturn]] void stopServer(Connection& conn);

} // namespace sorvel
