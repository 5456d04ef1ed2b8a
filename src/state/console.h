// Console lines. Every line is one formatted print on standard output; the trace lines go
// through VERBOSE_LINE so that "-v" alone decides whether they appear.
#pragma once

#include "state/config.h"

#include <cstdio>

// A trace line, printed only with "-v". A macro, so that its arguments (an address turned
// into dotted-decimal text, say) cost nothing on the per-datagram path while the trace is off.
#define VERBOSE_LINE(...)                                                                          \
    do {                                                                                           \
        if (::sorvel::serverConfig.verbose) {                                                      \
            std::printf(__VA_ARGS__);                                                              \
        }                                                                                          \
    } while (false)
