// Console output on real pipes, a terminal, a stream socket and a file: printing never waits
// for a reader, every line that fitted arrives whole and in order, and every one that did not
// is announced. The console is state of the whole process, so each case runs in a child of
// its own whose descriptors 1 and 2 are the ones under test.
#include "platform/console_output.h"

#include "support/temp_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sorvel {
namespace {

// The bound on every wait for a child: far beyond an honest run even under the sanitizers,
// and only reached when something blocks.
constexpr int boundMs = 20000;

// Lines of 100 bytes, their number first, so that a cut, a mix or a line out of place shows.
constexpr int lineCount = 10000;
constexpr const char* padding =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

void printNumbered(int index) {
    consolePrintf(ConsoleStream::Out, "line %05d %s\n", index, padding);
}

std::string numberedLine(int index) {
    char line[128];
    std::snprintf(line, sizeof line, "line %05d %s", index, padding);
    return line;
}

long long elapsedMsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

bool readable(int fd, int timeoutMs) {
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, timeoutMs) > 0;
}

// In the child: its descriptors 3 and 4 are the pipes from and to the parent.
constexpr int reportFd = 3;
constexpr int goFd = 4;

template <typename Report>
void report(const Report& value) {
    [[maybe_unused]] const ssize_t sent = write(reportFd, &value, sizeof value);
}

bool awaitGo() {
    char go = 0;
    return readable(goFd, boundMs) && read(goFd, &go, 1) == 1;
}

// One case in a process of its own, ended by its PID whatever becomes of the test.
class Child {
  public:
    // Forks a child whose descriptors 1 and 2 are `out` and `err` and nothing else of the
    // parent's stays open; it runs `body` and ends.
    template <typename Body>
    Child(int out, int err, Body body) {
        int reports[2];
        int goes[2];
        if (pipe(reports) != 0 || pipe(goes) != 0) {
            return;
        }
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            enter(out, err, reports[1], goes[0]);
            body();
            _exit(0);
        }
        close(reports[1]);
        close(goes[0]);
        reports_ = reports[0];
        goes_ = goes[1];
    }

    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(reports_);
        close(goes_);
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    // The child's next report; false when none came within the bound.
    template <typename Report>
    bool receive(Report& value) {
        auto* bytes = reinterpret_cast<char*>(&value);
        std::size_t got = 0;
        while (got < sizeof value && readable(reports_, boundMs)) {
            const ssize_t n = read(reports_, bytes + got, sizeof value - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return got == sizeof value;
    }

    void go() { [[maybe_unused]] const ssize_t sent = write(goes_, "g", 1); }

    // Whether the child ended by itself, with status 0, within the bound.
    bool finish() {
        const auto start = std::chrono::steady_clock::now();
        while (elapsedMsSince(start) < boundMs) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

  private:
    static void enter(int out, int err, int reports, int goes) {
        // Everything to high numbers first, so that no dup2 below overwrites one still needed.
        const int keep[] = {out, err, reports, goes};
        int moved[4];
        for (int i = 0; i < 4; ++i) {
            moved[i] = fcntl(keep[i], F_DUPFD, 100);
        }
        dup2(moved[0], STDOUT_FILENO);
        dup2(moved[1], STDERR_FILENO);
        dup2(moved[2], reportFd);
        dup2(moved[3], goFd);
        close_range(goFd + 1, ~0U, 0);
        // As the server does: a reader that went away is an error of a write, not the end.
        std::signal(SIGPIPE, SIG_IGN);
    }

    pid_t pid_ = -1;
    int reports_ = -1;
    int goes_ = -1;
};

// Reads until the text ends with `marker`, or the writer is gone, or the bound. A regular
// file at its end is read again until the marker comes.
std::string readUntil(int fd, std::string_view marker) {
    struct stat status {};
    const bool file = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    char chunk[65536];
    while (!text.ends_with(marker) && elapsedMsSince(start) < boundMs) {
        if (!file && !readable(fd, boundMs)) {
            break;
        }
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        } else if (file && n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            break;
        }
    }
    return text;
}

// Checks numbered lines 0 to count - 1 and then "end": every line whole and in order, and
// every gap announced just before it by a drop notice with its exact size. Gives how many
// were dropped, or -1 after the first fault.
int checkNumbered(const std::string& text, int count) {
    int next = 0;
    unsigned long long announced = 0;
    int dropped = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "the text ends inside a line: " << text.substr(at, 120);
            return -1;
        }
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        unsigned long long lost = 0;
        int index = 0;
        if (std::sscanf(line.c_str(), "Console too slow: %llu lines dropped", &lost) == 1) {
            if (announced != 0 ||
                line != "Console too slow: " + std::to_string(lost) + " lines dropped") {
                ADD_FAILURE() << "a notice out of place: " << line;
                return -1;
            }
            announced = lost;
            dropped += static_cast<int>(lost);
        } else if (line == "end") {
            if (static_cast<unsigned long long>(next) + announced !=
                    static_cast<unsigned long long>(count) ||
                at != text.size()) {
                ADD_FAILURE() << "the end after line " << next - 1 << " and " << announced
                              << " announced";
                return -1;
            }
            return dropped;
        } else if (std::sscanf(line.c_str(), "line %d", &index) != 1 ||
                   static_cast<unsigned long long>(index) !=
                       static_cast<unsigned long long>(next) + announced ||
                   line != numberedLine(index)) {
            ADD_FAILURE() << "after line " << next - 1 << " and " << announced
                          << " announced: " << line.substr(0, 120);
            return -1;
        } else {
            next = index + 1;
            announced = 0;
        }
    }
    ADD_FAILURE() << "no end; the last line was " << next - 1;
    return -1;
}

