// The TFTP wire format as this server speaks it, and the decoded form of a received datagram.
//
//   RRQ    | 00 01 | file name | 0 | mode | 0 | option | 0 | value | 0 | ...
//   WRQ    | 00 02 | ...                               (never served, never answered)
//   DATA   | 00 03 | block number | 0..blockSize bytes of file data
//   ACK    | 00 04 | block number |
//   ERROR  | 00 05 | error code | message | 0 |
//   OACK   | 00 06 | option | 0 | value | 0 | ...
//
// Every number on the wire is an unsigned 16-bit big-endian value.
#pragma once

#include "state/connection.h"
#include "state/console.h"

#include <cstddef>
#include <cstdint>

namespace sorvel {

enum class Opcode : std::uint16_t {
    Rrq = 1,   // read request
    Wrq = 2,   // write request
    Data = 3,  // a block of file data
    Ack = 4,   // acknowledgement of a block (0 acknowledges an OACK)
    Error = 5, // error code and message; ends the transfer
    Oack = 6,  // option acknowledgement
};

enum class ErrorCode : std::uint16_t {
    NotDefined = 0,   // see the message
    FileNotFound = 1, // file not found
};

// Option names, compared with the letters A-Z folded.
constexpr const char* tsizeOption = "tsize";           // RFC 2349: the file's size
constexpr const char* blksizeOption = "blksize";       // RFC 2348: data bytes per block
constexpr const char* windowsizeOption = "windowsize"; // RFC 7440: blocks per ACK
constexpr const char* timeoutOption = "timeout";       // RFC 2349: seconds before a resend

constexpr std::size_t headerLength = 4;       // opcode and block number or error code
constexpr std::size_t maxRequestStrings = 20; // file name, mode and nine option pairs
constexpr std::size_t maxRequestOptions = (maxRequestStrings - 2) / 2;
constexpr std::size_t errTextCapacity = 76; // 75 bytes and the terminating zero

// Mode letters, shown in the request line; the file always goes out byte for byte.
constexpr char octetMode = 'B';
constexpr char netasciiMode = 'A';
constexpr char mailMode = 'M';

// One option pair of a request, as received: both strings lie in the receive slot, which
// stays put while the request is handled. What the value means is the option's own business.
struct RequestOption {
    const char* name;
    const char* value;
};

// A received datagram, decoded. Only the fields of the kind that `opcode` names are valid:
// the three overlays share storage, and a field keeps whatever an earlier packet left in it.
struct DecodedPacket {
    std::uint16_t opcode;
    const char* name; // "RRQ", "WRQ", "ACK", "ERROR" or "OACK", for log lines
    union {
        char fileName[fileNameCapacity]; // RRQ
        std::uint16_t ackBlock;          // ACK
        struct {
            std::uint32_t errCode;         // ERROR: the 16-bit code, widened
            char errText[errTextCapacity]; // ERROR: cut to 75 bytes; it is only logged
        };
    };
    char mode; // RRQ: octetMode, netasciiMode or mailMode
    // RRQ: the option pairs in the order of the request; any name, known or not.
    RequestOption options[maxRequestOptions];
    std::size_t optionCount;
};

constexpr int decodeAccepted = 0;
constexpr int decodeTooShort = 1;
constexpr int decodeRejected = 2;

// The opcode of the datagram in `slot`, read without decoding it; 0 (no opcode) when the
// datagram is shorter than an opcode.
[[nodiscard]] std::uint16_t opcodeOf(const PacketSlot& slot);

// Decodes the datagram in `slot` into `packet`, reading nothing past slot.length. Gives
// decodeAccepted, or decodeTooShort / decodeRejected after printing why on the console, in a
// line about `sender`.
[[nodiscard]] int decodePacket(const PacketSlot& slot, DecodedPacket& packet,
                               const LineClient& sender);

// Compares a received string with a lowercase keyword, folding only the letters A-Z.
[[nodiscard]] bool equalsFolded(const char* received, const char* keyword);

} // namespace sorvel
