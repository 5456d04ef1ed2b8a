// The boot-time clock: like the monotonic clock it never jumps with the wall clock, and unlike
// it it goes on counting while the system is suspended, so a reply pending across a suspend
// is resent as soon as the system wakes, not a whole timeout later.
#include "platform/clock.h"

#include <ctime>

namespace sorvel {

namespace {

std::uint64_t bootTimeMs() {
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

const std::uint64_t processStartMs = bootTimeMs();

} // namespace

std::uint32_t nowMs() {
    return static_cast<std::uint32_t>(bootTimeMs() - processStartMs);
}

} // namespace sorvel