enum class Reader { Pipe, Terminal, StreamSocket, RegularFile };

// What the server's standard output is connected to, and the end that the parent reads.
struct Endpoint {
    int writer = -1;
    int reader = -1;
    ~Endpoint() {
        close(writer);
        close(reader);
    }
};

void connectPipe(Endpoint& end) {
    int pair[2] = {-1, -1};
    ASSERT_EQ(pipe(pair), 0);
    end.reader = pair[0];
    end.writer = pair[1];
}

void connectReader(Reader kind, const test::TempDir& dir, Endpoint& end) {
    int pair[2] = {-1, -1};
    switch (kind) {
    case Reader::Pipe:
        connectPipe(end);
        return;
    case Reader::Terminal: {
        ASSERT_EQ(openpty(&end.reader, &end.writer, nullptr, nullptr, nullptr), 0);
        // Raw, so that the lines arrive as written, without a carriage return added.
        termios mode{};
        ASSERT_EQ(tcgetattr(end.writer, &mode), 0);
        cfmakeraw(&mode);
        ASSERT_EQ(tcsetattr(end.writer, TCSANOW, &mode), 0);
        return;
    }
    case Reader::StreamSocket:
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        end.writer = pair[0];
        end.reader = pair[1];
        return;
    case Reader::RegularFile: {
        const std::string path = dir.file("console");
        end.writer = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
        end.reader = open(path.c_str(), O_RDONLY);
        ASSERT_GE(end.writer, 0);
        ASSERT_GE(end.reader, 0);
        return;
    }
    }
}

struct Stalled {
    long long printMs;
    bool within;
    long long withinMs;
    bool pending;
    int flagsBefore;
    int outFlagsAfter;
    int errFlagsAfter;
};

constexpr int stalledWithinMs = 200;

