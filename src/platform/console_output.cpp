// The console buffer and its writers. Lines are formatted straight into one ring of bytes, in
// the order printed; beside it a short queue of runs says which descriptor each stretch of
// the ring goes to, so that the lines waiting for one descriptor go out in one write and no
// line overtakes another, whatever stream it is for.
#include "platform/console_output.h"

#include "platform/clock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace sorvel {

namespace {

enum class SinkKind : std::uint8_t {
    // The inherited descriptor, written as it comes: a regular file (it never waits for a
    // reader, and its own descriptor keeps O_APPEND), or the last resort where no
    // descriptor of our own could be had (no /proc, a pipe of another user's): those writes
    // may block, as every console write did before.
    Inherited,
    // A descriptor of our own on the same pipe, FIFO or terminal, opened with O_NONBLOCK:
    // setting the flag on the inherited one would change it for the shell and every other
    // process that shares it.
    OwnNonBlocking,
    // A socket (the journal's stream): the flag goes on each send instead. A datagram socket
    // would take each run of lines as one message.
    Socket,
};

struct Sink {
    int fd;
    SinkKind kind;
    // The reader went away: what waits for it, and every later line, is thrown away.
    bool gone;
};

// Index of the sink a stream's text goes to when it goes nowhere (its descriptor was closed
// at start-up).
constexpr std::uint8_t noSink = 2;

// A stretch of consecutive bytes of the ring for one sink.
struct Run {
    std::uint32_t length;
    std::uint8_t sink;
};

// Runs change only where the sink changes, so this many lets every line of a full buffer of
// short warnings alternate between two separate descriptors.
constexpr std::size_t maxRuns = 4096;

// The ring: the bytes waiting are [head, tail) or, once the text reached the end and went on
// at the start, [head, wrapEnd) then [0, tail). Every text lies in one piece, so that it can
// be formatted in place: one that does not fit before the end goes to the start whole.
struct Ring {
    char text[consoleBufferCapacity];
    std::size_t head;
    std::size_t tail;
    std::size_t wrapEnd;
    bool wrapped;
    Run runs[maxRuns];
    std::size_t firstRun;
    std::size_t runCount;
    unsigned long long dropped;
};

// Where the next text goes. Appending works on a copy, committed only when all of it fitted:
// the drop notice and the line after it go in together or not at all.
struct Tail {
    std::size_t tail;
    std::size_t wrapEnd;
    bool wrapped;
};

// Until openConsoleOutput both streams are written as they always were.
Sink sinks[2] = {{STDOUT_FILENO, SinkKind::Inherited, false},
                 {STDERR_FILENO, SinkKind::Inherited, false}};
std::uint8_t streamSinks[2] = {0, 1};

Ring ring;
// Held to append or to take from the ring, never during a write: a printing thread waits for
// another's line, not for a reader.
std::mutex ringLock;
// Held by the one thread that writes.
std::timed_mutex flushLock;

// The descriptor that the first waiting line goes to, for the wait until its reader can take
// more (POLLOUT), or -1 when nothing waits. It may change with every write: the next waiting
// line may be for the other stream.
int firstRunDescriptor() {
    const std::lock_guard lock(ringLock);
    return ring.runCount > 0 ? sinks[ring.runs[ring.firstRun].sink].fd : -1;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Sink readySink(int fd, const struct stat& status) {
    if (S_ISSOCK(status.st_mode)) {
        return {fd, SinkKind::Socket, false};
    }
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
        // Opening the descriptor's /proc entry opens the same pipe or terminal anew: a new
        // open file description, whose flags are ours alone. O_NOCTTY: a terminal opened so
        // must not become the controlling one of a server that has none.
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const int own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own >= 0) {
            struct stat ownStatus {};
            if (fstat(own, &ownStatus) == 0 && sameFile(ownStatus, status)) {
                return {own, SinkKind::OwnNonBlocking, false};
            }
            close(own);
        }
    }
    return {fd, SinkKind::Inherited, false};
}

void releaseSink(const Sink& sink) {
    if (sink.kind == SinkKind::OwnNonBlocking) {
        close(sink.fd);
    }
}

// Formats the text at the tail, or at the start of the ring when it does not fit before the
// end. Gives false when it fits nowhere whole. vsnprintf's terminating zero needs a byte more
// than the text; it lands in free space, never on a waiting byte.
__attribute__((format(printf, 2, 0))) bool placeText(Tail& place, const char* format,
                                                     va_list args) {
    const std::size_t room =
        place.wrapped ? ring.head - place.tail : consoleBufferCapacity - place.tail;
    va_list attempt;
    va_copy(attempt, args);
    const int formatted = std::vsnprintf(ring.text + place.tail, room, format, attempt);
    va_end(attempt);
    if (formatted < 0) {
        return false;
    }
    const auto length = static_cast<std::size_t>(formatted);
    if (length < room) {
        place.tail += length;
        return true;
    }
    if (place.wrapped || length >= ring.head) {
        return false;
    }
    std::vsnprintf(ring.text, ring.head, format, args);
    place.wrapEnd = place.tail;
    place.tail = length;
    place.wrapped = true;
    return true;
}

