// Windows over a real link: a client in another network namespace, behind a veth pair with
// an MTU of 1500, where the kernel cannot segment a window of 8192-byte blocks, 31 of them
// in 256 KiB, and each goes out on its own.
#include "e2e/harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace sorvel::test {
namespace {

// The client's side of the link: a namespace of its own, held open by a sleeping process
// while the veth's far end is moved into it; each download runs there with atftp.
const char* linkScript = R"sh(
set -eu
out=$1; shift
link_to_far_end sv0 sv1 10.77.0
for blksize in "$@";
do
    nsenter -t $holder -n atftp --option "blksize $blksize" --option "windowsize 32" \
        -g -r big -l "$out/big-$blksize" 10.77.0.1
done
)sh";

TEST(WindowOverALink, RefusedSegmentationFallsBackToOneSendOfEachDatagram) {
    TempDir root;
    TempDir out;
    // Small enough that the verbose console, read only at the end, never fills its pipe.
    const std::string content = patternBytes(400000, 77);
    root.write("big", content);
    ServerProcess server({"-v", "-root", root.path()});
    ASSERT_TRUE(server.waitUntilBound());
    // 1468-byte blocks fill the MTU exactly, and are segmented; 8192-byte ones cannot be.
    const CommandResult result = runCommand(
        {"bash", "-c", farEndShell + std::string(linkScript), "link", out.path(), "1468", "8192"},
        60000);
    ASSERT_EQ(result.status, 0) << result.output;
    for (const char* blksize : {"1468", "8192"}) {
        EXPECT_TRUE(readWholeFile(out.file(std::string("big-") + blksize)) == content)
            << "blksize " << blksize << ": the file differs";
    }
    const std::string& console = server.output();
    const std::string refused = ">> : Segmentation refused";
    const auto first = console.find(refused);
    ASSERT_NE(first, std::string::npos) << "the 8192-byte windows were never refused";
    EXPECT_EQ(console.find(refused, first + 1), std::string::npos) << "said more than once";
    EXPECT_GT(first, console.find(":blksize set to :8192")) << "refused for 1468-byte blocks";
    EXPECT_EQ(server.interrupt(), 0);
}

} // namespace
} // namespace sorvel::test
