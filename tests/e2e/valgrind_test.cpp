// The server under valgrind's memcheck through real downloads, hostile input, a takeover by
// a second client and Ctrl-C: no invalid access, no uninitialised value, no leak.
#include "e2e/harness.h"
#include "e2e/hostile_generator.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace sorvel::test {
namespace {

const sockaddr_in serverAddress = tftpServerAddress();

TEST(Valgrind, MemcheckFindsNothing) {
#ifdef SORVEL_SANITIZED
    GTEST_SKIP() << "a sanitizer build cannot run under valgrind";
#endif
    if (runCommand({"valgrind", "--version"}, 10000).status != 0) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    TempDir root, out;
    // The size leaves a short last block at both block sizes used below: 390 full blocks and 320
    // bytes at 512, 24 full blocks and 3392 bytes at 8192.
    const std::string big = patternBytes(200000, 5);
    root.write("big", big);
    root.write("small", patternBytes(1000));
    root.write("empty", "");
    root.write("sub/nested", patternBytes(3000));
    mkfifo(root.file("fifo").c_str(), 0644);

    ServerOptions options;
    // With -q, memcheck prints nothing unless it finds an error, and any error turns the exit
    // status into 99. Both checks at the end rest on this. Memory still reachable at exit does not
    // count.
    options.wrapper = {"valgrind",
                       "-q",
                       "--error-exitcode=99",
                       "--leak-check=full",
                       "--errors-for-leak-kinds=definite,possible",
                       "--show-leak-kinds=definite,possible"};
    ServerProcess server({"-v", "-root", root.path()}, options);
    ASSERT_TRUE(server.waitUntilBound(30000));

    for (const char* blockSize : {"512", "8192"}) {
        const CommandResult curl = runCommand({"curl", "-sS", "--max-time", "60", "--tftp-blksize",
                                               blockSize, "-o", "big", "tftp://127.0.0.1/big"},
                                              70000, out.path());
        EXPECT_EQ(curl.status, 0) << curl.output;
        EXPECT_TRUE(readWholeFile(out.file("big")) == big);
    }

    HostileGenerator generator(7);
    UdpPeer first("127.0.0.1"), second("127.0.0.2");
    for (int i = 0; i < 3000; ++i) {
        (i % 3 == 0 ? second : first).sendTo(serverAddress, generator.next());
        // After every 16 datagrams, replies are drained, the console is read so that its pipe
        // cannot fill, and the server, slow under memcheck, gets time to empty its queue.
        // Otherwise the kernel could drop datagrams before the server had parsed them.
        if (i % 16 == 0) {
            while (first.receive(0) || second.receive(0)) {
            }
            server.output();
            ASSERT_TRUE(waitForEmptyReceiveQueue(69, 10000));
        }
    }
    // Neither client acknowledges anything here, so the second request arrives while the first
    // one's transfer is still open.
    first.sendTo(serverAddress, rrq("small", "octet", {{"tsize", "0"}}));
    second.sendTo(serverAddress, rrq("small"));
    EXPECT_TRUE(server.waitForOutput("Resetting connection\n", 10000));
    // The leak check runs as the process exits, so the console is searched only after the
    // interrupt. Memcheck starts its report lines with "==".
    EXPECT_EQ(server.interrupt(30000), 0) << "memcheck reported errors (status 99)";
    EXPECT_EQ(server.output().find("=="), std::string::npos) << "memcheck wrote a report";
}

} // namespace
} // namespace sorvel::test
