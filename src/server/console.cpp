/*
 * Prints printf-style trace lines to standard output while serverConfig.verbose is set.
 */
#include "server/console.h"

#include "server/config.h"

#include <cstdarg>
#include <cstdio>

namespace sorvel {

void verboseLine(const char* format, ...) {
    // Skips the formatting only; the caller's arguments are evaluated either way.
    if (!serverConfig.verbose) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}

} // namespace sorvel
