// The chunk arena: chunk sizes double from the default, a larger request
// takes the next power of two, and the arena is released as a whole.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/chunk_arena.h"

namespace {
TEST(ChunkArena, ChunksDoubleOrTakeThePowerOfTwoAboveTheRequest) {
    struct {
        size_t default_size;
        std::vector<size_t> requests, sizes;
    } cases[] = {
        {64, {100, 10}, {128, 256}},
        {64, {10, 10, 10}, {64, 128, 256}},
        {64, {64, 1000, 1024}, {64, 1024, 2048}},
        {16, {16, 5000}, {16, 8192}},
    };
    for (auto &row : cases) {
        chunk_arena arena = {nullptr, row.default_size};
        std::vector<arena_chunk *> made;
        for (size_t i = 0; i < row.requests.size(); i++) {
            SCOPED_TRACE(i);
            arena_chunk *c = arena_new_chunk(&arena, row.requests[i]);
            EXPECT_EQ(c->size, row.sizes[i]);
            EXPECT_EQ(arena.first, c);
            EXPECT_EQ(c->next, made.empty() ? nullptr : made.back());
            EXPECT_EQ(c->start, reinterpret_cast<unsigned char *>(c + 1));
            EXPECT_EQ(c->position, c->start);
            memset(c->start, 0xab, c->size); // the data is all usable
            made.push_back(c);
        }
        arena_free(&arena);
        EXPECT_EQ(arena.first, nullptr);
    }
}

TEST(ChunkArena, ALoneChunkHasTheSizeAsked) {
    arena_chunk *c = arena_alloc_chunk(100);
    EXPECT_EQ(c->size, 100u);
    EXPECT_EQ(c->next, nullptr);
    EXPECT_EQ(c->position, c->start);
    memset(c->start, 0, 100);
    arena_free_chunk(c);
}
} // namespace
