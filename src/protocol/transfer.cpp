// The replies of a transfer: each is built in a claimed slot of the connection record (the
// state layer below) and sent once; the receive loop above resends it if need be.
#include "protocol/transfer.h"

#include "protocol/options.h"
#include "protocol/served_file.h"
#include "protocol/window.h"
#include "state/config.h"
#include "state/console.h"
#include "state/round_trip.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace sorvel {

namespace {

constexpr std::size_t messageCapacity = 500;

const char* peerText(const Connection& conn) {
    return formatIpv4(conn.peer.sin_addr.s_addr);
}

std::size_t writeBigEndian16(unsigned char* bytes, std::uint16_t value) {
    bytes[0] = static_cast<unsigned char>(value >> 8);
    bytes[1] = static_cast<unsigned char>(value);
    return 2;
}

// Appends "name\0value\0" to an OACK; the value is written in decimal with no sign padding.
template <typename Number>
void appendOption(PacketSlot& slot, const char* name, Number value) {
    char* cursor = reinterpret_cast<char*>(slot.data + slot.length);
    const std::size_t nameLength = std::strlen(name) + 1;
    std::memcpy(cursor, name, nameLength);
    cursor += nameLength;
    cursor = std::to_chars(cursor, cursor + 24, value).ptr;
    *cursor++ = '\0';
    slot.length = static_cast<std::uint32_t>(cursor - reinterpret_cast<char*>(slot.data));
}

// The join is always whole in filePath; it is opened only when it fits a path, and never
// when the requested name climbs out of the root.
int openRequestedFile(Connection& conn, const char* fileName, std::int64_t& size) {
    const int joined =
        std::snprintf(conn.filePath, sizeof conn.filePath, "%s/%s", serverConfig.rootDir, fileName);
    if (joined < 0 || static_cast<std::size_t>(joined) >= pathCapacity ||
        hasParentComponent(fileName)) {
        return noFile;
    }
    return openRegularFile(conn.filePath, size);
}

// The two ways a transfer ends with an ERROR to the client.
enum class Failure {
    NotOpened, // the name climbs out of the root, or the file does not open
    // A failed read must not pass for the end of the file: the client would keep a cut
    // file as complete.
    CannotRead,
};

// The failure's line on the console, its ERROR to the client, and the reset.
void endWithError(Connection& conn, Failure failure, std::uint32_t now) {
    char message[messageCapacity];
    ErrorCode code = ErrorCode::NotDefined;
    switch (failure) {
    case Failure::NotOpened:
        CLIENT_LINE("File '%s' is not opened\n", conn.filePath);
        std::snprintf(message, sizeof message, "File '%s' is not found", conn.filePath);
        code = ErrorCode::FileNotFound;
        break;
    case Failure::CannotRead:
        CLIENT_LINE("    cannot read %s\n", conn.filePath);
        std::snprintf(message, sizeof message, "Cannot read %s", conn.filePath);
        break;
    }
    sendError(conn, code, message, now);
    resetConnection(conn);
}

// The OACK of what was granted, in the table's order; each option's trace lines come as it
// is written.
void sendOack(Connection& conn, const Grants& grants, std::uint32_t now) {
    PacketSlot& oack = claimReplySlot(conn);
    oack.length = static_cast<std::uint32_t>(
        writeBigEndian16(oack.data, static_cast<std::uint16_t>(Opcode::Oack)));
    for (std::size_t i = 0; i < optionCount; ++i) {
        if (grants.values[i] != notGranted) {
            optionRules[i].apply(conn, grants.values[i]);
            appendOption(oack, optionRules[i].name, grants.values[i]);
        }
    }
    sendSlot(conn, oack, false, now);
    conn.state = ConnState::OackSent;
}

// A new window from block `from`: the ACK that drew it becomes the answered datagram. The
// window lies in the store, so the slot the claim gives stays unused.
void sendWindow(Connection& conn, std::uint64_t from, std::uint32_t now) {
    if (!placeWindow(conn, from)) {
        endWithError(conn, Failure::CannotRead, now);
        return;
    }
    static_cast<void>(claimReplySlot(conn));
    const Window& window = conn.window;
    for (std::uint64_t block = window.first; block < window.end; ++block) {
        VERBOSE_LINE(">> : Data block: %u. Data size: %zu\n",
                     unsigned{static_cast<std::uint16_t>(block)}, dataLengthOf(conn, block));
    }
    transmitWindow(conn, false, now);
    conn.state = ConnState::DataSent;
    conn.blockNum = static_cast<std::uint16_t>(window.end - 1);
    readNextWindowAhead(conn);
}

// DataSent with a window: an ACK of any block of the window moves it on, from the block
// after; the ACK of the file's last block ends the transfer. Any other ACK, older than the
// window or for a block not sent yet, changes nothing.
void handleWindowAck(Connection& conn, const DecodedPacket& packet, std::uint32_t now) {
    const Window& window = conn.window;
    // Counted from the block before the window, whose ACK drew it; block numbers wrap.
    const auto offset =
        static_cast<std::uint16_t>(packet.ackBlock - static_cast<std::uint16_t>(window.first - 1));
    if (offset == 0 || offset > window.end - window.first) {
        VERBOSE_LINE("Ignoring ackBlockNum=%u because last blockNum=%u\n",
                     unsigned{packet.ackBlock}, unsigned{conn.blockNum});
        return;
    }
    sampleRoundTrip(conn, now);
    const std::uint64_t acknowledged = window.first - 1 + offset;
    if (acknowledged == window.lastBlock) {
        VERBOSE_LINE("Transfer is finished\n");
        resetConnection(conn);
        return;
    }
    sendWindow(conn, acknowledged + 1, now);
}

// The block after the one just sent is read while the client is busy with that one, so the
// read leaves the round trip. Its bytes go where the next DATA will be built: the slot that
// the next claim gives, which holds the ACK that drew the block just sent. Until that claim
// only the ACK's 4 bytes matter (a repetition is compared with them), and a block's data
// starts after them. A request is longer, so DATA 1 sent for one reads nothing ahead.
void readNextBlockAhead(Connection& conn) {
    PacketSlot& next = answeredSlot(conn);
    if (conn.lastBlock || next.length > headerLength) {
        return;
    }
    conn.readAhead.nextBlockLength =
        readBlock(conn.file, conn.readAhead, next.data + headerLength, conn.blockSize);
    conn.readAhead.nextBlockReady = true;
}

// The data of block blockNum, in the freshly claimed slot: read ahead already, or now.
long takeBlockData(Connection& conn, PacketSlot& data) {
    if (conn.readAhead.nextBlockReady) {
        conn.readAhead.nextBlockReady = false;
        return conn.readAhead.nextBlockLength;
    }
    return readBlock(conn.file, conn.readAhead, data.data + headerLength, conn.blockSize);
}

} // namespace

