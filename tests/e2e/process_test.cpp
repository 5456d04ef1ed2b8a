// The process under conditions it does not choose: a flood of datagrams while Ctrl-C is
// pressed, and a console whose reader has gone away.
#include "e2e/harness.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace sorvel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int flooderCount = 4;
// Longer than the waits of the test below put together: 5 s for the flood to show, 0.5 s of flood,
// 5 s for the stop line and 2 s for the exit make 12.5 s. A shorter limit could end the flood
// before the server is done, which the test counts as a failure.
constexpr auto floodLimit = std::chrono::seconds(15);

// A process that sends 1-byte datagrams to the server as fast as it can, until it is killed
// or its time is up.
pid_t startFlooder() {
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    const UdpPeer flooder;
    const sockaddr_in server = tftpServerAddress();
    const auto end = Clock::now() + floodLimit;
    while (Clock::now() < end) {
        // The clock is read once in 1000 datagrams, so the time goes into sending.
        for (int burst = 0; burst < 1000; ++burst) {
            flooder.sendTo(server, Bytes(1, '\0'));
        }
    }
    // _exit skips the exit handlers and stdio buffers copied from the test process, and the child
    // never returns into the test body.
    _exit(0);
}

void stopFlooders(const std::vector<pid_t>& flooders) {
    // All are killed before the first wait, so none floods on while another is reaped.
    for (const pid_t pid : flooders) {
        kill(pid, SIGKILL);
    }
    for (const pid_t pid : flooders) {
        waitpid(pid, nullptr, 0);
    }
}

TEST(Process, CtrlCStopsTheServerInTheMiddleOfAFlood) {
    TempDir root;
    ServerProcess server({"-root", root.path()});
    ASSERT_TRUE(server.waitUntilBound());
    std::vector<pid_t> flooders;
    for (int i = 0; i < flooderCount; ++i) {
        flooders.push_back(startFlooder());
    }
    // The flood is on once the server reports its datagrams, and well on once it has reported
    // a thousand more.
    const std::string line = "Too short packet: 1\n";
    const bool flooded =
        server.waitForOutput(line, 5000) &&
        server.waitForOutput(line, 5000, server.output().size() + 1000 * line.size());
    const auto pressed = Clock::now();
    server.signal(SIGINT);
    const bool stopped = server.waitForOutput("TFTPD stopped succesfully\n", 5000);
    const auto took = Clock::now() - pressed;
    const int status = server.waitExit(2000);
    const bool floodWentOn = waitpid(flooders.front(), nullptr, WNOHANG) == 0;
    stopFlooders(flooders);

    ASSERT_TRUE(flooded);
    EXPECT_TRUE(stopped);
    EXPECT_LT(took, milliseconds(1500)) << "Ctrl-C took effect only after the flood";
    EXPECT_TRUE(floodWentOn) << "the flood ended before the server stopped";
    EXPECT_EQ(status, 0);
    const std::string& console = server.output();
    const std::string stopLine = "TFTPD stopped succesfully\n";
    EXPECT_EQ(console.compare(console.size() - stopLine.size(), stopLine.size(), stopLine), 0)
        << "the stop line is not the last";
}

TEST(Process, AClosedConsoleStopsNothing) {
    TempDir root;
    TempDir out;
    const Bytes content = patternBytes(300000, 7);
    root.write("image.bin", content);
    ServerProcess server({"-v", "-root", root.path()});
    ASSERT_TRUE(server.waitUntilBound());
    server.closeConsole();
    // The 300000 bytes make 586, 205 and 5 blocks at these sizes, the last one short each time.
    for (const char* blockSize : {"512", "1468", "65464"}) {
        SCOPED_TRACE(blockSize);
        const CommandResult result = runCommand({"curl", "-sS", "--tftp-blksize", blockSize, "-o",
                                                 "image.bin", "tftp://127.0.0.1/image.bin"},
                                                30000, out.path());
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(readWholeFile(out.file("image.bin")) == content) << "the file differs";
    }
    EXPECT_EQ(server.interrupt(), 0);
}

} // namespace
} // namespace sorvel::test
