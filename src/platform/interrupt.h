// The two signals the server handles itself: Ctrl-C, which stops it, and a broken console
// pipe, which must not.
#pragma once

namespace sorvel {

// Installs the Ctrl-C handler. The signal is never blocked, and a receive it interrupts is
// not restarted, so Ctrl-C takes effect in the middle of a wait as well as between datagrams.
// False, with errno set, when the system refused it.
[[nodiscard]] bool installInterruptHandler(void (*handler)(int));

// A console whose reader went away (a pipe into a pager or a logger that ended) would
// otherwise end the server at its next line. The line is lost instead; serving goes on.
// False, with errno set, when the system refused it.
[[nodiscard]] bool ignoreBrokenPipe();

} // namespace sorvel
