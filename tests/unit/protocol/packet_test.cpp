// The decoder, as tables of datagrams. Every slot is filled with non-zero bytes past the
// datagram first, so a string that runs past the received length would show.
#include "protocol/packet.h"

#include "protocol/options.h"
#include "support/console_capture.h"
#include "support/udp_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace sorvel {
namespace {

using test::Bytes;
using test::rrq;

// The decoded packet points into its slot, which it keeps.
struct Decoded {
    Decode result;
    std::string console;
    DecodedPacket packet;
    // Shared, so that a Decoded can be returned and copied while the slot stays at one heap
    // address and the packet's pointers into it stay valid.
    std::shared_ptr<PacketSlot> slot;
};

// Runs one datagram through decodePacket and gathers the result, the packet and the text printed.
// The datagram must fit the slot, since the copy checks no length.
Decoded decode(const Bytes& datagram) {
    auto slot = std::make_shared<PacketSlot>();
    std::memset(slot->data, 'X', sizeof slot->data);
    std::memcpy(slot->data, datagram.data(), datagram.size());
    // The length is all that tells the decoder where the datagram ends; the bytes after it are
    // 'X', not zero.
    slot->length = static_cast<std::uint32_t>(datagram.size());
    Decoded out{};
    // The capture starts just before decoding and its text is read before it is destroyed, so the
    // console holds what decodePacket printed and nothing else.
    test::ConsoleCapture console;
    out.result = decodePacket(*slot, out.packet, LineClient{});
    out.console = console.text();
    out.slot = slot;
    return out;
}

// What the request asks of tsize and blksize, as the option rows read it: whether tsize is
// named, and blksize's value, -1 when it is not named.
bool asksTsize(const DecodedPacket& packet) {
    // The value is not looked at: a tsize with an empty value still counts as asked, while a name
    // without a terminated value does not.
    return askedValue(packet, "tsize") != nullptr;
}
std::int32_t blksizeAsked(const DecodedPacket& packet) {
    const char* value = askedValue(packet, "blksize");
    // The text "-1" would parse to -1 too and look like an option not named, so that value is
    // tested on parseBlksize directly.
    return value == nullptr ? -1 : parseBlksize(value);
}
std::uint16_t windowsizeAsked(const DecodedPacket& packet) {
    const char* value = askedValue(packet, "windowsize");
    // An absent option and an unusable value give the same result here.
    return value == nullptr ? windowsizeNotRequested : parseWindowsize(value);
}

// Builds a datagram from numbers, so that zero bytes need no explicit length, as they do in a
// string literal. A value such as 0xff keeps its bit pattern through the cast to char.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int value : values) {
        out += static_cast<char>(value);
    }
    return out;
}