__attribute__((format(printf, 2, 3))) bool placeFormatted(Tail& place, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const bool placed = placeText(place, format, args);
    va_end(args);
    return placed;
}

// How many runs a text more for `sink` takes after one for `lastSink`: none when it only
// lengthens the last run.
std::size_t runsFor(std::uint8_t sink, std::uint8_t& lastSink) {
    const bool extends = lastSink == sink;
    lastSink = sink;
    return extends ? 0 : 1;
}

void addRun(std::uint8_t sink, std::size_t length) {
    if (length == 0) {
        return;
    }
    if (ring.runCount > 0) {
        Run& last = ring.runs[(ring.firstRun + ring.runCount - 1) % maxRuns];
        if (last.sink == sink) {
            last.length += static_cast<std::uint32_t>(length);
            return;
        }
    }
    ring.runs[(ring.firstRun + ring.runCount) % maxRuns] = {static_cast<std::uint32_t>(length),
                                                            sink};
    ++ring.runCount;
}

std::size_t placedLength(const Tail& before, const Tail& after) {
    if (after.wrapped && !before.wrapped) {
        return after.tail; // the text went to the start whole
    }
    return after.tail - before.tail;
}

__attribute__((format(printf, 2, 0))) void appendText(ConsoleStream stream, const char* format,
                                                      va_list args) {
    const std::lock_guard lock(ringLock);
    const std::uint8_t sink = streamSinks[stream == ConsoleStream::Out ? 0 : 1];
    if (sink == noSink || sinks[sink].gone) {
        return;
    }
    const std::uint8_t outSink = streamSinks[0];
    const bool announce = ring.dropped > 0 && outSink != noSink && !sinks[outSink].gone;
    if (ring.dropped > 0 && !announce) {
        ring.dropped = 0; // nobody would read the count
    }
    std::uint8_t lastSink =
        ring.runCount > 0 ? ring.runs[(ring.firstRun + ring.runCount - 1) % maxRuns].sink : noSink;
    std::size_t runsNeeded = announce ? runsFor(outSink, lastSink) : 0;
    runsNeeded += runsFor(sink, lastSink);

    Tail place{ring.tail, ring.wrapEnd, ring.wrapped};
    const Tail start = place;
    bool fits = ring.runCount + runsNeeded <= maxRuns;
    if (fits && announce) {
        fits = placeFormatted(place, "Console too slow: %llu lines dropped\n", ring.dropped);
    }
    const Tail afterNotice = place;
    fits = fits && placeText(place, format, args);
    if (!fits) {
        if (ring.dropped < ULLONG_MAX) {
            ++ring.dropped;
        }
        return;
    }
    if (announce) {
        addRun(outSink, placedLength(start, afterNotice));
        ring.dropped = 0;
    }
    addRun(sink, placedLength(afterNotice, place));
    ring.tail = place.tail;
    ring.wrapEnd = place.wrapEnd;
    ring.wrapped = place.wrapped;
}

// Takes `length` written bytes off the front of the ring and of its first run.
void consume(std::size_t length) {
    Run& first = ring.runs[ring.firstRun];
    first.length -= static_cast<std::uint32_t>(length);
    if (first.length == 0) {
        ring.firstRun = (ring.firstRun + 1) % maxRuns;
        --ring.runCount;
    }
    if (ring.wrapped && length >= ring.wrapEnd - ring.head) {
        ring.head = length - (ring.wrapEnd - ring.head);
        ring.wrapped = false;
    } else {
        ring.head += length;
    }
    if (ring.runCount == 0) {
        // Empty: the next text starts at the beginning, with the whole ring before it.
        ring.head = 0;
        ring.tail = 0;
        ring.wrapped = false;
    }
}

