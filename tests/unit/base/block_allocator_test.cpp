/*
 * Checks block_allocator by comparing block addresses, page counts and byte counts with values
 * worked out by hand. take fills an allocator with blocks, and walk gathers the runs that ba_walk
 * reports. The tests rely on pages doubling in block count from the first page on, and on a fresh
 * page handing out its blocks in address order. The failure cases run in child processes, because
 * they end the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/block_allocator.h"

using ::testing::ExitedWithCode;

namespace {
constexpr size_t page_header = sizeof(ba_page);

// Blocks come back in allocation order, so with pages of 4 and 8 blocks, indexes 0 to 3 lie in the
// first page and 4 to 11 in the second.
std::vector<void *> take(block_allocator &a, size_t n) {
    std::vector<void *> blocks(n);
    for (auto &b : blocks) b = ba_alloc(&a);
    return blocks;
}

struct run {
    char *start, *end;
};

std::vector<run> walk(block_allocator &a) {
    std::vector<run> runs;
    // A lambda without captures converts to the plain function pointer ba_walk takes, so the
    // vector travels through the data argument.
    ba_walk(&a, [](ba_range *r, void *data) { static_cast<std::vector<run> *>(data)->push_back({r->start, r->end}); },
            &runs);
    return runs;
}
} // namespace

TEST(BlockAllocator, LayoutIsCompleted) {
    block_allocator a;
    // Two bytes grow to pointer size and 3 blocks round up to 4; the offset is that of the last
    // block, 3 * 8 = 24 with 8-byte pointers.
    ba_init(&a, 2, 3);
    EXPECT_EQ(a.l.block_size, sizeof(void *)); // a free block holds a pointer
    EXPECT_EQ(a.l.blocks, 4u);
    EXPECT_EQ(a.l.offset, 3 * sizeof(void *));
    ba_init(&a, 24, 0);
    EXPECT_EQ(a.l.blocks, 1u);
    EXPECT_EQ(a.l.offset, 0u);

    // BA_INIT leaves the layout unfinished and the first ba_alloc completes it: 5 blocks round up
    // to 8, and the last one starts at 40 * 7 = 280.
    block_allocator lazy = BA_INIT(40, 5);
    EXPECT_EQ(lazy.l.offset, 0u);
    void *p = ba_alloc(&lazy);
    EXPECT_EQ(lazy.l.blocks, 8u);
    EXPECT_EQ(lazy.l.offset, 40u * 7);
    ba_free(&lazy, p);
    EXPECT_EQ(lazy.size, 0);
}

TEST(BlockAllocator, PagesDoubleAndBlocksAreDistinct) {
    block_allocator a = BA_INIT(16, 4);
    // 29 blocks fill pages of 4, 8 and 16 and take one from a page of 32, which is why the byte
    // count below has 60 blocks of 16 bytes and four headers.
    auto blocks = take(a, 4 + 8 + 16 + 1);
    EXPECT_EQ(a.size, 4);
    EXPECT_EQ(ba_count(&a), blocks.size());
    std::set<void *> distinct(blocks.begin(), blocks.end());
    EXPECT_EQ(distinct.size(), blocks.size());
    // Writing over whole blocks could damage the page bookkeeping if a block overlapped it, and
    // the counts below would then be off.
    for (size_t i = 0; i < blocks.size(); i++) memset(blocks[i], int(i), 16);
    size_t num, bytes;
    ba_count_all(&a, &num, &bytes);
    EXPECT_EQ(num, blocks.size());
    EXPECT_EQ(bytes, sizeof(block_allocator) + (4 + 8 + 16 + 32) * 16 + 4 * page_header);
    ba_destroy(&a);
    EXPECT_EQ(ba_count(&a), 0u);
    ba_count_all(&a, &num, &bytes);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(bytes, sizeof(block_allocator));
}

TEST(BlockAllocator, SingleBlockPages) {
    // The first page holds exactly one block, whose free word is the "rest is free" mark.
    block_allocator a = BA_INIT(32, 1);
    void *x = ba_alloc(&a), *y = ba_alloc(&a), *z = ba_alloc(&a);
    EXPECT_EQ(a.size, 2);
    EXPECT_EQ(ba_count(&a), 3u);
    EXPECT_TRUE(x != y && y != z && x != z);
    ba_free(&a, x);
    EXPECT_EQ(ba_alloc(&a), x);
    for (void *p : {x, y, z}) ba_free(&a, p);
    EXPECT_EQ(a.size, 0);
}

TEST(BlockAllocator, EmptyPagesAtTheEndAreReleasedInnerOnesKept) {
    block_allocator a = BA_INIT(16, 2);
    auto first = take(a, 2), second = take(a, 4), third = take(a, 8);
    ASSERT_EQ(a.size, 3);
    for (void *p : second) ba_free(&a, p);
    EXPECT_EQ(a.size, 3); // an inner page empties and stays, fresh
    for (void *p : third) ba_free(&a, p);
    EXPECT_EQ(a.size, 1); // the last page and the empty one before it go
    EXPECT_EQ(a.alloc, 0);
    EXPECT_EQ(a.last_free, 0);
    auto again = take(a, 4); // a new second page
    EXPECT_EQ(a.size, 2);
    for (void *p : again) ba_free(&a, p);
    for (void *p : first) ba_free(&a, p);
    EXPECT_EQ(a.size, 0);
}

TEST(BlockAllocator, FreedBlocksAreReused) {
    block_allocator a = BA_INIT(64, 8);
    auto blocks = take(a, 8);
    ba_free(&a, blocks[3]);
    ba_free(&a, blocks[5]);
    EXPECT_EQ(ba_alloc(&a), blocks[5]);
    EXPECT_EQ(ba_alloc(&a), blocks[3]);
    EXPECT_EQ(a.size, 1);
    ba_destroy(&a);
}

namespace {
void fill_every_page() {
    // Pages of 2^i blocks: 2^24 - 1 blocks fill all 24.
    block_allocator a = BA_INIT(8, 1);
    for (size_t i = 0; i < (size_t{1} << 24) - 1; i++) ba_alloc(&a);
    if (a.size != 24 || ba_count(&a) != (size_t{1} << 24) - 1) exit(1);
    ba_alloc(&a);
}

void overflow_page_size() {
    // Two such blocks already take SIZE_MAX - 1 bytes, which leaves no room for the page header.
    block_allocator a = BA_INIT(SIZE_MAX / 2, 2);
    ba_alloc(&a);
}

void free_foreign_pointer() {
    block_allocator a = BA_INIT(16, 4);
    ba_alloc(&a);
    void *local[4];
    ba_free(&a, local);
}
} // namespace

TEST(BlockAllocatorDeathTest, FailuresRaiseOrAreFatal) {
    EXPECT_EXIT(fill_every_page(), ExitedWithCode(99), "Out of memory.\n");
    EXPECT_EXIT(overflow_page_size(), ExitedWithCode(99), "Overflow.\n");
    EXPECT_EXIT(free_foreign_pointer(), ExitedWithCode(250),
                "block_allocator.cpp:[0-9]+: Fatal error:\nptr 0x[0-9a-f]+ not in any page.\n");
}

TEST(BlockAllocator, WalkReportsRunsOfBlocksInUse) {
    block_allocator a = BA_INIT(16, 4);
    EXPECT_TRUE(walk(a).empty());

    auto blocks = take(a, 4 + 8); // two full pages: one run each
    auto runs = walk(a);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].start, blocks[0]);
    EXPECT_EQ(runs[0].end - runs[0].start, 4 * 16);
    EXPECT_EQ(runs[1].end - runs[1].start, 8 * 16);

    // Holes split runs; a free tail of the page ends the last run.
    char *second = static_cast<char *>(blocks[4]);
    // Blocks 4, 7 and 8 stay in use, giving one run of block 4 alone and one of 7 with 8. Freeing
    // 11 before 10 leaves the free list out of address order, so that there is something to sort.
    for (size_t i : {5, 6, 9, 11, 10}) ba_free(&a, blocks[i]);
    runs = walk(a);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[1].start, second);
    EXPECT_EQ(runs[1].end, second + 16);
    EXPECT_EQ(runs[2].start, second + 3 * 16);
    EXPECT_EQ(runs[2].end, second + 5 * 16);

    // After sorting, allocation takes the holes in address order, then the tail.
    EXPECT_EQ(ba_alloc(&a), blocks[5]);
    EXPECT_EQ(ba_alloc(&a), blocks[6]);
    EXPECT_EQ(ba_alloc(&a), blocks[9]);
    EXPECT_EQ(ba_alloc(&a), blocks[10]);
    EXPECT_EQ(ba_alloc(&a), blocks[11]);
    ba_destroy(&a);
}

TEST(BlockAllocator, WalkCallbackMayFreeItsRun) {
    block_allocator a = BA_INIT(16, 4);
    auto blocks = take(a, 4 + 8 + 3);
    ba_free(&a, blocks[1]);
    ba_walk(&a,
            [](ba_range *r, void *data) {
                // The layout in the range gives the step between blocks. The loop may go on after
                // freeing b, because pages are kept until the walk ends.
                for (char *b = r->start; b < r->end; b += r->layout.block_size)
                    ba_free(static_cast<block_allocator *>(data), b);
            },
            &a);
    EXPECT_EQ(ba_count(&a), 0u);
    EXPECT_EQ(a.size, 0); // the trailing empty pages were released after the walk
}

TEST(BlockAllocator, WalkGoesOnFromAMovedEnd) {
    block_allocator a = BA_INIT(16, 8);
    auto blocks = take(a, 8);
    ba_free(&a, blocks[2]);
    ba_free(&a, blocks[6]);
    // The callback claims everything up to block 4: the walk resumes there.
    struct seen {
        std::vector<run> runs;
        char *skip_to;
    } s{{}, static_cast<char *>(blocks[4])};
    ba_walk(&a,
            [](ba_range *r, void *data) {
                auto *s = static_cast<seen *>(data);
                s->runs.push_back({r->start, r->end});
                // Blocks 2 and 6 are free, so the first run is 0 to 1. Moving its end to block 4
                // hides block 3, and the next runs reported are 4 to 5 and then 7.
                if (r->start < s->skip_to) r->end = s->skip_to;
            },
            &s);
    ASSERT_EQ(s.runs.size(), 3u);
    EXPECT_EQ(s.runs[1].start, blocks[4]);
    EXPECT_EQ(s.runs[1].end, blocks[6]);
    EXPECT_EQ(s.runs[2].start, blocks[7]);
    ba_destroy(&a);
}
