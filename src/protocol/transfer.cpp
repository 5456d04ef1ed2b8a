// The replies of a transfer: an OACK or an ERROR is built in a claimed slot of the record's
// ring, a window of DATA lies in its cells; each goes out once from here, through the one
// send of protocol/transmit.h.
#include "protocol/transfer.h"

#include "protocol/options.h"
#include "protocol/round_trip.h"
#include "protocol/served_file.h"
#include "protocol/summary.h"
#include "protocol/transmit.h"
#include "protocol/window.h"
#include "state/config.h"
#include "state/console.h"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace sorvel {

namespace {

constexpr std::size_t messageCapacity = 500;

std::size_t writeBigEndian16(unsigned char* bytes, std::uint16_t value) {
    bytes[0] = static_cast<unsigned char>(value >> 8);
    bytes[1] = static_cast<unsigned char>(value);
    return 2;
}

// What an ACK is waited for gets: anything else is ignored with its trace line, an ACK has
// its own. True for an ACK.
bool takeAck(const Connection& conn, const DecodedPacket& packet) {
    if (packet.opcode != static_cast<std::uint16_t>(Opcode::Ack)) {
        ignorePacket(conn, packet);
        return false;
    }
    VERBOSE_LINE(conn.client, "<< %15s :Ack block :%u\n", addressTextOf(conn.client),
                 unsigned{packet.ackBlock});
    return true;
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
// when the requested name, as the client sent it, climbs out of the root.
int openRequestedFile(Connection& conn, const char* fileName, std::int64_t& size) {
    char mapped[fileNameCapacity];
    const char* lookedUp = fileName;
    if (serverConfig.windowsNames) {
        mapWindowsName(fileName, mapped);
        lookedUp = mapped;
    }
    const int joined =
        std::snprintf(conn.filePath, sizeof conn.filePath, "%s/%s", serverConfig.rootDir, lookedUp);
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
        CLIENT_LINE(conn.client, "File '%s' is not opened\n", conn.filePath);
        std::snprintf(message, sizeof message, "File '%s' is not found", conn.filePath);
        code = ErrorCode::FileNotFound;
        break;
    case Failure::CannotRead:
        CLIENT_LINE(conn.client, "    cannot read %s\n", conn.filePath);
        std::snprintf(message, sizeof message, "Cannot read %s", conn.filePath);
        break;
    }
    sendError(conn, code, message, now);
    summarizeEnd(conn, TransferEnd::ReadError, now); // a file that did not open was no transfer
    resetConnection(conn);
}

// The OACK of what was granted, in the table's order; each option's trace lines come as it
// is written, and what it grants shapes the windows that follow.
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
    openWindow(conn);
    conn.state = ConnState::OackSent;
    transmitSlot(conn, oack, false, now);
}

// The client acknowledged what the server sent: a sample of the round trip, and proof that it
// is there and moves the transfer on.
void noteProgress(Connection& conn, std::uint32_t now) {
    sampleRoundTrip(conn, now);
    conn.peerAnswered = true;
    conn.lastProgressMs = now;
}

// The window from block `from`, a single block for a lock-step transfer: the ACK that drew it
// becomes the answered datagram, and the next window is read while the client takes this one.
void sendWindowFrom(Connection& conn, std::uint64_t from, std::uint32_t now) {
    if (!placeWindow(conn, from)) {
        endWithError(conn, Failure::CannotRead, now);
        return;
    }
    answerReceived(conn);
    const Window& window = conn.window;
    for (std::uint64_t block = window.first; block < window.end; ++block) {
        VERBOSE_LINE(conn.client, ">> : Data block: %u. Data size: %zu\n",
                     unsigned{static_cast<std::uint16_t>(block)}, dataLengthOf(conn, block));
    }
    conn.state = ConnState::DataSent;
    conn.blockNum = static_cast<std::uint16_t>(window.end - 1);
    transmitWindow(conn, false, now);
    readAhead(conn);
}

} // namespace

void dispatchPacket(Connection& conn, const DecodedPacket& packet, std::uint32_t now) {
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
    VERBOSE_LINE(conn.client, "<< %15s: Ignoring %s\n", addressTextOf(conn.client), packet.name);
}

void handleRequest(Connection& conn, const DecodedPacket& packet, std::uint32_t now) {
    // The transfer's own timer starts from the server's timeout; a client's timeout option
    // may set it anew.
    conn.retransmitTimeoutMs = static_cast<std::uint32_t>(serverConfig.retransmitTimeoutMs);
    VERBOSE_LINE(conn.client, "<< %15s: Read %s\n", addressTextOf(conn.client), packet.fileName);
    CLIENT_LINE(conn.client, "RRQ for file '%s' with mode '%c'\n", packet.fileName, packet.mode);
    std::int64_t fileSize = 0;
    conn.file = openRequestedFile(conn, packet.fileName, fileSize);
    if (conn.file == noFile) {
        endWithError(conn, Failure::NotOpened, now);
        return;
    }
    conn.fileSize = static_cast<std::uint64_t>(fileSize);
    conn.underWay = true;
    const Grants grants = grantOptions(packet, fileSize);
    if (grantsAny(grants)) {
        sendOack(conn, grants, now);
        return;
    }
    openWindow(conn);
    sendWindowFrom(conn, 1, now);
}

void handleOackAck(Connection& conn, const DecodedPacket& packet, std::uint32_t now) {
    if (!takeAck(conn, packet)) {
        return;
    }
    if (packet.ackBlock != 0) {
        ignorePacket(conn, packet);
        return;
    }
    noteProgress(conn, now);
    sendWindowFrom(conn, 1, now);
}

void handleDataAck(Connection& conn, const DecodedPacket& packet, std::uint32_t now) {
    if (!takeAck(conn, packet)) {
        return;
    }
    const Window& window = conn.window;
    // Counted from the block before the window, whose ACK drew it; block numbers wrap, so
    // files of any size can be served.
    const auto offset =
        static_cast<std::uint16_t>(packet.ackBlock - static_cast<std::uint16_t>(window.first - 1));
    if (offset == 0 || offset > window.end - window.first) {
        VERBOSE_LINE(conn.client, "Ignoring ackBlockNum=%u because last blockNum=%u\n",
                     unsigned{packet.ackBlock}, unsigned{conn.blockNum});
        return;
    }
    noteProgress(conn, now);
    const std::uint64_t acknowledged = window.first - 1 + offset;
    noteAcknowledged(conn, acknowledged);
    if (acknowledged == window.lastBlock) {
        VERBOSE_LINE(conn.client, "Transfer is finished\n");
        summarizeEnd(conn, TransferEnd::Finished, now);
        resetConnection(conn);
        return;
    }
    sendWindowFrom(conn, acknowledged + 1, now);
}

void sendError(Connection& conn, ErrorCode code, const char* text, std::uint32_t now) {
    const auto number = static_cast<std::uint16_t>(code);
    VERBOSE_LINE(conn.client, ">> : Error: (%u) %s\n", unsigned{number}, text);
    PacketSlot& error = claimReplySlot(conn);
    writeBigEndian16(error.data, static_cast<std::uint16_t>(Opcode::Error));
    writeBigEndian16(error.data + 2, number);
    const std::size_t textLength = std::strlen(text);
    std::memcpy(error.data + headerLength, text, textLength + 1);
    error.length = static_cast<std::uint32_t>(textLength + headerLength + 1);
    transmitSlot(conn, error, false, now);
    closeServedFile(conn);
}

} // namespace sorvel