// Both streams go to a reader that reads nothing until told (a pipe nobody reads, a terminal
// paused with Ctrl-S, the journal stalled): the printing never blocks, flushConsoleWithin
// keeps its bound, and once the reader drains, what fitted arrives and the rest is announced.
TEST(ConsoleOutput, AReaderThatReadsNothingNeverBlocksThePrinter) {
    const struct {
        Reader kind;
        const char* name;
        bool fillsUp;
    } cases[] = {
        {Reader::Pipe, "pipe", true},
        {Reader::Terminal, "terminal", true},
        {Reader::StreamSocket, "stream socket", true},
        {Reader::RegularFile, "regular file", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Endpoint end;
        connectReader(c.kind, dir, end);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        Child child(end.writer, end.writer, [] {
            Stalled stalled{};
            stalled.flagsBefore = fcntl(STDOUT_FILENO, F_GETFL);
            openConsoleOutput();
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < lineCount; ++i) {
                printNumbered(i);
                flushConsole();
            }
            stalled.printMs = elapsedMsSince(start);
            const auto withinStart = std::chrono::steady_clock::now();
            stalled.within = flushConsoleWithin(stalledWithinMs);
            stalled.withinMs = elapsedMsSince(withinStart);
            stalled.pending = consolePending();
            stalled.outFlagsAfter = fcntl(STDOUT_FILENO, F_GETFL);
            stalled.errFlagsAfter = fcntl(STDERR_FILENO, F_GETFL);
            report(stalled);
            // What waits goes first; only then is there room for the last line.
            bool drained = awaitGo() && flushConsoleWithin(boundMs);
            consolePrintf(ConsoleStream::Out, "end\n");
            drained = flushConsoleWithin(boundMs) && drained;
            report(drained);
        });
        ASSERT_TRUE(child.started());
        Stalled stalled{};
        ASSERT_TRUE(child.receive(stalled)) << "the printing blocked";
        EXPECT_EQ(stalled.within, !c.fillsUp);
        EXPECT_EQ(stalled.pending, c.fillsUp);
        if (c.fillsUp) {
            EXPECT_GE(stalled.withinMs, stalledWithinMs - 10);
            EXPECT_LT(stalled.withinMs, stalledWithinMs + 1000);
        }
        // The descriptor shared with the shell keeps its flags.
        EXPECT_EQ(stalled.flagsBefore & O_NONBLOCK, 0);
        EXPECT_EQ(stalled.outFlagsAfter, stalled.flagsBefore);
        EXPECT_EQ(stalled.errFlagsAfter, stalled.flagsBefore);
        EXPECT_EQ(fcntl(end.writer, F_GETFL) & O_NONBLOCK, 0);

        child.go();
        const std::string text = readUntil(end.reader, "end\n");
        bool drained = false;
        EXPECT_TRUE(child.receive(drained) && drained);
        const int dropped = checkNumbered(text, lineCount);
        if (c.fillsUp) {
            EXPECT_GT(dropped, 0);
        } else {
            EXPECT_EQ(dropped, 0);
        }
        EXPECT_TRUE(child.finish());
        std::printf("%s: %lld ms for %d lines, %d dropped\n", c.name, stalled.printMs, lineCount,
                    dropped);
    }
}

