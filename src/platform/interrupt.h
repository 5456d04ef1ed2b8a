// Ctrl-C handling: the interrupt signal is kept blocked everywhere except inside the wait
// on the socket, so it can only ever cut a wait short and never lands in the middle of a
// console line, a file read or a send.
#pragma once

#include <csignal>

namespace sorvel {

// Installs the handler and blocks the interrupt signal outside the wait.
void installInterruptHandler(void (*handler)(int));

// The signal mask for the duration of the wait: the process's mask with the interrupt
// signal let through. Null until a handler is installed, which keeps the mask as it is.
[[nodiscard]] const sigset_t* waitSignalMask();

} // namespace sorvel
