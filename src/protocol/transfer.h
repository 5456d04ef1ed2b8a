// The transfer state machine: what each decoded packet means in the connection's state, the
// three replies the server ever sends (DATA, OACK, ERROR), and the one end of every transfer.
// Each reply is built and sent once from here; sending it again is the session's business
// (protocol/session.h).
#pragma once

#include "protocol/packet.h"
#include "state/connection.h"

#include <cstdint>

namespace sorvel {

// How a transfer ended, as the "-summary" line's result names it.
enum class TransferEnd {
    Finished,    // "finished": the last block acknowledged
    GivenUp,     // "given-up": the transmit limit, by timeouts or repetitions
    ClientError, // "client-error": an ERROR from the client
    TakenOver,   // "taken-over": another request took its entry (one client at a time, or
                 // a new request of the same client)
    Dropped,     // "dropped": evicted for a newcomer
    ReadError,   // "read-error": ERROR 0 "Cannot read"
    SendError,   // "send-error": a failed send
    Stopped,     // "stopped": Ctrl-C or a failed receive ended the server while it ran
};

// The entry point: hands the packet to the handler of the connection's state. `now` is the
// nowMs reading at which the packet is handled: the replies sent are timed with it. A closed
// connection is handed read requests only.
void dispatchPacket(Connection& conn, const DecodedPacket& packet, std::uint32_t now);

// Closed: a read request starts a transfer (an OACK, the first window of DATA, or an ERROR).
void handleRequest(Connection& conn, const DecodedPacket& packet, std::uint32_t now);

// OackSent: ACK 0 starts the data.
void handleOackAck(Connection& conn, const DecodedPacket& packet, std::uint32_t now);

// DataSent: an ACK of a block of the window in flight moves the transfer on, from the block
// after it, or ends it after the file's last block.
void handleDataAck(Connection& conn, const DecodedPacket& packet, std::uint32_t now);

void ignorePacket(const Connection& conn, const DecodedPacket& packet);

// Sends an ERROR with the code and text. The caller ends the transfer, closing its file.
void sendError(Connection& conn, ErrorCode code, const char* text, std::uint32_t now);

// The one way a transfer ends, at `now`, however it ends: its "-summary" line, where a
// transfer was under way and the settings ask for it, then the entry closed, its file with it.
// An entry with no transfer is only closed.
void endTransfer(Connection& conn, TransferEnd how, std::uint32_t now);

// The same while the datagram that ended it lies in the receive slot, which keeps it: the
// datagram is then handled as one that arrived on a closed connection, and a reply to it
// answers it.
void endTransferKeepingDatagram(Connection& conn, TransferEnd how, std::uint32_t now);

} // namespace sorvel
