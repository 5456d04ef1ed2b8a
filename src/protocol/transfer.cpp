// The replies of a transfer: an OACK or an ERROR is built in a claimed slot of the record's
// ring, a window of DATA lies in its cells; each goes out once from here, through the one
// send of protocol/transmit.h. Every transfer ends in endTransfer, whatever ends it.
#include "protocol/transfer.h"

#include "protocol/options.h"
#include "protocol/served_file.h"
#include "protocol/transmit.h"
#include "protocol/window.h"
#include "state/console.h"

#include <cstdio>
#include <iterator>

namespace sorvel {

namespace {

constexpr std::size_t messageCapacity = 500;

const ServerConfig& settingsOf(const Connection& conn) {
    return *conn.context->settings;
}

// What an ACK is waited for gets: anything else is ignored with its trace line, an ACK has
// its own. True for an ACK.
bool takeAck(const Connection& conn, const DecodedPacket& packet) {
    if (packet.opcode != Opcode::Ack) {
        ignorePacket(conn, packet);
        return false;
    }
    VERBOSE_LINE(conn.client, "<< %15s :Ack block :%u\n", addressTextOf(conn.client),
                 unsigned{packet.ackBlock});
    return true;
}

// The ways a transfer ends with an ERROR to the client.
enum class Failure {
    NotOpened, // the name climbs out of the root, or the file does not open
    Refused,   // a rule of -map refuses the request
    // A failed read must not pass for the end of the file: the client would keep a cut
    // file as complete.
    CannotRead,
};

// An ERROR's message holds at most this much of the path: a client's buffer for a reply may be
// no larger than a block of 512 bytes and its header.
constexpr int messagePathShown = static_cast<int>(messageCapacity) - 32;

// The failure's line on the console, its ERROR to the client, and the end.
void endWithError(Connection& conn, Failure failure, std::uint32_t now) {
    char message[messageCapacity];
    ErrorCode code = ErrorCode::NotDefined;
    switch (failure) {
    case Failure::NotOpened:
        CLIENT_LINE(conn.client, "File '%s' is not opened\n", shownText(conn.filePath).text());
        std::snprintf(message, sizeof message, "File '%.*s' is not found", messagePathShown,
                      conn.filePath);
        code = ErrorCode::FileNotFound;
        break;
    case Failure::Refused:
        CLIENT_LINE(conn.client, "File '%s' is refused by the rules\n",
                    shownText(conn.filePath).text());
        std::snprintf(message, sizeof message, "Access violation");
        code = ErrorCode::AccessViolation;
        break;
    case Failure::CannotRead:
        CLIENT_LINE(conn.client, "    cannot read %s\n", shownText(conn.filePath).text());
        std::snprintf(message, sizeof message, "Cannot read %.*s", messagePathShown, conn.filePath);
        break;
    }
    sendError(conn, code, message, now);
    endTransfer(conn, TransferEnd::ReadError, now); // a file that did not open was no transfer
}

// The OACK of what was granted, in the table's order.
void sendOack(Connection& conn, const Grants& grants, std::uint32_t now) {
    PacketSlot& oack = claimReplySlot(conn);
    startOack(oack);
    for (std::size_t i = 0; i < optionCount; ++i) {
        if (grants.values[i] != notGranted) {
            appendOackOption(oack, optionRules[i].name, grants.values[i]);
        }
    }
    conn.state = ConnState::OackSent;
    transmitSlot(conn, oack, false, now);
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
    // What is left is the final ACK, which another worker's request need not wait for.
    if (window.end > window.lastBlock && conn.context->placeGivenBackAtLastBlock) {
        givePlaceBack(conn);
    }
    readAhead(conn);
}

// The summary's result for each TransferEnd, in the enumeration's order.
constexpr const char* resultNames[] = {
    "finished", "given-up",   "client-error", "taken-over",
    "dropped",  "read-error", "send-error",   "stopped",
};
static_assert(std::size(resultNames) == static_cast<std::size_t>(TransferEnd::Stopped) + 1);

// The "-summary" line: which client, which file, how it ended and what it cost, in key=value
// pairs that a journal can be searched by. It names its client, so it needs no prefix.
void printSummary(const Connection& conn, TransferEnd end, std::uint32_t now) {
    CONSOLE_LINE("Summary: client=%s file='%s' result=%s bytes=%llu blksize=%u windowsize=%u "
                 "ms=%u resent=%u\n",
                 peerText(conn.peer).text, shownText(conn.filePath, '\'').text(),
                 resultNames[static_cast<std::size_t>(end)],
                 static_cast<unsigned long long>(conn.acknowledgedBytes), conn.blockSize,
                 unsigned{conn.window.size}, now - conn.startedMs, conn.resentDatagrams);
}

void summarize(const Connection& conn, TransferEnd how, std::uint32_t now) {
    if (isUnderWay(conn) && settingsOf(conn).summary) {
        printSummary(conn, how, now);
    }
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
    const ServerConfig& settings = settingsOf(conn);
    conn.retransmitTimeoutMs = static_cast<std::uint32_t>(settings.retransmitTimeoutMs);
    VERBOSE_LINE(conn.client, "<< %15s: Read %s\n", addressTextOf(conn.client),
                 shownText(packet.fileName).text());
    CLIENT_LINE(conn.client, "RRQ for file '%s' with mode '%c'\n",
                shownText(packet.fileName).text(), packet.mode);
    std::int64_t fileSize = 0;
    const RequestedPath path = resolveRequestedPath(conn, packet.fileName);
    if (path == RequestedPath::Refused) {
        endWithError(conn, Failure::Refused, now);
        return;
    }
    conn.file = path == RequestedPath::Found ? openRegularFile(conn.filePath, fileSize) : noFile;
    if (conn.file == noFile) {
        endWithError(conn, Failure::NotOpened, now);
        return;
    }
    conn.fileSize = static_cast<std::uint64_t>(fileSize);
    // What is granted shapes the windows that follow.
    const Grants grants = grantOptions(packet, fileSize, settings);
    applyGrants(conn, grants);
    openWindow(conn);
    if (grantsAny(grants)) {
        sendOack(conn, grants, now);
        return;
    }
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
    noteProgress(conn, 0, now);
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
    const std::uint64_t acknowledged = window.first - 1 + offset;
    noteProgress(conn, acknowledged, now);
    if (acknowledged == window.lastBlock) {
        VERBOSE_LINE(conn.client, "Transfer is finished\n");
        endTransfer(conn, TransferEnd::Finished, now);
        return;
    }
    sendWindowFrom(conn, acknowledged + 1, now);
}

void sendError(Connection& conn, ErrorCode code, const char* text, std::uint32_t now) {
    VERBOSE_LINE(conn.client, ">> : Error: (%u) %s\n", static_cast<unsigned>(code),
                 shownText(text).text());
    PacketSlot& error = claimReplySlot(conn);
    encodeError(error, code, text);
    transmitSlot(conn, error, false, now);
}

void endTransfer(Connection& conn, TransferEnd how, std::uint32_t now) {
    summarize(conn, how, now);
    resetConnection(conn);
}

void endTransferKeepingDatagram(Connection& conn, TransferEnd how, std::uint32_t now) {
    summarize(conn, how, now);
    resetKeepingDatagram(conn);
}

} // namespace sorvel
