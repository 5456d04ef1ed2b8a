// Console lines that never hold up serving: each line goes into one buffer at once and out to
// standard output or the error stream only as fast as their readers take it, so a pipe, a
// paused terminal or a stalled journal costs lines, never a datagram, a timer or Ctrl-C.
#pragma once

#include <cstddef>

namespace sorvel {

enum class ConsoleStream { Out, Err }; // standard output, the error stream

// The text of lines waiting for their readers, in one static array. At 60 to 100 bytes a
// line it holds some 3000 lines (a pipe or a terminal holds some 64 KiB more): minutes of
// request lines while a terminal is paused or the journal stalls, or under a second of a -v
// trace at thousands of datagrams a second, whose lines are the ones a longer stall loses. A
// larger array would only hold more of that trace; pages it never reaches are never touched.
constexpr std::size_t consoleBufferCapacity = std::size_t{256} * 1024;

// Once, at start-up, before any line and before the server gives up any privilege (opening a
// pipe or a terminal anew checks its permissions again): looks at what descriptors 1 and 2
// are and readies a way to write each without blocking. Lines printed before it wait in the
// buffer like any other, but go out through the inherited descriptors, whose writes may block.
void openConsoleOutput();

// Appends the formatted text (one whole line, or several) for `stream` to the buffer; never
// writes, never blocks. When the buffer has no room for the whole text, the text is dropped
// and counted as one line; before the next text that fits, one line on Out
// "Console too slow: <count> lines dropped" says how many were lost. Text for a stream whose
// descriptor was closed at start-up, or whose reader went away, is discarded uncounted.
void consolePrintf(ConsoleStream stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes as much of the buffer as the readers take now, without blocking, in one write for
// each run of lines waiting for the same descriptor (both streams are one descriptor after
// 2>&1). The order of lines is kept across both streams: a line for Err waits behind the Out
// lines before it, and the reverse. Called before every wait for datagrams, so that lines
// appear at once on an idle server. While another thread flushes, it returns at once.
void flushConsole();

// The same, but waiting up to `timeoutMs` in all for the readers to take the rest (the stop
// line at Ctrl-C, the last lines before an exit). Gives whether the buffer emptied.
[[nodiscard]] bool flushConsoleWithin(int timeoutMs);

// Whether lines wait in the buffer.
[[nodiscard]] bool consolePending();

} // namespace sorvel
