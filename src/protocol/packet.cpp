// Decoding of received datagrams and encoding of replies. Every string of a request is
// located and compared where it lies in the receive slot; a string counts only when its zero
// byte is inside the datagram, so no read ever runs past the received length.
#include "protocol/packet.h"

#include "state/console.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace sorvel {

namespace {

std::uint16_t readBigEndian16(const unsigned char* bytes) {
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

void writeBigEndian16(unsigned char* bytes, std::uint16_t value) {
    bytes[0] = static_cast<unsigned char>(value >> 8);
    bytes[1] = static_cast<unsigned char>(value);
}

void writeOpcode(unsigned char* bytes, Opcode opcode) {
    writeBigEndian16(bytes, static_cast<std::uint16_t>(opcode));
}

const char* at(const PacketSlot& slot, std::size_t offset) {
    return reinterpret_cast<const char*>(slot.data + offset);
}

char foldLetter(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The complete strings of a read request, as offsets into the slot.
struct RequestStrings {
    std::size_t offsets[maxRequestStrings];
    std::size_t count;
};

// Cuts the bytes after the opcode at every zero byte. Bytes after the last zero byte are
// not a string; strings past the twentieth are passed over.
RequestStrings locateStrings(const PacketSlot& slot) {
    RequestStrings strings{};
    std::size_t start = opcodeLength;
    while (strings.count < maxRequestStrings && start < slot.length) {
        const void* zero = std::memchr(slot.data + start, 0, slot.length - start);
        if (zero == nullptr) {
            break;
        }
        strings.offsets[strings.count++] = start;
        start = static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - slot.data) + 1;
    }
    return strings;
}

bool decodeMode(const char* mode, char& letter) {
    if (equalsFolded(mode, "octet")) {
        letter = octetMode;
    } else if (equalsFolded(mode, "netascii")) {
        letter = netasciiMode;
    } else if (equalsFolded(mode, "mail")) {
        letter = mailMode;
    } else {
        return false;
    }
    return true;
}

// The pairs are kept as they came; each option finds its own among them.
void recordOptions(const PacketSlot& slot, const RequestStrings& strings, DecodedPacket& packet) {
    packet.optionCount = 0;
    for (std::size_t i = 2; i + 1 < strings.count; i += 2) {
        packet.options[packet.optionCount++] = {at(slot, strings.offsets[i]),
                                                at(slot, strings.offsets[i + 1])};
    }
}

Decode decodeRequest(const PacketSlot& slot, DecodedPacket& packet, const LineClient& sender) {
    const RequestStrings strings = locateStrings(slot);
    if (strings.count < 2) {
        CLIENT_LINE(sender, "Missing transfer type\n");
        return Decode::Rejected;
    }
    const char* fileName = at(slot, strings.offsets[0]);
    const std::size_t nameLength = std::strlen(fileName);
    // A cut name could name another file, so a name that does not fit is never served.
    if (nameLength >= fileNameCapacity) {
        CLIENT_LINE(sender, "Too long file name: %zu bytes\n", nameLength);
        return Decode::Rejected;
    }
    const char* mode = at(slot, strings.offsets[1]);
    if (!decodeMode(mode, packet.mode)) {
        CLIENT_LINE(sender, "Unknown transfer type: %s\n", shownText(mode).text());
        return Decode::Rejected;
    }
    std::memcpy(packet.fileName, fileName, nameLength + 1);
    recordOptions(slot, strings, packet);
    return Decode::Accepted;
}

bool hasNumberField(const PacketSlot& slot, const char* kind, const LineClient& sender) {
    if (slot.length >= headerLength) {
        return true;
    }
    CLIENT_LINE(sender, "Too short %s packet: %u\n", kind, slot.length);
    return false;
}

// The message is only logged, so a long one is cut to what the record holds. One without its
// zero byte is no ERROR: a flipped bit makes one of an ACK, which must not end a transfer.
bool copyErrorText(const PacketSlot& slot, DecodedPacket& packet, const LineClient& sender) {
    const void* zero = std::memchr(slot.data + headerLength, 0, slot.length - headerLength);
    if (zero == nullptr) {
        CLIENT_LINE(sender, "Unterminated ERROR packet: %u\n", slot.length);
        return false;
    }
    std::size_t length =
        static_cast<std::size_t>(static_cast<const unsigned char*>(zero) - slot.data) -
        headerLength;
    if (length >= errTextCapacity) {
        length = errTextCapacity - 1;
    }
    std::memcpy(packet.error.errText, slot.data + headerLength, length);
    packet.error.errText[length] = '\0';
    return true;
}

} // namespace

bool equalsFolded(const char* received, const char* keyword) {
    for (; *keyword != '\0'; ++received, ++keyword) {
        if (foldLetter(*received) != *keyword) {
            return false;
        }
    }
    return *received == '\0';
}

Opcode opcodeOf(const PacketSlot& slot) {
    return slot.length < opcodeLength ? Opcode::None
                                      : static_cast<Opcode>(readBigEndian16(slot.data));
}

Decode decodePacket(const PacketSlot& slot, DecodedPacket& packet, const LineClient& sender) {
    if (slot.length < opcodeLength) {
        CLIENT_LINE(sender, "Too short packet: %d\n", static_cast<int>(slot.length));
        return Decode::TooShort;
    }
    const auto opcode = static_cast<Opcode>(readBigEndian16(slot.data));
    switch (opcode) {
    case Opcode::Rrq:
        packet.opcode = opcode;
        packet.name = "RRQ";
        return decodeRequest(slot, packet, sender);
    case Opcode::Wrq:
        packet.opcode = opcode;
        packet.name = "WRQ";
        return Decode::Accepted;
    case Opcode::Ack:
        if (!hasNumberField(slot, "ACK", sender)) {
            return Decode::Rejected;
        }
        packet.opcode = opcode;
        packet.name = "ACK";
        packet.ackBlock = readBigEndian16(slot.data + opcodeLength);
        return Decode::Accepted;
    case Opcode::Error:
        if (!hasNumberField(slot, "ERROR", sender) || !copyErrorText(slot, packet, sender)) {
            return Decode::Rejected;
        }
        packet.opcode = opcode;
        packet.name = "ERROR";
        packet.error.errCode = readBigEndian16(slot.data + opcodeLength);
        return Decode::Accepted;
    case Opcode::Oack:
        packet.opcode = opcode;
        packet.name = "OACK";
        return Decode::Accepted;
    default:
        CLIENT_LINE(sender, "Invalid packet type: %u\n", static_cast<unsigned>(opcode));
        return Decode::Rejected;
    }
}

void startOack(PacketSlot& slot) {
    writeOpcode(slot.data, Opcode::Oack);
    slot.length = opcodeLength;
}

void appendOackOption(PacketSlot& slot, const char* name, std::int64_t value) {
    char* cursor = reinterpret_cast<char*>(slot.data + slot.length);
    const std::size_t nameLength = std::strlen(name) + 1;
    std::memcpy(cursor, name, nameLength);
    cursor += nameLength;
    cursor = std::to_chars(cursor, cursor + 24, value).ptr;
    *cursor++ = '\0';
    slot.length = static_cast<std::uint32_t>(cursor - reinterpret_cast<char*>(slot.data));
}

void encodeError(PacketSlot& slot, ErrorCode code, const char* text) {
    writeOpcode(slot.data, Opcode::Error);
    writeBigEndian16(slot.data + opcodeLength, static_cast<std::uint16_t>(code));
    const std::size_t textLength = std::strlen(text);
    std::memcpy(slot.data + headerLength, text, textLength + 1);
    slot.length = static_cast<std::uint32_t>(headerLength + textLength + 1);
}

void writeDataHeader(unsigned char* datagram, std::uint16_t block) {
    writeOpcode(datagram, Opcode::Data);
    writeBigEndian16(datagram + opcodeLength, block);
}

} // namespace sorvel
