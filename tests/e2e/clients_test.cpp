// Real TFTP clients downloading real files, compared byte for byte: curl, tftp-hpa's tftp
// and atftp, with and without options, at sizes around the block boundaries and past the
// rollover of the block number.
#include "e2e/harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace sorvel::test {
namespace {

struct Download {
    std::string file;
    std::vector<std::string> options; // client options, e.g. a block size
};

std::string randomBytes(std::size_t size) {
    std::mt19937 generator(42);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

class Clients : public testing::Test {
  protected:
    void SetUp() override {
        for (std::size_t size : {0u, 511u, 512u, 513u}) {
            files[std::to_string(size)] = patternBytes(size, static_cast<unsigned>(size));
        }
        files["random-1MiB"] = randomBytes(1 << 20);
        // 8-byte blocks: the block number rolls over from 65535 to 0 and on to 2.
        files["rollover-8"] = patternBytes(65537 * 8 + 5, 8);
        for (const auto& [name, bytes] : files) {
            root.write(name, bytes);
        }
        server = std::make_unique<ServerProcess>(std::vector<std::string>{"-root", root.path()});
        ASSERT_TRUE(server->waitUntilBound());
    }

    void expectDownloaded(const std::vector<std::string>& command, const std::string& name,
                          const std::string& local) {
        const CommandResult result = runCommand(command, 60000, out.path());
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(readWholeFile(out.file(local)) == files.at(name))
            << name << ": the downloaded file differs";
        EXPECT_TRUE(server->waitForOutput("RRQ for file '" + name + "'"));
    }

    // Each download with atftp and its options, into a local file named after `prefix`.
    template <std::size_t count>
    void downloadWithAtftp(const Download (&downloads)[count], const std::string& prefix) {
        int n = 0;
        for (const auto& download : downloads) {
            SCOPED_TRACE(download.file + " " +
                         (download.options.empty() ? "" : download.options.back()));
            const std::string local = prefix + std::to_string(n++);
            std::vector<std::string> command{"atftp"};
            command.insert(command.end(), download.options.begin(), download.options.end());
            command.insert(command.end(), {"-g", "-r", download.file, "-l", local, "127.0.0.1"});
            expectDownloaded(command, download.file, local);
        }
    }

    TempDir root;
    TempDir out;
    std::map<std::string, std::string> files;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(Clients, Curl) {
    const Download downloads[] = {
        // curl 7.88 fails on an empty file whenever it negotiates options.
        {"0", {"--tftp-no-options"}},
        {"511", {}},
        {"512", {}},
        {"513", {"--tftp-no-options"}},
        {"random-1MiB", {}},
        {"random-1MiB", {"--tftp-blksize", "1468"}},
        {"random-1MiB", {"--tftp-blksize", "65464"}},
        {"rollover-8", {"--tftp-blksize", "8"}},
    };
    int n = 0;
    for (const auto& download : downloads) {
        SCOPED_TRACE(download.file);
        const std::string local = "curl-" + std::to_string(n++);
        std::vector<std::string> command{"curl", "-sS", "--max-time", "50", "-o", local};
        command.insert(command.end(), download.options.begin(), download.options.end());
        command.push_back("tftp://127.0.0.1/" + download.file);
        expectDownloaded(command, download.file, local);
    }
}

TEST_F(Clients, TftpHpa) {
    // Debian 12's tftp-hpa client asks for no options: 512-byte blocks only.
    files["rollover-512"] = patternBytes(65536 * 512 + 100, 512);
    root.write("rollover-512", files["rollover-512"]);
    for (const char* name : {"0", "511", "512", "513", "random-1MiB", "rollover-512"}) {
        SCOPED_TRACE(name);
        const std::string local = std::string("tftp-") + name;
        expectDownloaded({"tftp", "127.0.0.1", "-m", "binary", "-c", "get", name, local}, name,
                         local);
    }
}

TEST_F(Clients, Atftp) {
    const Download downloads[] = {
        {"0", {}},
        {"511", {"--option", "tsize 0"}},
        {"512", {"--option", "blksize 512", "--option", "tsize 0"}},
        {"513", {"--option", "blksize 8"}},
        {"random-1MiB", {"--option", "blksize 1468", "--option", "tsize 0"}},
        {"random-1MiB", {"--option", "blksize 65464"}},
        {"rollover-8", {"--option", "blksize 8"}},
    };
    downloadWithAtftp(downloads, "atftp-");
}

TEST_F(Clients, AtftpWithWindows) {
    const Download downloads[] = {
        {"random-1MiB", {"--option", "blksize 1468", "--option", "windowsize 2"}},
        {"random-1MiB", {"--option", "blksize 1468", "--option", "windowsize 4"}},
        {"random-1MiB", {"--option", "blksize 1468", "--option", "windowsize 16"}},
        {"random-1MiB", {"--option", "blksize 1468", "--option", "windowsize 32"}},
        {"random-1MiB", {"--option", "blksize 1468", "--option", "windowsize 64"}},
        // Windows past 64 KiB, sent in several segmented sends: 16 blocks of 8192, 4 of
        // 65464. (Windows of 31 such blocks, 254 KiB at once, overrun the receive buffer of
        // atftp's socket on loopback, and take its timeouts to arrive.)
        {"random-1MiB", {"--option", "blksize 8192", "--option", "windowsize 16"}},
        {"random-1MiB", {"--option", "blksize 65464", "--option", "windowsize 8"}},
        {"random-1MiB", {"--option", "windowsize 16", "--option", "tsize 0"}},
        {"rollover-8", {"--option", "blksize 8", "--option", "windowsize 16"}},
        {"512", {"--option", "windowsize 4"}}, // the empty last block closes a window
        {"0", {"--option", "windowsize 8"}},
    };
    downloadWithAtftp(downloads, "window-");
}

TEST_F(Clients, MissingFileIsReportedToTheClient) {
    const CommandResult result = runCommand(
        {"curl", "-sS", "--max-time", "10", "-o", "x", "tftp://127.0.0.1/none"}, 20000, out.path());
    EXPECT_EQ(result.status, 68) << "curl's code for a TFTP file not found: " << result.output;
    EXPECT_TRUE(server->waitForOutput("File '" + root.path() + "/none' is not opened\n"));
}

} // namespace
} // namespace sorvel::test

namespace sorvel::test {
namespace {

// curl asks for a timeout of its own in every request: it is acknowledged, after the others.
TEST(ClientsTimeout, CurlsDefaultTimeoutIsAcknowledged) {
    TempDir root;
    TempDir out;
    root.write("f", patternBytes(3000));
    ServerProcess server({"-v", "-root", root.path()});
    ASSERT_TRUE(server.waitUntilBound());
    const CommandResult result =
        runCommand({"curl", "-sS", "-o", out.file("f"), "tftp://127.0.0.1/f"}, 30000);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(readWholeFile(out.file("f")) == patternBytes(3000));
    EXPECT_TRUE(
        server.waitForOutput(">> : OACK: blksize=512\n                   :timeout set to :"));
    EXPECT_TRUE(server.waitForOutput(">> : OACK: timeout="));
    EXPECT_EQ(server.interrupt(), 0);
}

} // namespace
} // namespace sorvel::test
