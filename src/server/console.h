// Console lines. Every line is one formatted print on standard output; the trace lines go
// through verboseLine so that "-v" alone decides whether they appear.
#pragma once

namespace sorvel {

__attribute__((format(printf, 1, 2))) void verboseLine(const char* format, ...);

} // namespace sorvel
