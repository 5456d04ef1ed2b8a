// A worker's match space. PCRE2 asks for memory twice on the way to a match: for its records,
// here at start-up, and for the interpreter's backtracking frames, on the first match that
// needs them, which the match data then keeps. Both come from the arena; the JIT matches on
// its own stack and asks for nothing.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/match_space.h"

#include <pcre2.h>

#include <cstdlib>
#include <cstring>

namespace sorvel {

namespace {

// Every block starts with its size, and every block and header keeps PCRE2's records
// aligned as malloc would.
constexpr std::size_t blockAlignment = 16;
constexpr std::size_t blockHeader = blockAlignment;

unsigned char* blocksOf(MatchArena* arena) {
    return reinterpret_cast<unsigned char*>(arena) + sizeof(MatchArena);
}

void* arenaDraw(PCRE2_SIZE size, void* data) {
    auto* arena = static_cast<MatchArena*>(data);
    const std::size_t room = arena->capacity - arena->used;
    const std::size_t need =
        (size + blockAlignment - 1) / blockAlignment * blockAlignment + blockHeader;
    if (size > room || need > room) {
        ++arena->refusals;
        return nullptr; // PCRE2 reports it as PCRE2_ERROR_NOMEMORY
    }
    unsigned char* block = blocksOf(arena) + arena->used;
    std::memcpy(block, &need, sizeof need);
    arena->used += need;
    arena->peakUsed = arena->used > arena->peakUsed ? arena->used : arena->peakUsed;
    ++arena->liveBlocks;
    ++arena->draws;
    return block + blockHeader;
}

void arenaGiveBack(void* memory, void* data) {
    if (memory == nullptr) {
        return; // PCRE2 gives back the frames it has not drawn yet
    }
    auto* arena = static_cast<MatchArena*>(data);
    unsigned char* block = static_cast<unsigned char*>(memory) - blockHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    --arena->liveBlocks;
    if (arena->liveBlocks <= arena->recordBlocks) {
        arena->used = arena->liveBlocks == 0 ? 0 : arena->recordsUsed;
    } else if (block + size == blocksOf(arena) + arena->used) {
        arena->used -= size;
    }
}

} // namespace

bool reserveMatchSpace(MatchSpace& space) {
    space = MatchSpace{};
    // calloc, as the transfer table is: the pages cost nothing until a match touches them.
    space.arena = static_cast<MatchArena*>(std::calloc(1, sizeof(MatchArena) + matchArenaBytes));
    if (space.arena == nullptr) {
        return false;
    }
    space.arena->capacity = matchArenaBytes;
    space.general = pcre2_general_context_create(arenaDraw, arenaGiveBack, space.arena);
    if (space.general != nullptr) {
        space.context = pcre2_match_context_create(space.general);
        space.matchData = pcre2_match_data_create(matchOffsetPairs, space.general);
        space.jitStack =
            pcre2_jit_stack_create(jitStackStartBytes, jitStackMaxBytes, space.general);
    }
    if (space.context == nullptr || space.matchData == nullptr) {
        releaseMatchSpace(space);
        return false;
    }
    pcre2_set_match_limit(space.context, matchLimit);
    pcre2_set_heap_limit(space.context, matchHeapLimitKiB);
    if (space.jitStack != nullptr) {
        pcre2_jit_stack_assign(space.context, nullptr, space.jitStack);
    }
    space.arena->recordsUsed = space.arena->used;
    space.arena->recordBlocks = space.arena->liveBlocks;
    return true;
}

void releaseMatchSpace(MatchSpace& space) {
    pcre2_jit_stack_free(space.jitStack);
    pcre2_match_data_free(space.matchData);
    pcre2_match_context_free(space.context);
    pcre2_general_context_free(space.general);
    std::free(space.arena);
    space = MatchSpace{};
}

} // namespace sorvel
