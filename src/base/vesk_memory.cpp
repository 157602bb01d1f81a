/*
 * Provides checked heap allocation, SipHash-2-4 over memory, comparison and scanning of character
 * runs one, two or four bytes wide, and swaps and permutations of fixed-size elements. The hash
 * folds whole 8-byte words into a four-word state, adds a last word holding the leftover bytes and
 * the length, and is reached through wrappers that choose the key and a length limit. reverse and
 * reorder ask with_unit for a typed loop that suits the element size and alignment, and move raw
 * bytes when none fits. Nothing here keeps state between calls.
 */
#include "base/vesk_memory.h"

#include <cstring>
#include <utility>

#include "base/fatal.h"
#include "base/heap.h"

namespace {
constexpr const char *out_of_memory = "Out of memory - failed to allocate %ld bytes.\n";
} // namespace

extern "C" {

void *debug_xalloc(size_t n) {
    // Zero is refused before the heap is asked, so a null from dlmalloc means failure. Vesk_error
    // does not return, so callers get a block or an error.
    if (!n) Vesk_error("Allocating zero bytes.\n");
    void *p = dlmalloc(n);
    if (!p) Vesk_error(out_of_memory, (long)n);
    return p;
}

void *debug_xcalloc(size_t count, size_t size) {
    if (!count || !size) Vesk_error("Allocating zero bytes.\n");
    void *p = dlcalloc(count, size);
    if (!p) {
        size_t total;
        // dlcalloc also fails when count * size overflows; the reported total is then pinned at
        // SIZE_MAX rather than a wrapped product.
        if (__builtin_mul_overflow(count, size, &total)) total = SIZE_MAX;
        Vesk_error(out_of_memory, (long)total);
    }
    return p;
}

char *debug_xstrdup(const char *text) {
    if (!text) return nullptr;
    // The count includes the terminator, so an empty text still takes one byte.
    size_t n = strlen(text) + 1;
    char *copy = static_cast<char *>(dlmalloc(n));
    if (!copy) Vesk_error(out_of_memory, (long)n);
    memcpy(copy, text, n);
    return copy;
}

void *debug_xmalloc(size_t n) { return dlmalloc(n); }
void *debug_xrealloc(void *p, size_t n) { return dlrealloc(p, n); }
void debug_xfree(void *p) { dlfree(p); }
}

// SipHash-2-4: two compression rounds per 8-byte word, four finalisation rounds.
namespace {
// b must lie in 1..63: with b = 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Words are read little-endian, which is this platform's byte order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

inline uint64_t read_le64(const uint8_t *p) {
    uint64_t v;
    // memcpy rather than a pointer cast, since p may have any alignment.
    memcpy(&v, p, sizeof v);
    return v;
}

struct sip_state {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }

