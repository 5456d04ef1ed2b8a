// The table of options: what a windowsize asked is granted for each block size, and the
// "-do" switch of every row.
#include "protocol/options.h"

#include <gtest/gtest.h>

namespace sorvel {
namespace {

// A block is counted with four bytes besides its data. At 8188 it takes 8192, and 32 of them are
// exactly 2^18 bytes; at 8192 it takes 8196, 32 would need 262272, and 31 is the answer. Asking
// for 1 gives 0.
TEST(Options, WindowsizeGrantedIsTheLeastOfAskedThirtyTwoAndWhatFits256KiB) {
    const struct {
        std::uint32_t blockSize;
        std::uint32_t asked;
        std::uint16_t granted; // 0: not acknowledged
    } cases[] = {
        {512, 1, 0},      {512, 2, 2},    {512, 4, 4},    {512, 32, 32},
        {512, 65535, 32}, {1468, 16, 16}, {1468, 64, 32}, {8188, 64, 32}, // 32 * 8192 = 2^18
        {8192, 64, 31},   {8192, 16, 16}, {32768, 64, 7}, {32768, 2, 2},
        {65464, 64, 4},   {65464, 2, 2},  {65464, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(grantedWindowSize(c.blockSize, c.asked), c.granted)
            << "blksize " << c.blockSize << ", asked " << c.asked;
    }
}

TEST(Options, EachRowHasItsOwnSwitchAndTheTableItsOrder) {
    EXPECT_STREQ(optionRules[tsizeRow].name, "tsize");
    EXPECT_STREQ(optionRules[blksizeRow].name, "blksize");
    EXPECT_STREQ(optionRules[windowsizeRow].name, "windowsize");
    EXPECT_STREQ(optionRules[timeoutRow].name, "timeout");
    for (std::size_t row = 0; row < optionCount; ++row) {
        ServerConfig config{};
        ASSERT_TRUE(disableOption(optionRules[row].name, config)) << optionRules[row].name;
        for (std::size_t other = 0; other < optionCount; ++other) {
            EXPECT_EQ(config.optionDisabled[other], other == row)
                << optionRules[row].name << " turns off its own row alone";
        }
    }
    ServerConfig config{};
    EXPECT_FALSE(disableOption("WINDOWSIZE", config)) << "the switch is compared case by case";
    EXPECT_FALSE(disableOption("multicast", config));
}

} // namespace
} // namespace sorvel