void dispatchPacket(Connection& conn, DecodedPacket& packet, std::uint32_t now) {
    switch (conn.state) {
    case ConnState::Closed:
        handleRequest(conn, packet, now);
        break;
    case ConnState::OackSent:
        handleOackAck(conn, packet, now);
        break;
    case ConnState::DataSent:
        handleDataAck(conn, packet, now);
        break;
    }
}

void ignorePacket(const Connection& conn, const DecodedPacket& packet) {
    VERBOSE_LINE("<< %15s: Ignoring %s\n", peerText(conn), packet.name);
}

void handleRequest(Connection& conn, DecodedPacket& packet, std::uint32_t now) {
    if (packet.opcode != static_cast<std::uint16_t>(Opcode::Rrq)) {
        ignorePacket(conn, packet);
        return;
    }
    VERBOSE_LINE("<< %15s: Read %s\n", peerText(conn), packet.fileName);
    CLIENT_LINE("RRQ for file '%s' with mode '%c'\n", packet.fileName, packet.mode);
    std::int64_t fileSize = 0;
    conn.file = openRequestedFile(conn, packet.fileName, fileSize);
    if (conn.file == noFile) {
        endWithError(conn, Failure::NotOpened, now);
        return;
    }
    const Grants grants = grantOptions(packet, fileSize);
    if (!grantsAny(grants)) {
        sendNextBlock(conn, now);
        return;
    }
    sendOack(conn, grants, now);
}