TEST(Decode, RejectsWhatCannotBeUsedWithOneLine) {
    const struct {
        const char* why;
        Bytes datagram;
        Decode result;
        const char* line;
    } cases[] = {
        {"empty datagram", "", Decode::TooShort, "Too short packet: 0\n"},
        {"one byte", bytes({0}), Decode::TooShort, "Too short packet: 1\n"},
        {"opcode 0", bytes({0, 0}), Decode::Rejected, "Invalid packet type: 0\n"},
        {"DATA is never received", test::dataPacket(1, "abc"), Decode::Rejected,
         "Invalid packet type: 3\n"},
        {"opcode 7", bytes({0, 7, 0, 1}), Decode::Rejected, "Invalid packet type: 7\n"},
        {"bytes 01 00 are opcode 256", bytes({1, 0}), Decode::Rejected,
         "Invalid packet type: 256\n"},
        {"unknown mode", rrq("f", "binary"), Decode::Rejected, "Unknown transfer type: binary\n"},
        {"mode with a trailing space", rrq("f", "octet "), Decode::Rejected,
         "Unknown transfer type: octet \n"},
        {"empty mode", rrq("f", ""), Decode::Rejected, "Unknown transfer type: \n"},
        {"mode not terminated", Bytes("\0\1f\0octet", 9), Decode::Rejected,
         "Missing transfer type\n"},
        {"name not terminated", Bytes("\0\1file", 6), Decode::Rejected, "Missing transfer type\n"},
        {"opcode alone", bytes({0, 1}), Decode::Rejected, "Missing transfer type\n"},
        {"80-byte name is never cut", rrq(std::string(80, 'n')), Decode::Rejected,
         "Too long file name: 80 bytes\n"},
        {"ACK of 3 bytes", bytes({0, 4, 0}), Decode::Rejected, "Too short ACK packet: 3\n"},
        {"ERROR of 2 bytes", bytes({0, 5}), Decode::Rejected, "Too short ERROR packet: 2\n"},
        // What one flipped bit makes of ACK 1: no ERROR, since RFC 1350's ends with a zero byte.
        {"ERROR with no message", bytes({0, 5, 0, 1}), Decode::Rejected,
         "Unterminated ERROR packet: 4\n"},
        {"ERROR whose message has no zero byte", Bytes("\0\5\0\1abc", 7), Decode::Rejected,
         "Unterminated ERROR packet: 7\n"},
        {"a mode of control bytes is shown escaped", rrq("f", "oc\ntet\x1b[2J"), Decode::Rejected,
         "Unknown transfer type: oc\\x0atet\\x1b[2J\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Decoded out = decode(c.datagram);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.console, c.line);
    }
}

TEST(Decode, ReadRequestFields) {
    const struct {
        const char* why;
        Bytes datagram;
        std::string fileName;
        char mode;
        bool tsize;
        std::int32_t blksize;
    } cases[] = {
        {"name and mode only", rrq("boot/pxe.0"), "boot/pxe.0", 'B', false, -1},
        {"netascii in capitals", rrq("a", "NETASCII"), "a", 'A', false, -1},
        {"mail in mixed case", rrq("a", "MaIl"), "a", 'M', false, -1},
        {"empty name", rrq(""), "", 'B', false, -1},
        {"79-byte name fits", rrq(std::string(79, 'n')), std::string(79, 'n'), 'B', false, -1},
        {"both options", rrq("f", "octet", {{"tsize", "0"}, {"blksize", "1024"}}), "f", 'B', true,
         1024},
        {"option names in capitals", rrq("f", "octet", {{"TSIZE", "0"}, {"BlkSize", "8"}}), "f",
         'B', true, 8},
        {"name with a trailing space is another option", rrq("f", "octet", {{"tsize ", "0"}}), "f",
         'B', false, -1},
        {"a later blksize replaces an earlier one",
         rrq("f", "octet", {{"blksize", "1024"}, {"blksize", "2048"}}), "f", 'B', false, 2048},
        {"tsize with an empty value", rrq("f", "octet", {{"tsize", ""}}), "f", 'B', true, -1},
        {"unknown options are passed over", rrq("f", "octet", {{"timeout", "5"}, {"tsize", "0"}}),
         "f", 'B', true, -1},
        {"a value that reads tsize is no name",
         rrq("f", "octet", {{"x", "tsize"}, {"blksize", "tsize"}}), "f", 'B', false, 0},
        {"last name without value", rrq("f") + Bytes("tsize\0", 6), "f", 'B', false, -1},
        {"last string without zero byte", rrq("f") + Bytes("tsize", 5), "f", 'B', false, -1},
        {"value without zero byte",
         rrq("f") + Bytes("blksize\0"
                          "1024",
                          12),
         "f", 'B', false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const Decoded out = decode(c.datagram);
        ASSERT_EQ(out.result, Decode::Accepted);
        EXPECT_EQ(out.console, "");
        EXPECT_EQ(out.packet.opcode, Opcode::Rrq);
        EXPECT_STREQ(out.packet.name, "RRQ");
        EXPECT_EQ(out.packet.fileName, c.fileName);
        EXPECT_EQ(out.packet.mode, c.mode);
        EXPECT_EQ(asksTsize(out.packet), c.tsize);
        EXPECT_EQ(blksizeAsked(out.packet), c.blksize);
    }
}

TEST(Decode, NinePairsAreReadAndStringsPastTheTwentiethPassedOver) {
    std::vector<std::pair<std::string, std::string>> options(8, {"x", "y"});
    options.push_back({"blksize", "1428"}); // strings 18 and 19: the last ones read
    EXPECT_EQ(blksizeAsked(decode(rrq("f", "octet", options)).packet), 1428);

    options.push_back({"tsize", "0"}); // strings 20 and 21
    const Decoded out = decode(rrq("f", "octet", options));
    EXPECT_EQ(out.result, Decode::Accepted);
    EXPECT_FALSE(asksTsize(out.packet));
}

// Leading blanks and a sign are taken, then decimal digits up to the first other character; no
// digits give 0. So "512abc" is 512, and "0x200" stops at the x with 0. Large values wrap to a
// signed 32-bit number instead of failing.
TEST(Decode, BlksizeValues) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"1024", 1024},
        {"  \t1024", 1024},
        {"+1024", 1024},
        {"512abc", 512},
        {"0x200", 0},
        {"", 0},
        {"-", 0},
        {"-1", -1},
        {"4294967808", 512},             // 2^32 + 512
        {"2147483648", -2147483647 - 1}, // 2^31
        {"-4294967295", 1},
        {"99999999999999999999999", -159383553}, // the value modulo 2^32
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseBlksize(text), expected) << '"' << text << '"';
    }
}

