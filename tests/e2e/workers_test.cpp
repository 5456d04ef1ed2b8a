// Several workers on the one port (-workers): downloads spread over them with every file
// whole, a transfer that stays with its worker while others come and go, and the workers
// stopping together, whether Ctrl-C or a failed receive stops them.
#include "e2e/raw_client.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace sorvel::test {
namespace {

// How many read calls each thread of the process has made (syscr in its io counters), by
// thread ID. A worker reads the served file before it sends a transfer's first DATA and
// reads nothing else while it serves (its receives are not counted), so a worker whose count
// grew since a snapshot has had a transfer since.
std::map<std::string, long> readsPerThread(pid_t pid) {
    std::map<std::string, long> reads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) {
        return reads;
    }
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream io(tasks + "/" + entry->d_name + "/io");
        for (std::string line; std::getline(io, line);) {
            if (line.starts_with("syscr:")) {
                reads[entry->d_name] = std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    closedir(dir);
    return reads;
}

// The workers' threads start once every socket takes datagrams; until then a request may be
// dropped, as at any server's start.
bool waitForThreads(pid_t pid, std::size_t count) {
    for (int attempt = 0; attempt < 500; ++attempt) {
        if (readsPerThread(pid).size() >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::ptrdiff_t threadsThatReadSince(pid_t pid, const std::map<std::string, long>& before) {
    const std::map<std::string, long> now = readsPerThread(pid);
    return std::count_if(now.begin(), now.end(), [&](const auto& thread) {
        const auto earlier = before.find(thread.first);
        return earlier == before.end() || thread.second > earlier->second;
    });
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class Workers : public RawClientTest {
  protected:
    // Clients from many ports, so the kernel's hash of address and port spreads them over
    // every worker: the chance that one of four gets none of 48 is about 4 in a million.
    static constexpr std::size_t clients = 48;

    void startWorkers(std::vector<std::string> args) {
        start(std::move(args));
        ASSERT_TRUE(waitForThreads(server->pid(), 4));
        readsAtStart = readsPerThread(server->pid());
    }

    std::map<std::string, long> readsAtStart;
};

// Lock-step and windowed downloads from curl, tftp-hpa and atftp at once, beside one long
// lock-step transfer sent to a second address: every datagram of a client must reach the
// worker holding its transfer, and every reply leave from the address it asked.
TEST_F(Workers, DownloadsSpreadOverFourWorkersEachArriveWhole) {
    startWorkers({"-clients", "128", "-workers", "4"});
    std::vector<std::string> contents;
    std::vector<std::string> commands;
    for (std::size_t i = 0; i < clients; ++i) {
        const std::string name = "f" + std::to_string(i);
        contents.push_back(patternBytes(200000 + i * 333, static_cast<unsigned>(i)));
        dir.write(name, contents.back());
        const std::string out = dir.file("out" + std::to_string(i));
        const std::string command[] = {
            "curl -sS --max-time 60 --tftp-blksize 1468 -o " + out + " tftp://127.0.0.1/" + name,
            "tftp 127.0.0.1 -m binary -c get " + name + " " + out,
            "atftp --option 'windowsize 8' --option 'blksize 1428' -g -r " + name + " -l " + out +
                " 127.0.0.1",
        };
        commands.push_back(command[i % 3]);
    }
    dir.write("long", patternBytes(2000 * 512 + 9, 77));
    CommandResult downloads{};
    std::thread others([&] { downloads = runAtOnce(commands, 90000); });

    const UdpPeer longClient("127.0.0.1");
    std::string received;
    std::string from;
    bool repliedFromAsked = true;
    longClient.sendTo("127.0.0.2", 69, rrq("long"));
    for (std::uint16_t block = 1;; ++block) {
        const auto data = longClient.receiveFrom(5000, from);
        if (!data.has_value() || blockOf(*data) != block) {
            ADD_FAILURE() << "block " << block << " did not come";
            break;
        }
        repliedFromAsked = repliedFromAsked && from == "127.0.0.2";
        received += data->substr(4);
        longClient.sendTo("127.0.0.2", 69, ack(block));
        if (data->size() < 516) {
            break;
        }
    }
    others.join();
    EXPECT_TRUE(received == patternBytes(2000 * 512 + 9, 77)) << "the long transfer differs";
    EXPECT_TRUE(repliedFromAsked);
    EXPECT_EQ(downloads.status, 0) << downloads.output;
    for (std::size_t i = 0; i < clients; ++i) {
        EXPECT_TRUE(readWholeFile(dir.file("out" + std::to_string(i))) == contents[i])
            << "download " << i << " differs";
    }
    EXPECT_EQ(threadsThatReadSince(server->pid(), readsAtStart), 4) << "not every worker served";
    const std::string& console = server->output();
    for (const char* fault : {"Unexpected", "Ignoring", "transmit count exceeded", "Error"}) {
        EXPECT_EQ(console.find(fault), std::string::npos) << fault << "\n" << console;
    }
    EXPECT_EQ(server->interrupt(), 0);
}

TEST_F(Workers, CtrlCWithEveryWorkerBusyStopsThemAllWithOneLine) {
    startWorkers({"-clients", "128", "-workers", "4", "-summary"});
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (std::size_t i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<UdpPeer>("127.0.0.1"));
        send(rrq("thirty"), *peers.back());
    }
    for (const auto& peer : peers) {
        ASSERT_EQ(blockOf(*peer->receive(2000)), 1);
    }
    ASSERT_EQ(threadsThatReadSince(server->pid(), readsAtStart), 4)
        << "not every worker has a transfer";
    EXPECT_EQ(server->interrupt(), 0);
    const std::string& console = server->output();
    // Every transfer ended, its file closed, before the one stop line, which ends the console.
    EXPECT_EQ(countOf(console, " result=stopped "), clients) << console;
    EXPECT_EQ(countOf(console, "TFTPD stopped succesfully\n"), 1u);
    EXPECT_TRUE(console.ends_with("TFTPD stopped succesfully\n")) << console;
}

// The worker that served `peer` a one-block file: the thread whose reads grew.
std::string workerServing(pid_t pid, const UdpPeer& peer) {
    const std::map<std::string, long> before = readsPerThread(pid);
    peer.sendTo(tftpServerAddress(), rrq("small"));
    if (!peer.receive(2000).has_value()) {
        return "";
    }
    peer.sendTo(tftpServerAddress(), ack(1));
    for (const auto& [thread, reads] : readsPerThread(pid)) {
        const auto earlier = before.find(thread);
        if (earlier == before.end() || reads > earlier->second) {
            return thread;
        }
    }
    return "";
}

// -clients bounds the whole server, not each worker: four clients that the kernel's hash puts
// on one of two workers are all served at once, and a fifth gets no reply while they run.
TEST_F(Workers, ClientsOnOneWorkerShareTheServersLimit) {
    start({"-clients", "4", "-workers", "2"});
    ASSERT_TRUE(waitForThreads(server->pid(), 2));
    std::map<std::string, std::vector<std::unique_ptr<UdpPeer>>> byWorker;
    std::vector<std::unique_ptr<UdpPeer>>* four = nullptr;
    for (int probe = 0; probe < 64 && four == nullptr; ++probe) {
        auto peer = std::make_unique<UdpPeer>("127.0.0.1");
        const std::string worker = workerServing(server->pid(), *peer);
        ASSERT_FALSE(worker.empty()) << "no worker served the probe";
        auto& peers = byWorker[worker];
        peers.push_back(std::move(peer));
        if (peers.size() == 4) {
            four = &peers;
        }
    }
    ASSERT_NE(four, nullptr) << "no four clients shared a worker";
    for (const auto& peer : *four) {
        send(rrq("thirty"), *peer);
        EXPECT_EQ(blockOf(*peer->receive(2000)), 1) << "not served at once";
    }
    const UdpPeer fifth("127.0.0.1");
    const auto before = mark();
    send(rrq("small"), fifth);
    EXPECT_TRUE(consoleShows("Ignoring RRQ from " + addressOf(fifth) + ": 4 transfers under way\n",
                             before));
    EXPECT_FALSE(fifth.receive(300).has_value()) << "a fifth transfer under way";
    for (const auto& peer : *four) {
        EXPECT_EQ(downloadFrom(1, *peer), patternBytes(30 * 512 - 12).substr(512));
    }
    send(rrq("small"), fifth);
    EXPECT_EQ(fifth.receive(2000), dataPacket(1, patternBytes(100)));
    send(ack(1), fifth);
    EXPECT_EQ(server->interrupt(), 0);
}

// A client of the 32 below: what it has of the file, and when it last sent.
struct SlowClient {
    std::unique_ptr<UdpPeer> peer;
    Bytes data;
    Bytes last;
    std::uint16_t expected = 1;
    std::chrono::steady_clock::time_point sent;
    bool done = false;
};

// -clients 8 with four workers and 32 clients that ask at once, each taking 20 ms over every
// block and asking again after 300 ms without news: at no time do more than 8 transfers run,
// counted from a request's line to its last block's, and every file comes whole.
TEST_F(Workers, EightTransfersAtMostRunOnFourWorkers) {
    dir.write("five", patternBytes(4 * 512 + 9, 6));
    start({"-clients", "8", "-workers", "4", "-v"});
    ASSERT_TRUE(waitForThreads(server->pid(), 4));
    using Clock = std::chrono::steady_clock;
    std::vector<SlowClient> slow(32);
    for (SlowClient& c : slow) {
        c.peer = std::make_unique<UdpPeer>("127.0.0.1");
        c.last = rrq("five");
        c.peer->sendTo(tftpServerAddress(), c.last);
        c.sent = Clock::now();
    }
    const auto end = Clock::now() + std::chrono::seconds(60);
    std::size_t done = 0;
    while (done < slow.size() && Clock::now() < end) {
        for (SlowClient& c : slow) {
            const auto data = c.done ? std::nullopt : c.peer->receive(0);
            if (data.has_value() && blockOf(*data) == c.expected) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                c.data += data->substr(4);
                c.last = ack(c.expected++);
                c.peer->sendTo(tftpServerAddress(), c.last);
                c.sent = Clock::now();
                c.done = data->size() < 516;
                done += c.done ? 1 : 0;
            } else if (!c.done && Clock::now() - c.sent > std::chrono::milliseconds(300)) {
                c.peer->sendTo(tftpServerAddress(), c.last);
                c.sent = Clock::now();
            }
        }
        server->output(); // the trace must not fill the console and be dropped
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const SlowClient& c : slow) {
        EXPECT_TRUE(c.data == patternBytes(4 * 512 + 9, 6)) << addressOf(*c.peer);
    }
    EXPECT_EQ(server->interrupt(), 0);
    const std::string& console = server->output();
    ASSERT_EQ(console.find("lines dropped"), std::string::npos);
    int running = 0;
    int most = 0;
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("] RRQ for file 'five'") != std::string::npos) {
            most = std::max(most, ++running);
        } else if (line.find("] >> : Data block: 5. Data size: 9") != std::string::npos) {
            --running;
        }
    }
    EXPECT_EQ(running, 0);
    EXPECT_EQ(most, 8) << "the limit was never reached, or passed";
}

// The sockets systemd hands over when its socket unit lists the port several times with
// ReusePort=yes: bound before the server starts, on descriptors 3 on, told of by LISTEN_FDS and
// LISTEN_PID. The wrapper becomes the server by exec, so the PID it gives is the server's.
ServerOptions handingOver(int sockets) {
    static const char* const handOver = R"(
import os, socket, sys
count = int(sys.argv[1])
held = []
for i in range(count):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("::", 69))
    held.append(s)
    os.dup2(s.fileno(), 100 + i, inheritable=False)
for i in range(count):
    os.dup2(100 + i, 3 + i)
os.environ["LISTEN_FDS"] = str(count)
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv(sys.argv[2], sys.argv[2:])
)";
    ServerOptions options;
    options.wrapper = {"python3", "-c", handOver, std::to_string(sockets)};
    return options;
}