void handleOackAck(Connection& conn, const DecodedPacket& packet, std::uint32_t now) {
    if (packet.opcode != static_cast<std::uint16_t>(Opcode::Ack)) {
        ignorePacket(conn, packet);
        return;
    }
    VERBOSE_LINE("<< %15s :Ack block :%u\n", peerText(conn), unsigned{packet.ackBlock});
    if (packet.ackBlock == 0) {
        sampleRoundTrip(conn, now);
        if (isWindowed(conn)) {
            sendWindow(conn, 1, now);
        } else {
            sendNextBlock(conn, now);
        }
    } else {
        ignorePacket(conn, packet);
    }
}

void handleDataAck(Connection& conn, const DecodedPacket& packet, std::uint32_t now) {
    if (packet.opcode != static_cast<std::uint16_t>(Opcode::Ack)) {
        ignorePacket(conn, packet);
        return;
    }
    VERBOSE_LINE("<< %15s :Ack block :%u\n", peerText(conn), unsigned{packet.ackBlock});
    if (isWindowed(conn)) {
        handleWindowAck(conn, packet, now);
        return;
    }
    if (packet.ackBlock != conn.blockNum) {
        VERBOSE_LINE("Ignoring ackBlockNum=%u because last blockNum=%u\n",
                     unsigned{packet.ackBlock}, unsigned{conn.blockNum});
        return;
    }
    sampleRoundTrip(conn, now);
    // Block numbers roll over from 65535 to 0, so files of any size can be served.
    conn.blockNum = static_cast<std::uint16_t>(conn.blockNum + 1);
    if (conn.lastBlock) {
        VERBOSE_LINE("Transfer is finished\n");
        resetConnection(conn);
        return;
    }
    sendNextBlock(conn, now);
}

void sendNextBlock(Connection& conn, std::uint32_t now) {
    PacketSlot& data = claimReplySlot(conn);
    writeBigEndian16(data.data, static_cast<std::uint16_t>(Opcode::Data));
    writeBigEndian16(data.data + 2, conn.blockNum);
    const long read = takeBlockData(conn, data);
    if (read < 0) {
        endWithError(conn, Failure::CannotRead, now);
        return;
    }
    const auto bytes = static_cast<std::size_t>(read);
    VERBOSE_LINE(">> : Data block: %u. Data size: %zu\n", unsigned{conn.blockNum}, bytes);
    data.length = static_cast<std::uint32_t>(bytes + headerLength);
    sendSlot(conn, data, false, now);
    conn.state = ConnState::DataSent;
    conn.lastBlock = bytes < conn.blockSize;
    readNextBlockAhead(conn);
}

void sendError(Connection& conn, ErrorCode code, const char* text, std::uint32_t now) {
    const auto number = static_cast<std::uint16_t>(code);
    VERBOSE_LINE(">> : Error: (%u) %s\n", unsigned{number}, text);
    PacketSlot& error = claimReplySlot(conn);
    writeBigEndian16(error.data, static_cast<std::uint16_t>(Opcode::Error));
    writeBigEndian16(error.data + 2, number);
    const std::size_t textLength = std::strlen(text);
    std::memcpy(error.data + headerLength, text, textLength + 1);
    error.length = static_cast<std::uint32_t>(textLength + headerLength + 1);
    sendSlot(conn, error, false, now);
    closeServedFile(conn);
}

} // namespace sorvel
