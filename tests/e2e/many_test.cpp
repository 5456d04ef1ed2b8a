// Several transfers at once on the one socket (-clients N): real clients side by side, the
// table full, the entry of a client that never answered given to a newcomer, and the console
// naming the client of every line.
#include "e2e/raw_client.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

namespace sorvel::test {
namespace {

class Many : public RawClientTest {
  protected:
    std::string ignoredLine(const UdpPeer& peer, int transfers) {
        return "Ignoring RRQ from " + addressOf(peer) + ": " + std::to_string(transfers) +
               " transfers under way\n";
    }
    std::string droppedLine(const UdpPeer& dropped, const UdpPeer& newcomer) {
        return "Dropping transfer to " + addressOf(dropped) +
               ", which never answered, for a request from " + addressOf(newcomer) + "\n";
    }
};

TEST_F(Many, EightCurlDownloadsAtOnceEachArriveWhole) {
    std::mt19937 generator(8);
    std::vector<std::string> contents;
    std::vector<std::string> downloads;
    for (std::size_t i = 0; i < 8; ++i) {
        std::string bytes(1500000 + i * 1000, '\0');
        for (auto& byte : bytes) {
            byte = static_cast<char>(generator());
        }
        dir.write(std::string("f").append(std::to_string(i)), bytes);
        contents.push_back(bytes);
        const char* blksize = i % 2 == 0 ? "" : "--tftp-blksize 1468 ";
        downloads.push_back("curl -sS --max-time 60 " + std::string(blksize) + "-o " +
                            dir.file("out") + std::to_string(i) + " tftp://127.0.0.1/f" +
                            std::to_string(i));
    }
    start({"-clients", "8"});
    const CommandResult result = runAtOnce(downloads, 90000);
    EXPECT_EQ(result.status, 0) << result.output;
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_TRUE(readWholeFile(dir.file("out" + std::to_string(i))) == contents[i])
            << "download " << i << " differs";
    }
    const std::string& console = server->output();
    EXPECT_EQ(console.find("Unexpected remote address change"), std::string::npos);
    EXPECT_EQ(console.find("Ignoring RRQ"), std::string::npos);
    EXPECT_EQ(console.find("transmit count exceeded"), std::string::npos);
    EXPECT_EQ(server->interrupt(), 0);
}

TEST_F(Many, ARequestFindingEveryEntryBusyGetsNoReplyUntilOneIsFree) {
    start({"-clients", "2"});
    UdpPeer first("127.0.0.1");
    UdpPeer second("127.0.0.2");
    UdpPeer third("127.0.0.3");
    for (const UdpPeer* peer : {&first, &second}) {
        send(rrq("ten"), *peer);
        ASSERT_EQ(blockOf(*peer->receive(2000)), 1);
        send(ack(1), *peer);
        ASSERT_EQ(blockOf(*peer->receive(2000)), 2);
    }
    const auto before = mark();
    send(rrq("small"), third);
    EXPECT_TRUE(consoleShows(ignoredLine(third, 2), before));
    EXPECT_FALSE(third.receive(300).has_value()) << "a reply with every entry busy";

    EXPECT_EQ(downloadFrom(2, first), patternBytes(10 * 512 + 7).substr(1024));
    send(rrq("small"), third); // asked again, as boot firmware does
    EXPECT_EQ(third.receive(2000), dataPacket(1, patternBytes(100)));
    send(ack(1), third);
    EXPECT_EQ(downloadFrom(2, second), patternBytes(10 * 512 + 7).substr(1024));
    EXPECT_EQ(server->output().find("Dropping transfer"), std::string::npos);
}

TEST_F(Many, ANewcomerDisplacesOnlyATransferWhoseClientNeverAnswered) {
    start({"-clients", "2", "-rtimeout", "1"});
    UdpPeer answered("127.0.0.1");
    UdpPeer silent("127.0.0.2");
    UdpPeer newcomer("127.0.0.3");
    UdpPeer last("127.0.0.4");
    send(rrq("ten"), answered);
    ASSERT_EQ(blockOf(*answered.receive(2000)), 1);
    send(ack(1), answered); // answered, then it stalls
    ASSERT_EQ(blockOf(*answered.receive(2000)), 2);
    send(rrq("small"), silent);
    ASSERT_TRUE(silent.receive(2000).has_value());

    // Younger than one timeout, the silent transfer keeps its entry.
    auto before = mark();
    send(rrq("three"), newcomer);
    EXPECT_TRUE(consoleShows(ignoredLine(newcomer, 2), before));
    EXPECT_FALSE(newcomer.receive(200).has_value());

    // Past it (its block, resent by timeout, shows it is), the newcomer gets the silent one's
    // entry, and nothing goes to that client.
    ASSERT_TRUE(silent.receive(2000).has_value()) << "no copy by timeout";
    before = mark();
    send(rrq("three"), newcomer);
    EXPECT_TRUE(consoleShows(droppedLine(silent, newcomer), before));
    const auto first = newcomer.receive(2000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(blockOf(*first), 1);

    // The newcomer has not answered yet either; once it is past a timeout, the last one
    // displaces it, never the client that answered.
    send(rrq("small"), last);
    EXPECT_TRUE(consoleShows(ignoredLine(last, 2), before));
    ASSERT_TRUE(newcomer.receive(2000).has_value()) << "no copy by timeout";
    before = mark();
    send(rrq("small"), last);
    EXPECT_TRUE(consoleShows(droppedLine(newcomer, last), before));
    EXPECT_EQ(last.receive(2000), dataPacket(1, patternBytes(100)));
    EXPECT_FALSE(silent.receive(100).has_value()) << "a word to a displaced client";

    while (answered.receive(0).has_value()) { // its block 2, resent by timeout
    }
    EXPECT_EQ(downloadFrom(2, answered), patternBytes(10 * 512 + 7).substr(1024));
    EXPECT_EQ(server->output().find("Dropping transfer to " + addressOf(answered)),
              std::string::npos);
}

// A client that restarted on its fixed source port asks again, sooner than the server's
// timeout, for another file: it is served at once, not after its old transfer gives up.
TEST_F(Many, AClientThatAsksAnewFromItsPortIsServedAtOnce) {
    start({"-clients", "2", "-rtimeout", "5"});
    send(rrq("ten"));
    ASSERT_EQ(blockOf(*client.receive(2000)), 1);
    send(ack(1));
    ASSERT_EQ(blockOf(*client.receive(2000)), 2);
    send(rrq("three")); // the client restarted
    EXPECT_EQ(client.receive(1000), dataPacket(1, patternBytes(1500).substr(0, 512)));
    EXPECT_EQ(downloadFrom(1, client), patternBytes(1500).substr(512));
}

// A download to its end and one that Ctrl-C stops, each with its line, with one client at a
// time and with many: the same line either way, with no prefix.
TEST_F(Many, ASummaryLineEndsEveryTransfer) {
    for (const std::string clients : {"1", "4"}) {
        SCOPED_TRACE("-clients " + clients);
        start({"-summary", "-clients", clients});
        const CommandResult curl =
            runCommand({"curl", "-sS", "-o", dir.file("out"), "tftp://127.0.0.1/ten"});
        ASSERT_EQ(curl.status, 0) << curl.output;
        const std::regex finished("\nSummary: client=127\\.0\\.0\\.1:[0-9]+ file='" +
                                  dir.file("ten") +
                                  "' result=finished bytes=5127 blksize=512 windowsize=1 "
                                  "ms=[0-9]+ resent=0\n");
        ASSERT_TRUE(consoleShows("result=finished"));
        EXPECT_TRUE(std::regex_search(server->output(), finished)) << server->output();

        send(rrq("thirty"));
        ASSERT_EQ(blockOf(*client.receive(2000)), 1);
        EXPECT_EQ(server->interrupt(), 0);
        const std::regex stopped("\nSummary: client=" + addressOf(client) + " file='" +
                                 dir.file("thirty") +
                                 "' result=stopped bytes=0 blksize=512 windowsize=1 ms=[0-9]+ "
                                 "resent=0\nTFTPD stopped succesfully\n");
        EXPECT_TRUE(std::regex_search(server->output(), stopped)) << server->output();
    }
}

// A transfer that ends at its request, its first read failing (strace makes the second read of
// the file fail), is timed from that request, not from the entry's transfer before.
TEST_F(Many, ATransferEndedByItsFirstReadIsTimedFromItsRequest) {
    const ServerOptions options = injectingFault("preadv", "error=EIO:when=2");
    dir.write("small", patternBytes(100));
    dir.write("ten", patternBytes(10 * 512 + 7));
    server = std::make_unique<ServerProcess>(
        std::vector<std::string>{"-summary", "-root", dir.path()}, options);
    ASSERT_TRUE(server->waitUntilBound());
    ASSERT_TRUE(
        askUntilAnswered(client, "127.0.0.1", 69, rrq("small"), dataPacket(1, patternBytes(100))));
    send(ack(1));
    ASSERT_TRUE(consoleShows("result=finished"));
    // Time passes between the two transfers of the entry, as between any two requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(rrq("ten"));
    const auto reply = client.receive(2000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->substr(0, 4), Bytes("\0\5\0\0", 4)) << "ERROR 0";
    ASSERT_TRUE(consoleShows("result=read-error"));
    const std::regex timed("result=read-error bytes=0 blksize=512 windowsize=1 ms=([0-9]+) ");
    std::smatch ms;
    ASSERT_TRUE(std::regex_search(server->output(), ms, timed)) << server->output();
    EXPECT_LT(std::stoi(ms[1]), 200) << server->output();
    // Ctrl-C for the server, strace's child; strace ends with its status.
    std::ifstream children("/proc/" + std::to_string(server->pid()) + "/task/" +
                           std::to_string(server->pid()) + "/children");
    pid_t sorvel = 0;
    ASSERT_TRUE(children >> sorvel);
    kill(sorvel, SIGINT);
    EXPECT_EQ(server->waitExit(), 0);
}

TEST_F(Many, EveryLineAboutAClientNamesIt) {
    start({"-clients", "2", "-v"});
    UdpPeer stray("127.0.0.2");
    // Appended, not "[" + ...: GCC 12 at -O3 takes a literal put before a string for an
    // overlapping copy (-Wrestrict, a false positive).
    const std::string c = std::string("[").append(addressOf(client)).append("] ");
    const std::string s = std::string("[").append(addressOf(stray)).append("] ");
    auto before = mark();
    send(rrq("small"));
    ASSERT_TRUE(client.receive(2000).has_value());
    send(Bytes("\x00\x09", 2), stray);
    send(ack(3), stray);
    send(wrq("up"), stray);
    send(ack(1));
    ASSERT_TRUE(consoleShows("Transfer is finished\n", before));
    EXPECT_EQ(
        server->output().substr(before),
        "<       127.0.0.1: Got UDP packet. Size=14\n" + c + "<<       127.0.0.1: Read small\n" +
            c + "RRQ for file 'small' with mode 'B'\n" + c +
            ">> : Data block: 1. Data size: 100\n"
            "<       127.0.0.2: Got UDP packet. Size=2\n" +
            s + "Invalid packet type: 9\n" + "<       127.0.0.2: Got UDP packet. Size=4\n" + s +
            "Ignoring not RRQ/WRQ packet on closed "
            "connection\n"
            "<       127.0.0.2: Got UDP packet. Size=11\n" +
            s + "<<       127.0.0.2: Ignoring WRQ\n" +
            "<       127.0.0.1: Got UDP packet. Size=4\n" + c +
            "<<       127.0.0.1 :Ack block :1\n" + c + "Transfer is finished\n");
    EXPECT_EQ(server->interrupt(), 0);
}

} // namespace
} // namespace sorvel::test
