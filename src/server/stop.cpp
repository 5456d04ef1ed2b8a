// From a stop, whatever asked for it, to the flag the loops look at. The handler runs on
// whichever thread the signal reaches, so everything it touches is a lock-free atomic.
#include "server/stop.h"

#include <atomic>

namespace sorvel {

namespace {

std::atomic<bool> stopping{false};
Socket stoppedSockets[maxWorkers];
std::atomic<std::size_t> stoppedSocketCount{0};

static_assert(std::atomic<bool>::is_always_lock_free &&
                  std::atomic<std::size_t>::is_always_lock_free,
              "a signal handler may touch only lock-free atomics");

void stopEverySocket() {
    const std::size_t count = stoppedSocketCount.load();
    for (std::size_t i = 0; i < count; ++i) {
        stopReceiving(stoppedSockets[i]);
    }
}

} // namespace

void addStoppedSocket(Socket sock) {
    const std::size_t count = stoppedSocketCount.load();
    if (count < maxWorkers) {
        stoppedSockets[count] = sock;
        stoppedSocketCount.store(count + 1); // the socket is in place before it is counted
    }
}

void onInterrupt(int) {
    requestStop();
}

void requestStop() {
    stopping.store(true);
    stopEverySocket();
}

bool stopRequested() {
    return stopping.load();
}

} // namespace sorvel
