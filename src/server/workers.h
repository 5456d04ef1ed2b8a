// Workers: threads that each serve a table of transfers of their own on a socket of their own,
// bound to the same address and port; nothing of theirs is shared on a datagram's way. One
// worker is the process's own thread, as the server always was.
#pragma once

#include "server/serve.h"
#include "state/transfer_table.h"

#include <cstdint>

namespace sorvel {

// Runs one worker on each of the `count` tables until every one has returned, and gives why
// the server ends: a failure of any worker (which stopped the others) over a stop.
[[nodiscard]] ServeEnd runWorkers(TransferTable* tables, std::uint32_t count);

} // namespace sorvel