TEST(Decode, WindowsizeIsReadStrictlyInAnyCase) {
    const std::pair<const char*, std::uint16_t> values[] = {
        {"1", 1},
        {"4", 4},
        {" \t16", 16}, // blanks before the digits, as the other options allow
        {"65535", 65535},
        {"0032", 32},
        {"0", windowsizeNotRequested},
        {"65536", windowsizeNotRequested},
        {"99999999999999999999", windowsizeNotRequested}, // overflows
        {"4x", windowsizeNotRequested},
        {"16 ", windowsizeNotRequested},
        {"+4", windowsizeNotRequested},
        {"-4", windowsizeNotRequested},
        {"", windowsizeNotRequested},
        {"0x10", windowsizeNotRequested},
    };
    for (const auto& [text, expected] : values) {
        EXPECT_EQ(parseWindowsize(text), expected) << '"' << text << '"';
    }
    for (const char* name : {"windowsize", "WINDOWSIZE", "WindowSize"}) {
        const Decoded out = decode(rrq("f", "octet", {{name, "8"}, {"blksize", "1468"}}));
        ASSERT_EQ(out.result, Decode::Accepted);
        EXPECT_EQ(windowsizeAsked(out.packet), 8) << name;
        EXPECT_EQ(blksizeAsked(out.packet), 1468);
    }
    EXPECT_EQ(windowsizeAsked(
                  decode(rrq("f", "octet", {{"windowsize", "8"}, {"windowsize", "x"}})).packet),
              windowsizeNotRequested)
        << "a later windowsize replaces an earlier one";
    EXPECT_EQ(windowsizeAsked(decode(rrq("f")).packet), windowsizeNotRequested);
}

TEST(Decode, AckAndErrorFields) {
    Decoded out = decode(test::ack(1));
    EXPECT_EQ(out.result, Decode::Accepted);
    EXPECT_STREQ(out.packet.name, "ACK");
    EXPECT_EQ(out.packet.ackBlock, 1);
    EXPECT_EQ(decode(bytes({0, 4, 0xff, 0xff, 9, 9})).packet.ackBlock, 65535);

    out = decode(test::errorPacket(2, "Access violation"));
    EXPECT_EQ(out.result, Decode::Accepted);
    EXPECT_STREQ(out.packet.name, "ERROR");
    EXPECT_EQ(out.packet.error.errCode, 2u);
    EXPECT_STREQ(out.packet.error.errText, "Access violation");

    const struct {
        const char* why;
        Bytes datagram;
        std::uint32_t code;
        std::string text;
    } errors[] = {
        {"code ff ff", test::errorPacket(0xffff, ""), 65535, ""},
        {"a long text is cut to 75 bytes", test::errorPacket(0, std::string(300, 'e')), 0,
         std::string(75, 'e')},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.why);
        out = decode(c.datagram);
        EXPECT_EQ(out.result, Decode::Accepted);
        EXPECT_EQ(out.packet.error.errCode, c.code);
        EXPECT_EQ(out.packet.error.errText, c.text);
    }
}

TEST(Decode, WrqAndOackAreNamedAndNotExamined) {
    for (const auto& [datagram, name] : {std::pair{bytes({0, 2}), "WRQ"},
                                         {test::wrq("f"), "WRQ"},
                                         {bytes({0, 6}), "OACK"},
                                         {bytes({0, 6, 1, 2, 3}), "OACK"}}) {
        const Decoded out = decode(datagram);
        EXPECT_EQ(out.result, Decode::Accepted);
        EXPECT_STREQ(out.packet.name, name);
    }
}

} // namespace
} // namespace sorvel
