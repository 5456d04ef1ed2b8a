// The millisecond clock of the retransmission timer.
#pragma once

#include <cstdint>

namespace sorvel {

// Milliseconds of real time since the process started, as a 32-bit count that wraps. It
// keeps running while the process is blocked and while the system is suspended, so it
// measures silence on the wire, not CPU.
[[nodiscard]] std::uint32_t nowMs();

} // namespace sorvel