TEST_F(Workers, EverySocketHandedOverHasAWorker) {
    dir.write("ten", patternBytes(10 * 512 + 7));
    const auto serve = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"-root", dir.path()});
        server = std::make_unique<ServerProcess>(args, handingOver(4));
    };
    serve({"-clients", "128", "-workers", "4"});
    ASSERT_TRUE(waitForThreads(server->pid(), 4));
    readsAtStart = readsPerThread(server->pid());
    std::vector<std::unique_ptr<UdpPeer>> peers;
    for (std::size_t i = 0; i < clients; ++i) {
        peers.push_back(std::make_unique<UdpPeer>(i % 2 == 0 ? "127.0.0.1" : "::1"));
        peers.back()->sendTo(peers.back()->isIpv6() ? "::1" : "127.0.0.1", 69, rrq("ten"));
    }
    for (const auto& peer : peers) {
        const char* host = peer->isIpv6() ? "::1" : "127.0.0.1";
        Bytes received;
        for (std::uint16_t block = 1; block <= 11; ++block) {
            const auto data = peer->receive(2000);
            ASSERT_TRUE(data.has_value() && blockOf(*data) == block) << "block " << block;
            received += data->substr(4);
            peer->sendTo(host, 69, ack(block));
        }
        EXPECT_TRUE(received == patternBytes(10 * 512 + 7));
    }
    EXPECT_EQ(threadsThatReadSince(server->pid(), readsAtStart), 4) << "not every socket was read";
    EXPECT_EQ(server->interrupt(), 0);
    EXPECT_EQ(server->output().find("workers serve"), std::string::npos) << server->output();

    // The sockets decide how many workers serve, and every one needs a share of the clients.
    serve({"-clients", "8"});
    ASSERT_TRUE(server->waitForOutput("4 workers serve the sockets handed over\n"));
    EXPECT_EQ(server->interrupt(), 0);
    serve({"-clients", "2", "-workers", "2"});
    EXPECT_EQ(server->waitExit(), 1);
    EXPECT_NE(server->output().find("Too many sockets handed over: 4 for -clients 2\n"),
              std::string::npos)
        << server->output();
}

// strace makes each thread's third receive fail: only the worker that a client keeps busy
// gets that far, while the others sleep in their first, and it must wake them all.
TEST_F(Workers, AFailedReceiveInOneWorkerStopsThemAll) {
    const ServerOptions options = injectingFault("recvmmsg", "error=EIO:when=3");
    dir.write("small", patternBytes(100));
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"-clients", "4", "-workers", "4", "-summary", "-root", dir.path()},
        options);
    ASSERT_TRUE(server->waitUntilBound());
    // The process seen is strace's, so there are no threads to wait for.
    ASSERT_TRUE(
        askUntilAnswered(client, "127.0.0.1", 69, rrq("small"), dataPacket(1, patternBytes(100))));
    send(ack(1)); // its worker's second receive
    send(rrq("small"));
    EXPECT_EQ(server->waitExit(10000), 0) << server->output();
    const std::string& console = server->output();
    EXPECT_NE(console.find("recvfrom(): Input/output error"), std::string::npos) << console;
    EXPECT_EQ(console.find("TFTPD stopped succesfully"), std::string::npos);
}

} // namespace
} // namespace sorvel::test
