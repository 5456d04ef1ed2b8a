/*
 * Keeps the acknowledged byte count while a transfer runs and prints it with the connection's
 * other counters when the transfer ends; underWay, set once the requested file is open, limits
 * that to one line per transfer.
 */
#include "protocol/summary.h"

#include "state/config.h"
#include "state/console.h"

namespace sorvel {

namespace {

const char* resultName(TransferEnd end) {
    switch (end) {
    case TransferEnd::Finished:
        return "finished";
    case TransferEnd::GivenUp:
        return "given-up";
    case TransferEnd::ClientError:
        return "client-error";
    case TransferEnd::TakenOver:
        return "taken-over";
    case TransferEnd::Dropped:
        return "dropped";
    case TransferEnd::ReadError:
        return "read-error";
    case TransferEnd::SendError:
        return "send-error";
    case TransferEnd::Stopped:
        return "stopped";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

} // namespace

void summarizeEnd(Connection& conn, TransferEnd end, std::uint32_t now) {
    if (!conn.underWay) {
        return;
    }
    // Cleared before the option is checked, so the flag is right even when nothing is printed.
    conn.underWay = false;
    if (!serverConfig.summary) {
        return;
    }
    char client[addressWithPortCapacity];
    formatAddressWithPort(conn.peer, client, sizeof client);
    // It names its client, so it needs no prefix.
    CONSOLE_LINE("Summary: client=%s file='%s' result=%s bytes=%llu blksize=%u windowsize=%u "
                 "ms=%u resent=%u\n",
                 client, conn.filePath, resultName(end),
                 static_cast<unsigned long long>(conn.acknowledgedBytes), conn.blockSize,
                 unsigned{conn.window.size}, now - conn.startedMs, conn.resentDatagrams);
}

void noteAcknowledged(Connection& conn, std::uint64_t block) {
    // The last block is usually short, so multiplying would overshoot: with 1000 bytes in blocks
    // of 512, block 1 gives 512 and block 2 gives 1000, not 1024.
    conn.acknowledgedBytes =
        block >= conn.window.lastBlock ? conn.fileSize : block * std::uint64_t{conn.blockSize};
}

} // namespace sorvel
