/*
 * Checks fsort for correct order, for a limit on comparisons and for keeping records whole. The
 * comparison functions get no context argument, so they share globals: comparisons must be reset
 * before a counted sort, and record_size must match the records whenever compare_bytes is used.
 * Random records are checked against std::sort over copies. Harder cases use a comparison that
 * invents a bad input as it goes, one that answers at random, and records larger than the sorting
 * thread's stack.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/fsort.h"

namespace {
size_t comparisons;
size_t record_size;

// Orders records by their bytes.
int compare_bytes(const void *a, const void *b) {
    comparisons++;
    return memcmp(a, b, record_size);
}

int compare_ints(const void *a, const void *b) {
    comparisons++;
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Gives -1, 0 or 1; x - y could overflow for ints far apart.
    return (x > y) - (x < y);
}

std::vector<std::string> records_of(const char *data, size_t n, size_t size) {
    std::vector<std::string> r;
    for (size_t i = 0; i < n; i++) r.emplace_back(data + i * size, size);
    return r;
}
} // namespace

TEST(Fsort, FewRecordsCompareAtMostOnce) {
    int data[] = {2, 1};
    record_size = sizeof(int);
    for (ptrdiff_t n : {ptrdiff_t{-1}, ptrdiff_t{0}, ptrdiff_t{1}}) {
        comparisons = 0;
        fsort(data, n, sizeof(int), compare_ints);
        EXPECT_EQ(comparisons, 0u);
        EXPECT_EQ(data[0], 2);
    }
    comparisons = 0;
    fsort(data, 2, sizeof(int), compare_ints);
    EXPECT_EQ(comparisons, 1u);
    EXPECT_EQ(data[0], 1);
    EXPECT_EQ(data[1], 2);
}

// Every record size, at bases aligned and not aligned to it, so that both
// the whole-unit and the general forms run; keys repeat.
TEST(Fsort, SortsRecordsOfAnySizeAndAlignment) {
    std::mt19937 rng(7);
    for (size_t size : {1, 2, 3, 4, 5, 7, 8, 12, 16, 24, 100, 1500}) {
        for (size_t offset : {0, 1, 3, 8}) {
            const size_t n = size > 100 ? 300 : 2000;
            std::vector<uint64_t> storage((offset + n * size) / 8 + 2); // 8-aligned
            char *base = reinterpret_cast<char *>(storage.data()) + offset;
            // Bytes of 0 to 3 allow only 4 different one-byte records and 16 two-byte ones, so
            // 2000 records hold many equal keys.
            for (size_t i = 0; i < n * size; i++) base[i] = char(rng() % 4);
            auto expected = records_of(base, n, size);
            std::sort(expected.begin(), expected.end());
            record_size = size;
            fsort(base, ptrdiff_t(n), size, compare_bytes);
            EXPECT_EQ(records_of(base, n, size), expected)
                << "size " << size << ", offset " << offset;
        }
    }
}

// McIlroy's adversary: values are fixed only as the sort compares them, so
// that every pivot it picks turns out to be the smallest one still open.
namespace {
std::vector<int> adversary_value;
int adversary_gas, adversary_solid, adversary_candidate;

// Open elements share the value adversary_gas, which lies above the fixed ones. When two open ones
// meet, the candidate, or else y, gets the next number counting up from 0. At the start, comparing
// 0 with 1 fixes element 0 at value 0 and makes 1 the candidate, and the answer is 0 - n,
// negative. The records hold indexes into adversary_value, not the values themselves.
int compare_adversarially(const void *a, const void *b) {
    comparisons++;
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    if (adversary_value[size_t(x)] == adversary_gas && adversary_value[size_t(y)] == adversary_gas)
        adversary_value[size_t(x == adversary_candidate ? x : y)] = adversary_solid++;
    if (adversary_value[size_t(x)] == adversary_gas)
        adversary_candidate = x;
    else if (adversary_value[size_t(y)] == adversary_gas)
        adversary_candidate = y;
    return adversary_value[size_t(x)] - adversary_value[size_t(y)];
}
} // namespace

TEST(Fsort, ComparisonsStayWithinTheDepthBudget) {
    const int n = 100000;
    // Partitions up to the depth budget, 2 * floor(log2 span), each comparing
    // every element about once, then heap sort.
    auto bound = [&](size_t span) {
        // For a span of 99999 the logarithm rounds down to 16, so partitions may take 35 * 100000
        // comparisons and heap sort about 3.32 million, 6.82 million in all.
        return size_t(n) * size_t(2 * std::floor(std::log2(double(span))) + 3) +
               size_t(2 * n * std::log2(n));
    };
    struct {
        const char *what;
        std::vector<int> data;
    } cases[] = {
        {"sorted", {}}, {"reversed", {}}, {"equal", std::vector<int>(n, 5)}, {"organ pipe", {}}};
    for (int i = 0; i < n; i++) {
        cases[0].data.push_back(i);
        cases[1].data.push_back(n - i);
        cases[3].data.push_back(i < n / 2 ? i : n - i);
    }
    for (auto &c : cases) {
        comparisons = 0;
        fsort(c.data.data(), n, sizeof(int), compare_ints);
        EXPECT_TRUE(std::is_sorted(c.data.begin(), c.data.end())) << c.what;
        EXPECT_LE(comparisons, bound(size_t(n - 1))) << c.what;
    }

    // The adversary over whole ints and over 12-byte records holding them.
    for (size_t size : {sizeof(int), size_t{12}}) {
        adversary_value.assign(size_t(n), n);
        adversary_gas = n;
        adversary_solid = 0;
        adversary_candidate = 0;
        std::vector<char> records(size_t(n) * size);
        for (int i = 0; i < n; i++) memcpy(&records[size_t(i) * size], &i, sizeof i);
        comparisons = 0;
        fsort(records.data(), n, size, compare_adversarially);
        // Here the span is in bytes: 99999 * 12 has a logarithm that rounds down to 20, which
        // raises the partition share to 43 * n.
        EXPECT_LE(comparisons, bound(size_t(n - 1) * size)) << "adversary, size " << size;
        for (int i = 1; i < n; i++) {
            int a, b;
            memcpy(&a, &records[size_t(i - 1) * size], sizeof a);
            memcpy(&b, &records[size_t(i) * size], sizeof b);
            // Two elements still open would have equal values and fail here, so this also proves
            // that the sort told neighbours apart by comparing.
            ASSERT_LT(adversary_value[size_t(a)], adversary_value[size_t(b)]) << i;
        }
    }
}

namespace {
std::mt19937 coin(3);
int compare_at_random(const void *, const void *) {
    return int(coin() % 3) - 1;
}
} // namespace

// A comparison that contradicts itself still ends the sort with the same
// records.
TEST(Fsort, InconsistentComparisonKeepsThePermutation) {
    for (size_t size : {sizeof(int), size_t{6}}) {
        std::vector<char> data(5000 * size);
        // The bytes repeat every 251, so records repeat too; both copies are sorted below, and a
        // lost or doubled record would still show.
        for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 131 % 251);
        auto before = records_of(data.data(), 5000, size);
        fsort(data.data(), 5000, size, compare_at_random);
        auto after = records_of(data.data(), 5000, size);
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, before) << size;
    }
}

// Records far larger than a thread's native stack are exchanged piecewise.
namespace {
// One record is 1048579 bytes, just over four times the 256 KiB stack given to the thread, and not
// a multiple of the int size.
constexpr size_t huge_record = (1 << 20) + 3;
constexpr int huge_count = 6;

int compare_first_byte(const void *a, const void *b) {
    return *static_cast<const unsigned char *>(a) - *static_cast<const unsigned char *>(b);
}

void *sort_huge_records(void *data) {
    fsort(data, huge_count, huge_record, compare_first_byte);
    return nullptr;
}
} // namespace

TEST(Fsort, HugeRecordsOnASmallStack) {
    std::vector<unsigned char> data(huge_record * huge_count);
    const unsigned char keys[huge_count] = {5, 3, 9, 1, 3, 0};
    for (int i = 0; i < huge_count; i++) {
        // The key fills the whole record, so the last byte shows whether its tail moved along with
        // the first byte.
        memset(&data[size_t(i) * huge_record], keys[i], huge_record);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, sort_huge_records, data.data()), 0);
    // data belongs to the other thread until the join.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    const unsigned char sorted[huge_count] = {0, 1, 3, 3, 5, 9};
    for (int i = 0; i < huge_count; i++) {
        const unsigned char *r = &data[size_t(i) * huge_record];
        EXPECT_EQ(r[0], sorted[i]);
        EXPECT_EQ(r[huge_record - 1], sorted[i]) << "record " << i << " moved whole";
    }
}
