// The one line "-summary" prints at the end of every transfer, however it ends, in key=value
// pairs that a journal can be searched by: which client, which file, how it ended, and what
// it cost. A request that never became a transfer has its own line already, and none of this.
#pragma once

#include "state/connection.h"

#include <cstdint>

namespace sorvel {

// How a transfer ended, as the line's result names it.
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

// Prints the transfer's line, when "-summary" asks for it and a transfer is under way, and
// notes that none is any more; the caller then ends it. `now` is the nowMs reading of its end.
void summarizeEnd(Connection& conn, TransferEnd end, std::uint32_t now);

// The transfer's file bytes its client acknowledged, once it acknowledged `block`.
void noteAcknowledged(Connection& conn, std::uint64_t block);

} // namespace sorvel
