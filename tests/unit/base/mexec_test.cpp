#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/mexec.h"

// Every test frees what it allocates, which leaves the one hunk with its
// bump pointer back at the start: the next allocation lands where the first did.
namespace {
char *first_block() {
    char *p = static_cast<char *>(mexec_alloc(1));
    mexec_free(p);
    return p;
}

ptrdiff_t distance(void *a, void *b) { return static_cast<char *>(b) - static_cast<char *>(a); }
} // namespace

TEST(ExecutableMemory, ZeroAndNull) {
    EXPECT_EQ(mexec_alloc(0), nullptr);
    mexec_free(nullptr);
    void *p = mexec_alloc(8);
    EXPECT_EQ(mexec_realloc(p, 0), nullptr);
    mexec_free(p);
}

TEST(ExecutableMemory, BlockSizesAreHeaderPlusRequestInGranules) {
    EXPECT_EQ(mexec::block_size_for(1), 32u);
    EXPECT_EQ(mexec::block_size_for(25), 64u);
    EXPECT_EQ(mexec::block_size_for(32 - mexec::block_header_size), 32u);
    void *a = mexec_alloc(1), *b = mexec_alloc(25), *c = mexec_alloc(1);
    EXPECT_EQ(distance(a, b), 32);
    EXPECT_EQ(distance(b, c), 64);
    mexec_free(b);
    mexec_free(a);
    mexec_free(c);
}

TEST(ExecutableMemory, CodeWrittenThereRuns) {
    // mov eax, 42; ret
    const unsigned char code[] = {0xb8, 42, 0, 0, 0, 0xc3};
    void *p = mexec_alloc(sizeof code);
    memcpy(p, code, sizeof code);
    int (*f)() = reinterpret_cast<int (*)()>(p);
    EXPECT_EQ(f(), 42);
    // Within reach of the executable's routines for 32-bit relative calls.
    intptr_t gap = reinterpret_cast<intptr_t>(p) - reinterpret_cast<intptr_t>(&mexec_alloc);
    EXPECT_LT(gap < 0 ? -gap : gap, intptr_t{1} << 31);
    mexec_free(p);
}

TEST(ExecutableMemory, FreeingInAnyOrderEmptiesTheHunk) {
    char *start = first_block();
    std::vector<size_t> orders[] = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {1, 3, 0, 4, 2}, {2, 0, 4, 1, 3}};
    for (auto &order : orders) {
        void *blocks[5];
        for (size_t i = 0; i < 5; i++) blocks[i] = mexec_alloc(10 + 40 * i);
        for (size_t i : order) mexec_free(blocks[i]);
        EXPECT_EQ(first_block(), start);
    }
}

TEST(ExecutableMemory, FreedBlocksAreReusedFirstFitAndSplit) {
    void *a = mexec_alloc(100), *b = mexec_alloc(1), *c = mexec_alloc(1);
    mexec_free(a); // 128 bytes free below b
    void *d = mexec_alloc(1);
    EXPECT_EQ(d, a); // first fit, split: 32 taken, 96 left
    void *e = mexec_alloc(60);
    EXPECT_EQ(distance(a, e), 32);
    for (void *p : {b, c, d, e}) mexec_free(p);
}

TEST(ExecutableMemory, AFreedBlockMergesWithFreeBlocksOnBothSides) {
    void *a = mexec_alloc(100), *b = mexec_alloc(200), *c = mexec_alloc(300), *fence = mexec_alloc(1);
    mexec_free(a);
    mexec_free(c);
    mexec_free(b); // a, b and c are now one free block below the fence
    size_t whole = mexec::block_size_for(100) + mexec::block_size_for(200) + mexec::block_size_for(300);
    void *d = mexec_alloc(whole - mexec::block_header_size);
    EXPECT_EQ(d, a);
    void *e = mexec_alloc(1);
    EXPECT_EQ(distance(fence, e), 32); // nothing was left below the fence
    for (void *p : {d, e, fence}) mexec_free(p);
}

TEST(ExecutableMemory, ReallocGrowsTheNewestBlockInPlace) {
    char *p = static_cast<char *>(mexec_alloc(10));
    memset(p, 7, 10);
    EXPECT_EQ(mexec_realloc(p, 20), p); // already large enough
    EXPECT_EQ(mexec_realloc(p, 1000), p);
    EXPECT_EQ(mexec_realloc(p, 40000), p);
    void *q = mexec_alloc(1);
    EXPECT_EQ(distance(p, q), ptrdiff_t(mexec::block_size_for(40000)));
    mexec_free(q);
    EXPECT_EQ(p[9], 7);
    mexec_free(p);
}

TEST(ExecutableMemory, ReallocMovesABlockThatCannotGrow) {
    char *p = static_cast<char *>(mexec_alloc(10));
    void *fence = mexec_alloc(1);
    memcpy(p, "generated", 10);
    char *q = static_cast<char *>(mexec_realloc(p, 500));
    EXPECT_NE(q, p);
    EXPECT_STREQ(q, "generated");
    EXPECT_EQ(mexec_alloc(1), p); // the old block went back to the free list
    mexec_free(p);
    mexec_free(fence);
    mexec_free(q);
}

TEST(ExecutableMemory, BlocksBeyondOneHunk) {
    // Larger than the first hunk: served by a further hunk, or the first grows.
    size_t big = 3 * mexec::hunk_granule;
    char *a = static_cast<char *>(mexec_alloc(big));
    ASSERT_NE(a, nullptr);
    memset(a, 1, big);
    char *b = static_cast<char *>(mexec_realloc(a, 2 * big));
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(std::all_of(b, b + big, [](char c) { return c == 1; }));
    memset(b, 2, 2 * big);
    mexec_free(b);
}

TEST(ExecutableMemory, ManyHunksStayWithinReach) {
    // Each block needs a hunk of its own; the hunks pack together near the
    // executable's code, so hundreds of them fit within reach of it.
    std::vector<void *> blocks;
    for (int i = 0; i < 200; i++) {
        void *p = mexec_alloc(mexec::hunk_granule);
        ASSERT_NE(p, nullptr);
        blocks.push_back(p);
        intptr_t gap = reinterpret_cast<intptr_t>(p) - reinterpret_cast<intptr_t>(&mexec_alloc);
        ASSERT_LT(gap < 0 ? -gap : gap, intptr_t{1} << 31) << "block " << i;
    }
    for (void *p : blocks) mexec_free(p);
}
