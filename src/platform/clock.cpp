// The monotonic clock is used so that a change of the wall clock never fires or stalls a
// retransmission.
#include "platform/clock.h"

#include <ctime>

namespace sorvel {

namespace {

std::uint64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

const std::uint64_t processStartMs = monotonicMs();

} // namespace

std::uint32_t nowMs() {
    return static_cast<std::uint32_t>(monotonicMs() - processStartMs);
}

} // namespace sorvel
