// The console under pressure: a pipe, a terminal or a journal's socket that nobody reads, and
// one read slowly, while a flood of datagrams makes the server print a line for each. Serving
// goes on whole and on time, and Ctrl-C stops the server within its bound.
#include "e2e/harness.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class ConsoleKind { Pipe, Terminal, JournalSocket };
enum class Flood {
    MissingFileRequests, // two lines each: the request and "is not opened"
    StrangerAcks,        // "Ignoring not RRQ/WRQ packet on closed connection" each
};

// The two ends of a console: the server writes to `server`, the test reads `reader` or not.
struct Console {
    int server = -1;
    int reader = -1;
    ~Console() {
        for (int fd : {server, reader}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

std::unique_ptr<Console> makeConsole(ConsoleKind kind) {
    auto console = std::make_unique<Console>();
    int fds[2] = {-1, -1};
    switch (kind) {
    case ConsoleKind::Pipe:
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        console->reader = fds[0];
        console->server = fds[1];
        break;
    case ConsoleKind::Terminal:
        // A terminal whose side nobody reads is one paused with Ctrl-S.
        EXPECT_EQ(openpty(&console->reader, &console->server, nullptr, nullptr, nullptr), 0);
        break;
    case ConsoleKind::JournalSocket:
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        console->reader = fds[0];
        console->server = fds[1];
        break;
    }
    return console;
}

// A process that sends the flood's datagrams to the server at about `perSecond`, from 64
// ports in turn, until it is ended or its time is up; ended by its PID when the case is.
class Flooder {
  public:
    Flooder(Flood flood, int perSecond) : pid_(fork()) {
        if (pid_ == 0) {
            // The child must never return into the test runner, whatever throws.
            try {
                run(flood, perSecond);
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
    }
    ~Flooder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }

  private:
    static void run(Flood flood, int perSecond) {
        std::vector<std::unique_ptr<UdpPeer>> senders;
        for (int i = 0; i < 64; ++i) {
            senders.push_back(std::make_unique<UdpPeer>("127.0.0.3"));
        }
        const Bytes datagram = flood == Flood::MissingFileRequests ? rrq("missing") : ack(7);
        const sockaddr_in server = tftpServerAddress();
        const int burst = perSecond / 100;
        const auto end = Clock::now() + std::chrono::seconds(60);
        for (std::size_t next = 0; Clock::now() < end;) {
            for (int i = 0; i < burst; ++i, ++next) {
                senders[next % senders.size()]->sendTo(server, datagram);
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    pid_t pid_;
};

// Reads the console at about `bytesPerSecond` until stopped, keeping what it read.
class SlowReader {
  public:
    SlowReader(int fd, int bytesPerSecond)
        : thread_([this, fd, bytesPerSecond] { run(fd, bytesPerSecond); }) {}
    ~SlowReader() {
        stop_ = true;
        thread_.join();
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    // How much it has read so far.
    std::size_t taken() const { return taken_; }

    std::string text() {
        stop_ = true;
        thread_.join();
        thread_ = std::thread([] {});
        return text_;
    }

  private:
    void run(int fd, int bytesPerSecond) {
        const std::size_t chunk = static_cast<std::size_t>(bytesPerSecond) / 100;
        std::string buffer(chunk, '\0');
        while (!stop_) {
            pollfd polled{fd, POLLIN, 0};
            if (poll(&polled, 1, 10) > 0) {
                const ssize_t got = read(fd, buffer.data(), chunk);
                if (got > 0) {
                    text_.append(buffer, 0, static_cast<std::size_t>(got));
                    taken_ += static_cast<std::size_t>(got);
                }
            }
            std::this_thread::sleep_for(milliseconds(10));
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> taken_{0};
    std::string text_;
    std::thread thread_;
};

// Bytes waiting for the reader at its end of the console.
int queuedForReader(int reader) {
    int queued = 0;
    return ioctl(reader, FIONREAD, &queued) == 0 ? queued : -1;
}

// Waits until the console is backed up: a reader that takes nothing has a queue that no
// longer grows (the server's lines now wait in its own buffer), a slow one has taken lines.
bool waitUntilBackedUp(int reader, const SlowReader* slow) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (int last = -1; Clock::now() < end; std::this_thread::sleep_for(milliseconds(100))) {
        if (slow != nullptr) {
            if (slow->taken() > 0) {
                return true;
            }
            continue;
        }
        const int queued = queuedForReader(reader);
        if (queued > 0 && queued == last) {
            return true;
        }
        last = queued;
    }
    return false;
}

// Four curl downloads at once; whether each came whole.
bool fourDownloadsWhole(const TempDir& out, const std::string& content) {
    std::vector<std::string> downloads;
    for (int i = 0; i < 4; ++i) {
        downloads.push_back("curl -sS --max-time 40 --tftp-blksize 1468 -o " +
                            out.file(std::to_string(i)) + " tftp://127.0.0.1/image");
    }
    const CommandResult result = runAtOnce(downloads, 60000);
    EXPECT_EQ(result.status, 0) << result.output;
    bool whole = true;
    for (int i = 0; i < 4; ++i) {
        whole = whole && readWholeFile(out.file(std::to_string(i))) == content;
    }
    return whole;
}

// A client that asks for a file and never answers: the gaps between the copies of DATA 1.
std::vector<long> silentPeerGaps(const UdpPeer& client) {
    client.sendTo(tftpServerAddress(), rrq("small"));
    std::vector<long> gaps;
    auto last = Clock::now();
    for (int copy = 0; copy < 3; ++copy) {
        if (!client.receive(3000).has_value()) {
            break;
        }
        const auto now = Clock::now();
        if (copy > 0) {
            gaps.push_back(std::chrono::duration_cast<milliseconds>(now - last).count());
        }
        last = now;
    }
    return gaps;
}

TEST(Console, AConsoleThatTakesNothingOrLittleHoldsNothingUp) {
    const struct {
        const char* what;
        ConsoleKind kind;
        Flood flood;
        int floodPerSecond;
        int readerBytesPerSecond; // 0: nobody reads
    } cases[] = {
        {"a pipe nobody reads", ConsoleKind::Pipe, Flood::MissingFileRequests, 2000, 0},
        {"a paused terminal", ConsoleKind::Terminal, Flood::MissingFileRequests, 2000, 0},
        {"a journal's socket nobody reads", ConsoleKind::JournalSocket, Flood::StrangerAcks, 5000,
         0},
        // Some 1.3 MB/s of lines against a fifth of that read: lines are dropped even when a
        // busy machine slows the flood down.
        {"a pipe read at 250 kB/s", ConsoleKind::Pipe, Flood::StrangerAcks, 20000, 250000},
    };
    TempDir root;
    const std::string content = patternBytes(4000000, 5);
    root.write("image", content);
    root.write("small", patternBytes(100));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<Console> console = makeConsole(c.kind);
        ServerOptions options;
        options.console = console->server;
        ServerProcess server({"-clients", "8", "-rtimeout", "1", "-root", root.path()}, options);
        ASSERT_TRUE(server.waitUntilBound());
        // Forked before the reader's thread starts, so the child copies no thread's state.
        const Flooder flooder(c.flood, c.floodPerSecond);
        ASSERT_TRUE(flooder.started());
        std::unique_ptr<SlowReader> reader;
        if (c.readerBytesPerSecond > 0) {
            reader = std::make_unique<SlowReader>(console->reader, c.readerBytesPerSecond);
        }
        ASSERT_TRUE(waitUntilBackedUp(console->reader, reader.get()));

        TempDir out;
        EXPECT_TRUE(fourDownloadsWhole(out, content)) << "a download differs";
        const UdpPeer silent("127.0.0.1");
        for (const long gap : silentPeerGaps(silent)) {
            EXPECT_GE(gap, 900);
            EXPECT_LE(gap, 1500) << "a copy came late";
        }

        const auto pressed = Clock::now();
        server.signal(SIGINT);
        const int status = server.waitExit(5000);
        const auto took = Clock::now() - pressed;
        EXPECT_EQ(status, 0);
        EXPECT_LT(took, milliseconds(2500)) << "Ctrl-C took effect late";
        if (reader) {
            const std::string text = reader->text();
            EXPECT_NE(text.find(" lines dropped\n"), std::string::npos) << "no count of drops";
        }
    }
}

} // namespace
} // namespace sorvel::test
