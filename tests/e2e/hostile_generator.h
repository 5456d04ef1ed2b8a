// Hostile datagrams of every kind a careless or malicious host may send to port 69:
// random bytes, every opcode, requests with any number of strings, names that try to leave
// the root or are far too long, errors without text or with 64 KiB of it, option values at
// and past every bound.
#pragma once

#include "support/udp_peer.h"

#include <random>
#include <string>

namespace sorvel::test {

// Makes one hostile datagram of a random kind.
class HostileGenerator {
  public:
    // All choices draw on this one engine, so a run can be repeated with the same build by giving
    // the same seed.
    explicit HostileGenerator(unsigned seed) : random_(seed) {}

    Bytes next() {
        switch (pick(10)) {
        case 0:
            return randomBytes(pick(600));
        case 1:
            return opcodeWithTail();
        case 2:
            return requestWithStrings();
        case 3:
            return rrq(hostileName(), pickOf(modes));
        case 4:
            return rrq(pickOf(servedNames), "octet", {{"blksize", pickOf(blksizes)}});
        case 5:
            return rrq(pickOf(servedNames), "octet", {{"tsize", pickOf(tsizes)}});
        case 6:
            return shortOrLongError();
        case 7:
            // One in four carries any 16-bit block number; the rest are 0 to 3, likely to match a
            // transfer that has just begun.
            return ack(static_cast<std::uint16_t>(pick(4) == 0 ? random_() : pick(4)));
        case 8:
            // One in twenty has 65507 bytes, the most UDP over IPv4 can carry: 65535 less 20 for
            // the IP header and 8 for the UDP header.
            return randomBytes(pick(20) == 0 ? 65507 : pick(3000));
        default:
            return rrq(pickOf(servedNames), pickOf(modes), {{"tsize", "0"}, {"blksize", "8"}});
        }
    }

    // Gives 0 to bound - 1, so bound must not be 0. Public because the test also picks the sending
    // peer with it, which ties that choice to the seed.
    std::size_t pick(std::size_t bound) { return random_() % bound; }

  private:
    // N comes from the array's own type, so a list can grow or shrink without a count to keep in
    // step.
    template <typename T, std::size_t N>
    const T& pickOf(const T (&choices)[N]) {
        return choices[pick(N)];
    }

    Bytes randomBytes(std::size_t size) {
        Bytes bytes(size, '\0');
        for (auto& byte : bytes) {
            byte = static_cast<char>(random_());
        }
        return bytes;
    }

    Bytes opcodeWithTail() {
        static const unsigned opcodes[] = {0, 1, 2, 3, 4, 5, 6, 7, 256};
        const unsigned opcode = pickOf(opcodes);
        // High byte first, as on the wire: 256 goes out as 1, 0, which a reader with the bytes
        // swapped would take for opcode 1.
        Bytes bytes{static_cast<char>(opcode >> 8), static_cast<char>(opcode & 0xff)};
        return bytes + randomBytes(pick(6));
    }

    // 0 to 30 strings, the last with or without its zero byte, sometimes trailing bytes.
    Bytes requestWithStrings() {
        // The length is given because the literal begins with a zero byte, which would otherwise
        // end it at once.
        Bytes bytes("\0\1", 2);
        const std::size_t strings = pick(31);
        for (std::size_t i = 0; i < strings; ++i) {
            bytes += pick(3) == 0 ? pickOf(optionNames) : randomPrintable(pick(12));
            bytes += '\0';
        }
        // Cuts the last string's zero byte. With no strings at all it cuts the opcode instead,
        // leaving a datagram of one byte.
        if (pick(2) == 0 && !bytes.empty()) {
            bytes.pop_back();
        }
        if (pick(4) == 0) {
            bytes += randomBytes(1 + pick(8));
        }
        return bytes;
    }

    Bytes randomPrintable(std::size_t size) {
        Bytes bytes(size, 'a');
        for (auto& byte : bytes) {
            // Runs from '!' (33) to '~' (33 + 93 = 126), so neither a space nor a zero byte can
            // split the string.
            byte = static_cast<char>('!' + pick(94));
        }
        return bytes;
    }

    // One in five names is overlong, one in five is random bytes, and the other three come from
    // the list of escapes.
    std::string hostileName() {
        static const std::size_t lengths[] = {79, 80, 300, 5000};
        switch (pick(5)) {
        case 0:
            return std::string(pickOf(lengths), 'n');
        case 1: {
            Bytes name = randomBytes(1 + pick(30));
            for (auto& byte : name) {
                byte = byte == '\0' ? '\xff' : byte; // control bytes and 0xFF, no zero
            }
            return name;
        }
        default:
            return pickOf(escapes);
        }
    }

    Bytes shortOrLongError() {
        switch (pick(3)) {
        case 0:
            // Sends 2, 3 or 4 bytes: the opcode alone, half an error code, or a whole code with no
            // text and no closing zero.
            return Bytes("\0\5\0\1", 2 + pick(3));
        case 1:
            // 65000 letters leave room for the header below the 65507-byte limit.
            return errorPacket(static_cast<std::uint16_t>(random_()), std::string(65000, 'e'));
        default:
            return errorPacket(static_cast<std::uint16_t>(random_()), randomPrintable(pick(90)));
        }
    }

    static constexpr const char* modes[] = {"octet", "NETASCII", "mail", "binary", "", "octet "};
    // These must match what the test's SetUp creates under the root. "sub" is a directory and
    // "fifo" a named pipe, so not every name is a file that can be sent.
    static constexpr const char* servedNames[] = {"small",      "big", "empty",
                                                  "sub/nested", "sub", "fifo"};
    static constexpr const char* optionNames[] = {"tsize", "blksize", "TSIZE", "timeout"};
    // The option allows 8 to 65464, so both ends appear with their neighbours. 4294967304 is 2^32
    // + 8 and 18446744073709551624 is 2^64 + 8: a parser that wrapped at 32 or 64 bits would take
    // them for a valid 8.
    static constexpr const char* blksizes[] = {"7",
                                               "8",
                                               "9",
                                               "65463",
                                               "65464",
                                               "65465",
                                               "0",
                                               "-1",
                                               "-8",
                                               "4294967304",
                                               "18446744073709551624",
                                               "99999999999999999999999999",
                                               "",
                                               "0x10",
                                               " 512"};
    static constexpr const char* tsizes[] = {"0", "99999999999999999999999999999", "-5", "lots",
                                             ""};
    // The test's secret lies beside the root, so one step up reaches it. The backslash and percent
    // forms only climb if something converts them first, and "fifo" and "/dev/zero" are there
    // because reading them could block or never end.
    static constexpr const char* escapes[] = {"../secret",
                                              "..",
                                              "../../secret",
                                              "sub/../../secret",
                                              "..\\secret",
                                              "sub\\..\\..\\secret",
                                              "/etc/passwd",
                                              "/proc/self/environ",
                                              "//../secret",
                                              "sub/..",
                                              "./../secret",
                                              "\\..\\secret",
                                              "%2e%2e/secret",
                                              "",
                                              "/",
                                              "sub/",
                                              "fifo",
                                              "/dev/zero"};

    std::mt19937 random_;
};

} // namespace sorvel::test