long writeParts(const Sink& sink, iovec* parts, int partCount) {
    for (;;) {
        long written = 0;
        if (sink.kind == SinkKind::Socket) {
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(partCount);
            written = sendmsg(sink.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            written = writev(sink.fd, parts, partCount);
        }
        if (written >= 0 || errno != EINTR) {
            return written;
        }
    }
}

enum class Step {
    Empty,   // nothing waits
    Wrote,   // the first run went out whole: go on with the next
    Partial, // the reader took part of it and is full now
    Refused, // the reader takes nothing now
};

// Writes the first run, or what its reader takes of it.
Step writeFirstRun() {
    iovec parts[2];
    int partCount = 1;
    std::size_t length = 0;
    std::uint8_t sinkIndex = 0;
    Sink sink{};
    {
        const std::lock_guard lock(ringLock);
        if (ring.runCount == 0) {
            return Step::Empty;
        }
        const Run& first = ring.runs[ring.firstRun];
        length = first.length;
        sinkIndex = first.sink;
        sink = sinks[sinkIndex];
        if (sink.gone) {
            consume(length);
            return Step::Wrote;
        }
        const std::size_t upper = ring.wrapped ? ring.wrapEnd - ring.head : length;
        parts[0] = {ring.text + ring.head, length < upper ? length : upper};
        if (length > upper) {
            parts[1] = {ring.text, length - upper};
            partCount = 2;
        }
    }
    // Other threads append meanwhile, but only after the tail: these bytes stay put.
    const long written = writeParts(sink, parts, partCount);
    const std::lock_guard lock(ringLock);
    if (written < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Step::Refused;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
            sinks[sinkIndex].gone = true;
        }
        // Any other failure (a full disk, a terminal hung up) loses this run rather than
        // holding every later line behind it.
        consume(length);
        return Step::Wrote;
    }
    consume(static_cast<std::size_t>(written));
    return static_cast<std::size_t>(written) == length ? Step::Wrote : Step::Partial;
}

// Writes runs until the buffer is empty or a reader is full; gives the last step.
Step writeRuns() {
    Step step = Step::Wrote;
    while (step == Step::Wrote) {
        step = writeFirstRun();
    }
    return step;
}

} // namespace

void openConsoleOutput() {
    const std::lock_guard flushing(flushLock);
    const std::lock_guard lock(ringLock);
    struct stat status[2]{};
    bool isOpen[2];
    for (int stream = 0; stream < 2; ++stream) {
        isOpen[stream] = fstat(STDOUT_FILENO + stream, &status[stream]) == 0;
    }
    releaseSink(sinks[0]);
    releaseSink(sinks[1]);
    sinks[0] = {STDOUT_FILENO, SinkKind::Inherited, false};
    sinks[1] = {STDERR_FILENO, SinkKind::Inherited, false};
    streamSinks[0] = isOpen[0] ? 0 : noSink;
    streamSinks[1] = isOpen[1] ? 1 : noSink;
    if (isOpen[0]) {
        sinks[0] = readySink(STDOUT_FILENO, status[0]);
    }
    if (isOpen[0] && isOpen[1] && sameFile(status[0], status[1])) {
        // 2>&1: one descriptor takes both streams, in the ring's order, run after run.
        streamSinks[1] = 0;
    } else if (isOpen[1]) {
        sinks[1] = readySink(STDERR_FILENO, status[1]);
    }
}

void consolePrintf(ConsoleStream stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    appendText(stream, format, args);
    va_end(args);
}

void flushConsole() {
    const std::unique_lock flushing(flushLock, std::try_to_lock);
    if (flushing.owns_lock()) {
        writeRuns();
    }
}

bool flushConsoleWithin(int timeoutMs) {
    // The bound holds for every writer that cannot block; a last-resort inherited descriptor
    // may block in its write as long as its reader pleases.
    timeoutMs = timeoutMs > 0 ? timeoutMs : 0;
    const std::uint32_t startMs = nowMs();
    const auto remainingMs = [&] {
        const std::uint32_t elapsed = nowMs() - startMs;
        return elapsed >= static_cast<std::uint32_t>(timeoutMs)
                   ? 0
                   : timeoutMs - static_cast<int>(elapsed);
    };
    std::unique_lock flushing(flushLock, std::defer_lock);
    if (!flushing.try_lock_for(std::chrono::milliseconds(timeoutMs))) {
        return !consolePending();
    }
    bool pollSaidReady = false;
    for (;;) {
        const Step step = writeRuns();
        if (step == Step::Empty) {
            return true;
        }
        const int waitMs = remainingMs();
        if (waitMs <= 0) {
            return false;
        }
        if (step == Step::Refused && pollSaidReady) {
            // Writable by poll yet refusing the write: pause instead of spinning.
            poll(nullptr, 0, waitMs < 10 ? waitMs : 10);
            pollSaidReady = false;
            continue;
        }
        pollfd reader{firstRunDescriptor(), POLLOUT, 0};
        pollSaidReady = poll(&reader, 1, waitMs) > 0;
    }
}

bool consolePending() {
    const std::lock_guard lock(ringLock);
    return ring.runCount > 0;
}

} // namespace sorvel