    void absorb(uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

uint64_t siphash24(const void *data, size_t length, uint64_t k0, uint64_t k1) {
    const uint8_t *in = static_cast<const uint8_t *>(data);
    sip_state s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    // Rounds down to whole words: length 13 gives one word here and a tail of 5 bytes.
    const uint8_t *end = in + (length & ~size_t{7});
    for (; in != end; in += 8) s.absorb(read_le64(in));

    // The last word: the remaining bytes, read as at most three loads, and
    // the length in its top byte.
    size_t tail = length & 7, at = 0;
    uint64_t last = 0;
    if (tail & 4) {
        uint32_t w;
        memcpy(&w, in, 4);
        last = w;
        at = 4;
    }
    if (tail & 2) {
        uint16_t w;
        memcpy(&w, in + at, 2);
        last |= uint64_t(w) << (8 * at);
        at += 2;
    }
    // A tail of 7 fills bits 0 to 31, then 32 to 47, then 48 to 55, so the length byte never meets
    // data.
    if (tail & 1) last |= uint64_t(in[at]) << (8 * at);
    // Absorbed even for an empty input; only the low 8 bits of the length survive the shift, so
    // 256 contributes 0.
    s.absorb(last | uint64_t(length) << 56);

    s.v2 ^= 0xff;
    for (int i = 0; i < 4; i++) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
} // namespace

extern "C" {

uint64_t low_siphash24(const void *data, size_t length, const uint8_t key[16]) {
    return siphash24(data, length, read_le64(key), read_le64(key + 8));
}

uint32_t low_hashmem(const void *data, size_t length, size_t limit, uint32_t key) {
    // The clamped length is what gets hashed, so two inputs longer than limit with the same first
    // limit bytes hash alike.
    return uint32_t(siphash24(data, length < limit ? length : limit, key, key));
}

uint32_t hashmem(const void *data, size_t length, size_t limit) {
    return low_hashmem(data, length, limit, 0);
}

int charspan_memcmp(CHARSPAN a, CHARSPAN b, size_t n) {
    auto at = [](CHARSPAN s, size_t i) -> uint32_t {
        switch (s.shift) {
            case 0: return static_cast<const uint8_t *>(s.ptr)[i];
            case 1: return static_cast<const uint16_t *>(s.ptr)[i];
            default: return static_cast<const uint32_t *>(s.ptr)[i];
        }
    };
    // Byte order equals value order only for single bytes. Wider units are little-endian, so
    // memcmp would put 0x0100 (bytes 00 01) before 0x00ff (bytes ff 00); these go through the
    // loop.
    if (a.shift == 0 && b.shift == 0) {
        int r = memcmp(a.ptr, b.ptr, n);
        return (r > 0) - (r < 0);
    }
    for (size_t i = 0; i < n; i++) {
        uint32_t x = at(a, i), y = at(b, i);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

size_t charspan_strlen(const void *chars, int shift) {
    switch (shift) {
        case 0: return strlen(static_cast<const char *>(chars));
        case 1: {
            const uint16_t *p = static_cast<const uint16_t *>(chars), *s = p;
            while (*p) p++;
            return size_t(p - s);
        }
        default: {
            const uint32_t *p = static_cast<const uint32_t *>(chars), *s = p;
            while (*p) p++;
            return size_t(p - s);
        }
    }
}

const uint16_t *memchr_16bit(const uint16_t *p, uint16_t unit, size_t n) {
    for (const uint16_t *end = p + n; p != end; p++)
        if (*p == unit) return p;
    return nullptr;
}

const uint32_t *memchr_32bit(const uint32_t *p, uint32_t unit, size_t n) {
    for (const uint32_t *end = p + n; p != end; p++)
        if (*p == unit) return p;
    return nullptr;
}

void memswap(size_t n, void *a, void *b) {
    uint8_t buffer[1024];
    uint8_t *x = static_cast<uint8_t *>(a), *y = static_cast<uint8_t *>(b);
    while (n) {
        size_t chunk = n < sizeof(buffer) ? n : sizeof(buffer);
        memcpy(buffer, x, chunk);
        memcpy(x, y, chunk);
        memcpy(y, buffer, chunk);
        x += chunk;
        y += chunk;
        n -= chunk;
    }
}
}

// Element moves on whole units when the element size is a unit size and the
// data is aligned to it; element-wise copies otherwise.
namespace {
struct unit128 {
    uint64_t w[2];
};

template <class Unit> bool fits_units(const void *data, size_t size) {
    // Alignment is asked to the full unit size, so unit128 needs 16-byte alignment although its
    // words need 8.
    return size == sizeof(Unit) && reinterpret_cast<uintptr_t>(data) % sizeof(Unit) == 0;
}

template <class Unit> void reverse_units(void *data, size_t count) {
    Unit *p = static_cast<Unit *>(data);
    // count must be at least 1, or count - 1 wraps; reverse returns earlier for fewer than 2. With
    // an odd count the middle element stays.
    for (size_t i = 0, j = count - 1; i < j; i++, j--) std::swap(p[i], p[j]);
}

template <class Unit> void reorder_units(void *data, const void *old, size_t count,
                                         const INT_TYPE *order) {
    Unit *p = static_cast<Unit *>(data);
    const Unit *q = static_cast<const Unit *>(old);
    for (size_t i = 0; i < count; i++) p[i] = q[order[i]];
}

// Calls op.template operator()<Unit>() for the unit that fits, or returns false.
template <class Op> bool with_unit(const void *data, size_t size, Op op) {
    if (fits_units<uint8_t>(data, size)) return op(uint8_t{}), true;
    if (fits_units<uint16_t>(data, size)) return op(uint16_t{}), true;
    if (fits_units<uint32_t>(data, size)) return op(uint32_t{}), true;
    if (fits_units<uint64_t>(data, size)) return op(uint64_t{}), true;
    if (fits_units<unit128>(data, size)) return op(unit128{}), true;
    return false;
}
} // namespace

extern "C" {

void reverse(void *data, size_t count, size_t size) {
    if (count < 2) return;
    if (with_unit(data, size, [&](auto unit) { reverse_units<decltype(unit)>(data, count); }))
        return;
    uint8_t *p = static_cast<uint8_t *>(data);
    for (size_t i = 0, j = count - 1; i < j; i++, j--) memswap(size, p + i * size, p + j * size);
}

void reorder(void *data, size_t count, size_t size, const INT_TYPE *order) {
    if (count < 2) return;
    // Elements are read from a copy because a slot may be overwritten before its old value is
    // needed: order 2, 0, 1 turns a, b, c into c, a, b. The entries of order are not checked
    // against count.
    void *old = debug_xalloc(count * size);
    memcpy(old, data, count * size);
    if (!with_unit(data, size,
                   [&](auto unit) { reorder_units<decltype(unit)>(data, old, count, order); })) {
        uint8_t *p = static_cast<uint8_t *>(data);
        const uint8_t *q = static_cast<const uint8_t *>(old);
        for (size_t i = 0; i < count; i++) memcpy(p + i * size, q + size_t(order[i]) * size, size);
    }
    dlfree(old);
}
}
