// How many transfers the whole server has under way, against -clients: one count that every
// worker shares, whichever worker the kernel's hash gives a client. It is taken when a
// transfer starts and given back when the transfer ends or, with several workers, as soon as
// its last block has gone out: a client's final ACK and its next request come from different
// ports and often reach different workers. Two atomic operations a transfer, none a datagram.
#pragma once

#include <atomic>
#include <cstdint>

namespace sorvel {

struct ClientLimit {
    std::atomic<std::uint32_t> underWay;
    std::uint32_t most;
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Takes a place for a transfer; false when `most` are under way.
[[nodiscard]] inline bool takeClientPlace(ClientLimit& limit) {
    if (limit.underWay.fetch_add(1, std::memory_order_relaxed) < limit.most) {
        return true;
    }
    limit.underWay.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

inline void giveClientPlaceBack(ClientLimit& limit) {
    limit.underWay.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace sorvel
