// What one worker matches requested names with: PCRE2's match data, match context and JIT
// stack, all drawn at start-up from one reservation of the worker's own, which PCRE2's memory
// functions point at, so a match never reaches the system allocator.
#pragma once

#include <cstddef>
#include <cstdint>

// PCRE2's own records, named here so that only the files that match include pcre2.h.
struct pcre2_real_general_context_8;
struct pcre2_real_match_context_8;
struct pcre2_real_match_data_8;
struct pcre2_real_jit_stack_8;

namespace sorvel {

// A match that has taken this many steps of PCRE2's (backtracks, roughly) gives up, and so
// does the request: a sensible rule on a name of at most 259 bytes takes a few hundred, and
// a rule that backtracks without end on a hostile name costs about a millisecond this way.
constexpr std::uint32_t matchLimit = 100000;
// The interpreter (where the JIT is missing) keeps its backtracking frames on a heap of at
// most this many KiB; a match that needs more gives up, as above.
constexpr std::uint32_t matchHeapLimitKiB = 128;
// The interpreter's frames: a match that needs more than the match data holds gives its
// vector back and draws a larger one (20 KiB, or ten frames of the regex, at least), which
// then starts at the front of the arena again; one that outgrows it on the way draws a
// vector twice as large, up to the limit, before the old one goes back. So a chain of them
// holds less than three times the limit, and the records themselves a few hundred bytes.
constexpr std::size_t matchArenaBytes = std::size_t{4} * matchHeapLimitKiB * 1024;
// The JIT's own stack, mapped once when it is created.
constexpr std::size_t jitStackStartBytes = std::size_t{32} * 1024;
constexpr std::size_t jitStackMaxBytes = std::size_t{256} * 1024;
// Pairs of offsets a match reports: the whole match and the nine groups a replacement can
// name. A regular expression with more groups still matches; the others are not reported.
constexpr std::uint32_t matchOffsetPairs = 10;

// The reservation, with its header at the front, so that its address, which PCRE2 keeps,
// stays put however the MatchSpace that holds it is copied. Blocks come from the front in
// turn. The records drawn at start-up stay for good; past them, a block given back is taken
// again when it was the last one drawn, and all of them when only the records are left. The
// counts are what a test reads of it.
struct alignas(16) MatchArena {
    std::size_t capacity;     // bytes for blocks, after this header
    std::size_t used;         // bytes handed out from the front, block headers included
    std::size_t peakUsed;     // the most `used` has been
    std::size_t liveBlocks;   // drawn and not yet given back
    std::size_t recordsUsed;  // what the records took at start-up
    std::size_t recordBlocks; // and how many blocks they are
    std::size_t draws;        // blocks PCRE2 has been given
    std::size_t refusals;     // blocks it asked for that did not fit: its match failed
};

struct MatchSpace {
    MatchArena* arena;
    pcre2_real_general_context_8* general; // PCRE2's memory functions: the arena's
    pcre2_real_match_context_8* context;   // the limits above, and the JIT stack
    pcre2_real_match_data_8* matchData;
    pcre2_real_jit_stack_8* jitStack; // nullptr where PCRE2 has no JIT
};

// Reserves a worker's match space at start-up; false when the memory is not there.
[[nodiscard]] bool reserveMatchSpace(MatchSpace& space);

// Gives everything back, the arena last.
void releaseMatchSpace(MatchSpace& space);

} // namespace sorvel
