// The transfer state machine: what each decoded packet means in the connection's state,
// and the three replies the server ever sends (DATA, OACK, ERROR). Each reply is built in a
// freshly claimed slot and sent once from here; resending is the receive loop's business.
#pragma once

#include "protocol/packet.h"
#include "state/connection.h"

#include <cstdint>

namespace sorvel {

// The entry point: hands the packet to the handler of the connection's state. `now` is the
// nowMs reading at which the packet is handled: the replies sent are timed with it.
void dispatchPacket(Connection& conn, DecodedPacket& packet, std::uint32_t now);

// Closed: a read request starts a transfer (OACK, DATA block 1, or ERROR); anything else is
// ignored, so a write request gets no reply. May overwrite the requested options.
void handleRequest(Connection& conn, DecodedPacket& packet, std::uint32_t now);

// OackSent: ACK 0 starts the data.
void handleOackAck(Connection& conn, const DecodedPacket& packet, std::uint32_t now);

// DataSent: the ACK of the block last sent moves the transfer on or ends it.
void handleDataAck(Connection& conn, const DecodedPacket& packet, std::uint32_t now);

void ignorePacket(const Connection& conn, const DecodedPacket& packet);

// Reads and sends DATA block blockNum; a block shorter than blockSize is the last.
void sendNextBlock(Connection& conn, std::uint32_t now);

// Sends an ERROR with the code and text and closes the served file. The caller resets.
void sendError(Connection& conn, ErrorCode code, const char* text, std::uint32_t now);

} // namespace sorvel