// A reader slower than the lines come: the writes are cut anywhere, lines are dropped now
// and then, and what arrives is still whole, in order and accounted for.
TEST(ConsoleOutput, ASlowReaderGetsEveryLineThatFittedInOrder) {
    Endpoint end;
    ASSERT_NO_FATAL_FAILURE(connectPipe(end));
    Child child(end.writer, end.writer, [] {
        openConsoleOutput();
        for (int burst = 0; burst < 100; ++burst) {
            for (int i = 0; i < lineCount / 100; ++i) {
                printNumbered(burst * (lineCount / 100) + i);
                flushConsole();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        bool drained = flushConsoleWithin(boundMs);
        consolePrintf(ConsoleStream::Out, "end\n");
        drained = flushConsoleWithin(boundMs) && drained;
        report(drained);
    });
    ASSERT_TRUE(child.started());
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    char chunk[2048];
    while (!text.ends_with("end\n") && elapsedMsSince(start) < boundMs &&
           readable(end.reader, boundMs)) {
        const ssize_t n = read(end.reader, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool drained = false;
    EXPECT_TRUE(child.receive(drained) && drained);
    const int dropped = checkNumbered(text, lineCount);
    EXPECT_GE(dropped, 0);
    EXPECT_TRUE(child.finish());
    std::printf("%d of %d lines dropped\n", dropped, lineCount);
}

// 2>&1: both streams are one pipe, and the lines of both arrive exactly in the order printed.
TEST(ConsoleOutput, BothStreamsInOnePipeKeepTheirOrder) {
    Endpoint end;
    ASSERT_NO_FATAL_FAILURE(connectPipe(end));
    const auto isErr = [](int i) { return i % 7 == 3 || i % 11 == 0 || i % 50 < 3; };
    Child child(end.writer, end.writer, [&isErr] {
        openConsoleOutput();
        for (int i = 0; i < 3000; ++i) {
            consolePrintf(isErr(i) ? ConsoleStream::Err : ConsoleStream::Out, "%s %d\n",
                          isErr(i) ? "err" : "out", i);
            if (i % 10 == 9) {
                flushConsole();
            }
        }
        consolePrintf(ConsoleStream::Out, "end\n");
        report(flushConsoleWithin(boundMs));
    });
    ASSERT_TRUE(child.started());
    const std::string text = readUntil(end.reader, "end\n");
    bool drained = false;
    EXPECT_TRUE(child.receive(drained) && drained);
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        expected += (isErr(i) ? "err " : "out ") + std::to_string(i) + "\n";
    }
    EXPECT_EQ(text, expected + "end\n");
    EXPECT_TRUE(child.finish());
}

// Two pipes, and standard output's reads nothing: the warning printed after the Out lines
// waits behind them although its own pipe is empty, and goes once they went.
TEST(ConsoleOutput, AnErrLineWaitsBehindTheOutLinesBeforeIt) {
    Endpoint out;
    Endpoint err;
    ASSERT_NO_FATAL_FAILURE(connectPipe(out));
    ASSERT_NO_FATAL_FAILURE(connectPipe(err));
    constexpr int outLines = 1000; // more than a pipe holds, less than the buffer
    Child child(out.writer, err.writer, [] {
        openConsoleOutput();
        for (int i = 0; i < outLines; ++i) {
            printNumbered(i);
        }
        consolePrintf(ConsoleStream::Err, "warning\n");
        consolePrintf(ConsoleStream::Out, "end\n");
        flushConsole();
        report(consolePending());
        report(awaitGo() && flushConsoleWithin(boundMs));
    });
    ASSERT_TRUE(child.started());
    bool pending = false;
    ASSERT_TRUE(child.receive(pending));
    EXPECT_TRUE(pending);
    EXPECT_FALSE(readable(err.reader, 0)) << "the warning overtook the lines before it";
    child.go();
    const std::string text = readUntil(out.reader, "end\n");
    EXPECT_EQ(checkNumbered(text, outLines), 0);
    EXPECT_EQ(readUntil(err.reader, "warning\n"), "warning\n");
    bool drained = false;
    EXPECT_TRUE(child.receive(drained) && drained);
    EXPECT_TRUE(child.finish());
}

// The reader went away (a pager quit): what waits for it is dropped, and printing goes on
// without waiting or failing.
TEST(ConsoleOutput, AReaderThatWentAwayTakesWhatWaitsWithIt) {
    Endpoint end;
    ASSERT_NO_FATAL_FAILURE(connectPipe(end));
    Child child(end.writer, end.writer, [] {
        openConsoleOutput();
        report(true);
        if (!awaitGo()) {
            return;
        }
        for (int i = 0; i < lineCount; ++i) {
            printNumbered(i);
            flushConsole();
        }
        report(consolePending());
        report(flushConsoleWithin(boundMs));
    });
    ASSERT_TRUE(child.started());
    bool opened = false;
    ASSERT_TRUE(child.receive(opened));
    close(end.reader);
    end.reader = -1;
    child.go();
    bool pending = true;
    bool drained = false;
    ASSERT_TRUE(child.receive(pending)) << "the printing blocked";
    EXPECT_FALSE(pending);
    EXPECT_TRUE(child.receive(drained) && drained);
    EXPECT_TRUE(child.finish());
}

// Worker threads all print and flush: every line arrives whole, each thread's in its order,
// and what was dropped is announced.
TEST(ConsoleOutput, LinesOfSeveralThreadsNeverMix) {
    Endpoint end;
    ASSERT_NO_FATAL_FAILURE(connectPipe(end));
    constexpr int threadCount = 4;
    constexpr int linesEach = 2000;
    Child child(end.writer, end.writer, [] {
        openConsoleOutput();
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < linesEach; ++i) {
                    consolePrintf(ConsoleStream::Out, "thread %d line %05d %s\n", t, i, padding);
                    flushConsole();
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        bool drained = flushConsoleWithin(boundMs);
        consolePrintf(ConsoleStream::Out, "end\n");
        drained = flushConsoleWithin(boundMs) && drained;
        report(drained);
    });
    ASSERT_TRUE(child.started());
    const std::string text = readUntil(end.reader, "end\n");
    bool drained = false;
    EXPECT_TRUE(child.receive(drained) && drained);
    EXPECT_TRUE(child.finish());

    int next[threadCount] = {};
    int received = 0;
    unsigned long long announced = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t lineEnd = text.find('\n', at);
        ASSERT_NE(lineEnd, std::string::npos);
        const std::string line = text.substr(at, lineEnd - at);
        at = lineEnd + 1;
        int t = 0;
        int i = 0;
        unsigned long long lost = 0;
        char expected[160];
        if (std::sscanf(line.c_str(), "Console too slow: %llu lines dropped", &lost) == 1) {
            announced += lost;
        } else if (line != "end") {
            ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
            ASSERT_TRUE(t >= 0 && t < threadCount) << line;
            std::snprintf(expected, sizeof expected, "thread %d line %05d %s", t, i, padding);
            ASSERT_EQ(line, expected);
            ASSERT_GE(i, next[t]) << line;
            next[t] = i + 1;
            ++received;
        }
    }
    EXPECT_EQ(received + static_cast<int>(announced), threadCount * linesEach);
}

} // namespace
} // namespace sorvel
