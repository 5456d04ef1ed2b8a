// The TFTP wire format as this server speaks it, both ways: the decoded form of a received
// datagram, and the writing of every reply.
//
//   RRQ    | 00 01 | file name | 0 | mode | 0 | option | 0 | value | 0 | ...
//   WRQ    | 00 02 | ...                               (never served, never answered)
//   DATA   | 00 03 | block number | 0..blockSize bytes of file data
//   ACK    | 00 04 | block number |
//   ERROR  | 00 05 | error code | message | 0 |
//   OACK   | 00 06 | option | 0 | value | 0 | ...
//
// Every number on the wire is an unsigned 16-bit big-endian value. The option names are the
// option table's (protocol/options.h).
#pragma once

#include "state/connection.h"
#include "state/console.h"

#include <cstddef>
#include <cstdint>

namespace sorvel {

enum class Opcode : std::uint16_t {
    None = 0,  // no opcode: a datagram shorter than one, or a number no packet has
    Rrq = 1,   // read request
    Wrq = 2,   // write request
    Data = 3,  // a block of file data
    Ack = 4,   // acknowledgement of a block (0 acknowledges an OACK)
    Error = 5, // error code and message; ends the transfer
    Oack = 6,  // option acknowledgement
};

enum class ErrorCode : std::uint16_t {
    NotDefined = 0,      // see the message
    FileNotFound = 1,    // file not found
    AccessViolation = 2, // access violation
};

constexpr std::size_t opcodeLength = 2;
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

// An ERROR's fields, as received.
struct ErrorFields {
    std::uint32_t errCode;         // the 16-bit code, widened
    char errText[errTextCapacity]; // cut to 75 bytes; it is only logged
};

// A received datagram, decoded. Only the fields of the kind that `opcode` names are valid:
// the three overlays share storage, and a field keeps whatever an earlier packet left in it.
struct DecodedPacket {
    Opcode opcode;
    const char* name; // "RRQ", "WRQ", "ACK", "ERROR" or "OACK", for log lines
    union {
        char fileName[fileNameCapacity]; // RRQ
        std::uint16_t ackBlock;          // ACK
        ErrorFields error;               // ERROR
    };
    char mode; // RRQ: octetMode, netasciiMode or mailMode
    // RRQ: the option pairs in the order of the request; any name, known or not.
    RequestOption options[maxRequestOptions];
    std::size_t optionCount;
};

enum class Decode {
    Accepted, // the kind's fields are set
    TooShort, // shorter than an opcode; its line is printed
    Rejected, // of no use to the server; its line is printed
};

// The opcode of the datagram in `slot`, read without decoding it; Opcode::None when the
// datagram is shorter than an opcode.
[[nodiscard]] Opcode opcodeOf(const PacketSlot& slot);

// Decodes the datagram in `slot` into `packet`, reading nothing past slot.length. Gives
// Decode::Accepted, or why not after printing it on the console, in a line about `sender`.
[[nodiscard]] Decode decodePacket(const PacketSlot& slot, DecodedPacket& packet,
                                  const LineClient& sender);

// Compares a received string with a lowercase keyword, folding only the letters A-Z.
[[nodiscard]] bool equalsFolded(const char* received, const char* keyword);

// The replies, written where they go out from: the OACK and the ERROR in a slot of the ring,
// the header of a DATA datagram at the front of its cell.

// An OACK with no option yet.
void startOack(PacketSlot& slot);

// Appends "name\0value\0" to the OACK, the value in decimal with no sign or padding.
void appendOackOption(PacketSlot& slot, const char* name, std::int64_t value);

// An ERROR with the code and the text, and its terminating zero.
void encodeError(PacketSlot& slot, ErrorCode code, const char* text);

// The opcode and block number of a DATA datagram; the block number rolls over from 65535 to 0.
void writeDataHeader(unsigned char* datagram, std::uint16_t block);

} // namespace sorvel
