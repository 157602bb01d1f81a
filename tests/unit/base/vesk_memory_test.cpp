/*
 * Exercises the low-level memory helpers: allocation that raises instead of returning null, the
 * keyed hash, comparison and search over characters of one, two or four bytes, and in-place moves
 * of array elements. Raising calls run inside EXPECT_EXIT, which executes them in a child process
 * and checks its exit status and error output, so the test process survives. The tests build their
 * own data and share no state, so they can run in any order. Expected values are either fixed
 * numbers or the result of a second call that must agree.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>

#include "base/vesk_memory.h"

// Raising paths end the process while no recovery point exists.
using ::testing::ExitedWithCode;

TEST(CheckedAllocationDeathTest, ZeroSizesRaise) {
    EXPECT_EXIT(debug_xalloc(0), ExitedWithCode(99),
                "No error recovery context!\nAllocating zero bytes.\n");
    // A zero in either factor raises, so both positions are tried. The pattern may match anywhere
    // in the error output, which is why the leading recovery line can be left out here.
    EXPECT_EXIT(debug_xcalloc(0, 8), ExitedWithCode(99), "Allocating zero bytes.\n");
    EXPECT_EXIT(debug_xcalloc(8, 0), ExitedWithCode(99), "Allocating zero bytes.\n");
}

TEST(CheckedAllocationDeathTest, ExhaustedHeapRaises) {
    EXPECT_EXIT(debug_xalloc(SIZE_MAX / 2), ExitedWithCode(99), "Out of memory - failed to allocate");
    // The product is SIZE_MAX - 3, which still fits in size_t. The failure therefore comes from
    // the size of the request and not from a multiplication that wraps.
    EXPECT_EXIT(debug_xcalloc(SIZE_MAX / 4, 4), ExitedWithCode(99),
                "Out of memory - failed to allocate");
}

TEST(CheckedAllocation, StrdupCopiesWithTerminator) {
    // Null is passed through as null and does not raise, unlike a zero size.
    EXPECT_EQ(debug_xstrdup(nullptr), nullptr);
    char *copy = debug_xstrdup("vesk");
    EXPECT_STREQ(copy, "vesk");
    debug_xfree(copy);
    void *p = debug_xcalloc(4, 4);
    EXPECT_EQ(memcmp(p, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    debug_xfree(p);
}

// The published SipHash-2-4 vectors: key 00 01 .. 0f, message 00 01 .. (n-1).
// Every length to 40 covers each tail size after zero to five whole words;
// each is also hashed from every alignment of its first byte.
TEST(MemoryHash, SipHashReferenceVectors) {
    struct {
        size_t length;
        uint64_t hash;
    } vectors[] = {
        {0, 0x726fdb47dd0e0e31},  {1, 0x74f839c593dc67fd},  {2, 0x0d6c8009d9a94f5a},
        {3, 0x85676696d7fb7e2d},  {4, 0xcf2794e0277187b7},  {5, 0x18765564cd99a68d},
        {6, 0xcbc9466e58fee3ce},  {7, 0xab0200f58b01d137},  {8, 0x93f5f5799a932462},
        {9, 0x9e0082df0ba9e4b0},  {10, 0x7a5dbbc594ddb9f3},  {11, 0xf4b32f46226bada7},
        {12, 0x751e8fbc860ee5fb},  {13, 0x14ea5627c0843d90},  {14, 0xf723ca908e7af2ee},
        {15, 0xa129ca6149be45e5},  {16, 0x3f2acc7f57c29bdb},  {17, 0x699ae9f52cbe4794},
        {18, 0x4bc1b3f0968dd39c},  {19, 0xbb6dc91da77961bd},  {20, 0xbed65cf21aa2ee98},
        {21, 0xd0f2cbb02e3b67c7},  {22, 0x93536795e3a33e88},  {23, 0xa80c038ccd5ccec8},
        {24, 0xb8ad50c6f649af94},  {25, 0xbce192de8a85b8ea},  {26, 0x17d835b85bbb15f3},
        {27, 0x2f2e6163076bcfad},  {28, 0xde4daaaca71dc9a5},  {29, 0xa6a2506687956571},
        {30, 0xad87a3535c49ef28},  {31, 0x32d892fad841c342},  {32, 0x7127512f72f27cce},
        {33, 0xa7f32346f95978e3},  {34, 0x12e0b01abb051238},  {35, 0x15e034d40fa197ae},
        {36, 0x314dffbe0815a3b4},  {37, 0x027990f029623981},  {38, 0xcadcd4e59ef40c4d},
        {39, 0x9abfd8766a33735c},  {40, 0x0e3ea96b5304a7d0},
    };
    // The longest shifted message ends at byte 7 + 40 = 47, well inside the 72 bytes.
    uint8_t key[16], message[64], shifted[72];
    std::iota(key, key + 16, 0);
    std::iota(message, message + 64, 0);
    for (auto v : vectors) {
        EXPECT_EQ(low_siphash24(message, v.length, key), v.hash) << "length " << v.length;
        for (size_t offset = 1; offset < 8; offset++) {
            // Refilled each round, because the previous copy leaves message bytes behind. With
            // nonzero filler around the message, a hash that mixed in a neighbouring byte would
            // miss the vector.
            memset(shifted, 0xa5, sizeof shifted);
            memcpy(shifted + offset, message, v.length);
            EXPECT_EQ(low_siphash24(shifted + offset, v.length, key), v.hash)
                << "length " << v.length << " at offset " << offset;
        }
    }
}

TEST(MemoryHash, KeyIsZeroExtendedIntoBothHalves) {
    const char *text = "shared string";
    uint32_t key = 0x9e3779b9;
    // The four key bytes are stored lowest first, padded with four zeros, then repeated:
    // 0x9e3779b9 becomes b9 79 37 9e 00 00 00 00 twice. The 32-bit hash is the low half of the
    // 64-bit result, and the limit of 100 leaves all 13 characters hashed.
    uint8_t full[16] = {0xb9, 0x79, 0x37, 0x9e, 0, 0, 0, 0, 0xb9, 0x79, 0x37, 0x9e, 0, 0, 0, 0};
    EXPECT_EQ(low_hashmem(text, strlen(text), 100, key), uint32_t(low_siphash24(text, strlen(text), full)));
    uint8_t zero[16] = {};
    EXPECT_EQ(hashmem("", 0, 100), uint32_t(low_siphash24("", 0, zero)));
}

TEST(MemoryHash, LimitBoundsTheHashedPrefix) {
    const char *longer = "0123456789abcdef";
    EXPECT_NE(hashmem(longer, 16, 8), hashmem(longer, 16, 100));
    // A limit of 8 must give the same hash as an 8-byte input, so neither the cut-off tail nor the
    // original length may enter the result.
    EXPECT_EQ(hashmem(longer, 16, 8), hashmem(longer, 8, 100));
    EXPECT_EQ(hashmem(longer, 8, 8), hashmem(longer, 8, 100));
}

TEST(CharacterRuns, CompareAcrossWidths) {
    uint8_t narrow[] = {'a', 'b', 0xff};
    uint16_t wide[] = {'a', 'b', 0xff};
    uint32_t widest[] = {'a', 'b', 0x10000};
    // The second member is the base-2 logarithm of the character width: 0, 1 and 2 stand for 1, 2
    // and 4 bytes.
    CHARSPAN n{narrow, 0}, w{wide, 1}, x{widest, 2};
    EXPECT_EQ(charspan_memcmp(n, w, 3), 0);
    EXPECT_EQ(charspan_memcmp(w, x, 2), 0);
    EXPECT_EQ(charspan_memcmp(n, x, 3), -1); // unsigned: 0xff < 0x10000
    EXPECT_EQ(charspan_memcmp(x, w, 3), 1);
    uint8_t high[] = {0x80};
    uint8_t low[] = {0x7f};
    // As signed chars these would be -128 and 127 and the order would flip.
    EXPECT_EQ(charspan_memcmp(CHARSPAN{high, 0}, CHARSPAN{low, 0}, 1), 1);
    EXPECT_EQ(charspan_memcmp(n, w, 0), 0);
}

TEST(CharacterRuns, LengthAndSearchInEveryWidth) {
    uint16_t wide[] = {1, 2, 0x100, 0};
    uint32_t widest[] = {1, 0x10000, 3, 0};
    EXPECT_EQ(charspan_strlen("abc", 0), 3u);
    EXPECT_EQ(charspan_strlen(wide, 1), 3u);
    EXPECT_EQ(charspan_strlen(widest, 2), 3u);
    EXPECT_EQ(memchr_16bit(wide, 0x100, 3), wide + 2);
    // The count is in characters, not bytes: the match sits at index 2, just outside the first
    // two.
    EXPECT_EQ(memchr_16bit(wide, 0x100, 2), nullptr);
    EXPECT_EQ(memchr_32bit(widest, 0x10000, 3), widest + 1);
    EXPECT_EQ(memchr_32bit(widest, 7, 4), nullptr);
}

TEST(ElementMoves, MemswapExchangesMoreThanItsBuffer) {
    std::string a(3000, 'a'), b(3000, 'b');
    // A marker in the last byte shows that the final partial chunk is exchanged too.
    a[2999] = 'x';
    memswap(3000, a.data(), b.data());
    EXPECT_EQ(a, std::string(3000, 'b'));
    EXPECT_EQ(b.substr(0, 2999), std::string(2999, 'a'));
    EXPECT_EQ(b[2999], 'x');
}

// Both the unit paths (sizes 1 to 16, aligned) and the element-wise path.
TEST(ElementMoves, ReverseAndReorderEverySize) {
    for (size_t size : {1, 2, 3, 4, 8, 12, 16}) {
        alignas(16) uint8_t data[3 * 16];
        for (size_t i = 0; i < 3 * size; i++) data[i] = uint8_t(i / size + 1); // x=1, y=2, z=3
        reverse(data, 3, size);
        for (size_t i = 0; i < 3 * size; i++) EXPECT_EQ(data[i], 3 - i / size) << "size " << size;

        for (size_t i = 0; i < 3 * size; i++) data[i] = uint8_t(i / size + 1);
        // Each entry names the source index for its position, so 1, 2, 3 becomes 3, 1, 2. Reading
        // the entries as destinations would give 2, 3, 1 instead.
        const INT_TYPE order[] = {2, 0, 1};
        reorder(data, 3, size, order);
        const uint8_t expected[] = {3, 1, 2};
        for (size_t i = 0; i < 3 * size; i++) EXPECT_EQ(data[i], expected[i / size]) << "size " << size;
    }
}

TEST(ElementMoves, UnalignedDataTakesTheElementPath) {
    alignas(8) uint8_t buffer[1 + 3 * 8];
    uint8_t *data = buffer + 1;
    for (size_t i = 0; i < 24; i++) data[i] = uint8_t(i / 8);
    reverse(data, 3, 8);
    EXPECT_EQ(data[0], 2);
    EXPECT_EQ(data[23], 0);
    // Index 1 appears twice, so the order need not be a permutation. Position 0 receives 1 while
    // position 2 still needs the old 2, so sources must outlive the overwriting.
    const INT_TYPE order[] = {1, 1, 0};
    reorder(data, 3, 8, order); // currently 2, 1, 0
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[8], 1);
    EXPECT_EQ(data[16], 2);
}
