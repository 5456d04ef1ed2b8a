// The transfer state machine: what each decoded packet means in the connection's state, and
// the three replies the server ever sends (DATA, OACK, ERROR). Each reply is built and sent
// once from here; sending it again is the session's business (protocol/session.h).
#pragma once

#include "protocol/packet.h"
#include "state/connection.h"

#include <cstdint>

namespace sorvel {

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

// Sends an ERROR with the code and text and closes the served file. The caller resets.
void sendError(Connection& conn, ErrorCode code, const char* text, std::uint32_t now);

} // namespace sorvel
