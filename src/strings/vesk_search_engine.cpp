#include "strings/vesk_search_engine.h"

#include <bit>
#include <cstring>
#include <emmintrin.h>

#include "base/fatal.h"
#include "values/vesk_math.h"
#include "base/vesk_memory.h"

namespace {
constexpr ptrdiff_t SHORT_NEEDLE_MAX = 6;
constexpr ptrdiff_t BOYER_MOORE_ONLY_MAX = 34;
constexpr ptrdiff_t HASH_MIN_HAYSTACK_EXCESS = 64;

// A character's value as 32 bits: a negative 32-bit character keeps its
// bit pattern, which no narrower character has.
template <class C> uint32_t char_bits(C c) {
    return uint32_t(c);
}

// Whether a character value fits a haystack of character type H.
template <class H> bool fits(uint32_t c) {
    if constexpr (sizeof(H) == 1)
        return c <= 0xff;
    else if constexpr (sizeof(H) == 2)
        return c <= 0xffff;
    else
        return true;
}

// The first haystack character equal to the value c among len, or null.
template <class H> const H *find_char(const H *h, ptrdiff_t len, uint32_t c) {
    if (len <= 0 || !fits<H>(c)) return nullptr;
    if constexpr (sizeof(H) == 1)
        return static_cast<const H *>(memchr(h, int(c), size_t(len)));
    else if constexpr (sizeof(H) == 2)
        return memchr_16bit(h, uint16_t(c), size_t(len));
    else
        return reinterpret_cast<const H *>(
            memchr_32bit(reinterpret_cast<const uint32_t *>(h), c, size_t(len)));
}

// Whether n characters of two runs are equal by value.
template <class A, class B> bool same_chars(const A *a, const B *b, ptrdiff_t n) {
    if constexpr (sizeof(A) == sizeof(B)) {
        return memcmp(a, b, size_t(n) * sizeof(A)) == 0;
    } else {
        for (ptrdiff_t i = 0; i < n; i++)
            if (a[i] != b[i]) return false;
        return true;
    }
}

// The word of four characters c0 + c1 * 2^8 + c2 * 2^16 + c3 * 2^24; for
// 8-bit characters the four bytes read as one little-endian value.
template <class C> uint32_t word_at(const C *p) {
    if constexpr (sizeof(C) == 1) {
        static_assert(std::endian::native == std::endian::little);
        uint32_t w;
        memcpy(&w, p, 4);
        return w;
    } else {
        return char_bits(p[0]) + (char_bits(p[1]) << 8) + (char_bits(p[2]) << 16) +
               (char_bits(p[3]) << 24);
    }
}

uint32_t word_bucket(uint32_t w, int32_t mask) {
    uint32_t x = w + uint32_t(int32_t(w) >> 7);
    return (x + uint32_t(int32_t(x) >> 17)) & uint32_t(mask);
}

// The bad-character table index of a character met by a needle of type N.
template <class N, class C> int d1_index(C c) {
    if constexpr (sizeof(N) == 1) {
        if constexpr (sizeof(C) == 1)
            return c;
        else
            return char_bits(c) < 256 ? int(c) : 256;
    } else {
        return int((0u - 27u * char_bits(c)) & 0xff);
    }
}

// The algorithms. Each kind answers the first match in a haystack of any
// character type H from its searcher data.
struct empty_kind {
    template <class H> static const H *find(const void *, const H *h, ptrdiff_t) { return h; }
};

// One instance per needle width, as each width has its own searchers.
template <class N> struct memchr_kind {
    template <class H> static const H *find(const void *data, const H *h, ptrdiff_t len) {
        return find_char(h, len, uint32_t(reinterpret_cast<uintptr_t>(data)));
    }
};

template <class N, ptrdiff_t L> struct memchr_memcmp_kind {
    template <class H> static const H *find(const void *data, const H *h, ptrdiff_t len) {
        const N *needle = static_cast<const N *>(data);
        const uint32_t first = char_bits(needle[0]);
        // Start positions 0 .. len - L.
        for (ptrdiff_t at = 0; at <= len - L;) {
            const H *hit = find_char(h + at, len - L + 1 - at, first);
            if (!hit) return nullptr;
            if (same_chars(needle + 1, hit + 1, L - 1)) return hit;
            at = hit - h + 1;
        }
        return nullptr;
    }
};

// The Boyer-Moore skip loop waits on each table lookup before the next
// load. Between 8-bit runs the start positions whose first and last prefix
// characters match are found 64 at a time instead, and each is compared in
// full. Answers the first match among the starts examined, or null with
// start advanced to the first start not examined.
const p_wchar0 *scan_starts_8bit(const p_wchar0 *needle, ptrdiff_t m, ptrdiff_t len,
                                 const p_wchar0 *h, ptrdiff_t hlen, ptrdiff_t &start) {
    const __m128i first = _mm_set1_epi8(char(needle[0])), last = _mm_set1_epi8(char(needle[m - 1]));
    // The starts at p .. p + 15 whose two characters match, as a byte mask.
    auto probe = [&](const p_wchar0 *p) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + m - 1));
        return _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last));
    };
    // Starts s .. s + 63 all lie at or before hlen - len, so the loads end
    // at most at h[hlen - len + m - 1].
    ptrdiff_t s = start;
    for (; s + 64 <= hlen - len + 1; s += 64) {
        const p_wchar0 *p = h + s;
        __m128i any = _mm_or_si128(_mm_or_si128(probe(p), probe(p + 16)),
                                   _mm_or_si128(probe(p + 32), probe(p + 48)));
        if (!_mm_movemask_epi8(any)) continue;
        for (int k = 0; k < 64; k += 16) {
            for (uint32_t c = uint32_t(_mm_movemask_epi8(probe(p + k))); c; c &= c - 1) {
                const p_wchar0 *at = p + k + __builtin_ctz(c);
                ptrdiff_t i = 1;
                while (i < len && at[i] == needle[i]) i++;
                if (i == len) return at;
            }
        }
    }
    start = s;
    return nullptr;
}

template <class N> struct boyer_moore_kind {
    template <class H> static const H *find(const void *data, const H *h, ptrdiff_t hlen) {
        const boyer_moore_data *bm = static_cast<const boyer_moore_data *>(data);
        const N *needle = static_cast<const N *>(bm->needle);
        const ptrdiff_t len = bm->length, m = bm->m;
        // An 8-bit needle's table index is exact, so a zero shift means the
        // last prefix character matched; a wider needle's index is a hash and
        // the comparison starts at that character.
        const ptrdiff_t first_compared = sizeof(N) == 1 ? m - 2 : m - 1;
        const ptrdiff_t limit = hlen - len + m;
        ptrdiff_t pos = m - 1;
        if constexpr (sizeof(N) == 1 && sizeof(H) == 1) {
            ptrdiff_t start = 0;
            if (const H *at = scan_starts_8bit(needle, m, len, h, hlen, start)) return at;
            pos += start;
        }
        while (pos < limit) {
            int32_t shift = bm->d1[d1_index<N>(h[pos])];
            if (shift) {
                pos += shift;
                continue;
            }
            ptrdiff_t i = first_compared, at = pos - (m - 1 - i);
            while (i >= 0 && h[at] == needle[i]) i--, at--;
            if (i >= 0) {
                int32_t bad = bm->d1[d1_index<N>(h[at])];
                pos = at + (bad > bm->d2[i] ? bad : bm->d2[i]);
                continue;
            }
            const ptrdiff_t start = at + 1;
            if (same_chars(needle + m, h + start + m, len - m)) return h + start;
            pos = start + m;
        }
        return nullptr;
    }
};

template <class N> struct hash_kind {
    template <class H> static const H *find(const void *data, const H *h, ptrdiff_t hlen) {
        const hash_search_data *hs = static_cast<const hash_search_data *>(data);
        const N *needle = static_cast<const N *>(hs->needle);
        const ptrdiff_t len = hs->length, n = hs->n;
        ptrdiff_t p = n - 4;
        // Words of an 8-bit haystack are read at addresses that are
        // multiples of 4.
        if constexpr (sizeof(H) == 1)
            p -= ptrdiff_t((reinterpret_cast<uintptr_t>(h) + uintptr_t(p)) & 3);
        const ptrdiff_t last = hlen - 4;
        const int32_t mask = hs->mask;
        while (p <= last) {
            // Most samples meet an empty bucket: pass them in a tight loop.
            uint32_t w = word_at(h + p);
            const hash_search_entry *e = hs->heads[word_bucket(w, mask)];
            if (!e) {
                p += n;
                continue;
            }
            for (; e; e = e->next) {
                if (e->word != w) continue;
                const ptrdiff_t start = p - e->offset;
                if (start < 0) continue;
                if (start > hlen - len) return nullptr;
                if (same_chars(needle, h + start, len)) return h + start;
            }
            p += n;
        }
        return nullptr;
    }
};

template <class Kind>
CHARSPAN find_charspan(const void *data, const void *h, int shift, ptrdiff_t len) {
    const void *at;
    switch (shift) {
        case 0:
            at = Kind::find(data, static_cast<const p_wchar0 *>(h), len);
            break;
        case 1:
            at = Kind::find(data, static_cast<const p_wchar1 *>(h), len);
            break;
        case 2:
            at = Kind::find(data, static_cast<const p_wchar2 *>(h), len);
            break;
        default:
            Vesk_fatal("Illegal shift\n");
    }
    return CHARSPAN{const_cast<void *>(at), shift};
}

template <class Kind> constexpr memsearch_vtable vtable_of() {
    return memsearch_vtable{&Kind::template find<p_wchar0>, &Kind::template find<p_wchar1>,
                            &Kind::template find<p_wchar2>, &find_charspan<Kind>};
}

template <class N>
void init_memsearch(memsearcher *s, const N *needle, ptrdiff_t len, ptrdiff_t hlen) {
    using engine = memsearch_engine<N>;
    memsearcher_head &head = s->head;
    if (len <= 0) {
        head.vtable = &memsearch_empty_vtable;
        head.data = nullptr;
    } else if (len == 1) {
        head.vtable = &engine::memsearch_memchr_vtable;
        head.data = reinterpret_cast<const void *>(uintptr_t(char_bits(needle[0])));
    } else if (len <= SHORT_NEEDLE_MAX) {
        head.vtable = &engine::memsearch_memchr_memcmp_vtable[len - 2];
        head.data = needle;
    } else if (len > BOYER_MOORE_ONLY_MAX && hlen > len + HASH_MIN_HAYSTACK_EXCESS &&
               engine::hash_search_init(&s->tables.hash, needle, len, hlen)) {
        head.vtable = &engine::memsearch_hash_vtable;
        head.data = &s->tables.hash;
    } else {
        engine::boyer_moore_init(&s->tables.boyer_moore, needle, len, hlen);
        head.vtable = &engine::memsearch_boyer_moore_vtable;
        head.data = &s->tables.boyer_moore;
    }
}
} // namespace

template <class N>
void memsearch_engine<N>::boyer_moore_init(boyer_moore_data *bm, const N *needle, ptrdiff_t len,
                                           ptrdiff_t hlen) {
    // One prefix character per 32 expected haystack characters beyond the
    // needle, plus 8; at least 1, so that the tables serve any haystack.
    ptrdiff_t m = ((hlen - len) >> 5) + 8;
    if (len < m) m = len;
    if (m > BOYER_MOORE_MAX_PREFIX) m = BOYER_MOORE_MAX_PREFIX;
    if (m < 1) m = 1;
    bm->needle = needle;
    bm->length = len;
    bm->m = int32_t(m);
    for (int32_t &d : bm->d1) d = int32_t(m);
    for (ptrdiff_t j = 0; j < m; j++) bm->d1[d1_index<N>(needle[j])] = int32_t(m - 1 - j);
    for (ptrdiff_t j = 0; j < m; j++) bm->d2[j] = int32_t(2 * m - 1 - j);
    for (ptrdiff_t j = 0; j < m; j++) {
        ptrdiff_t k = 0;
        while (k <= j && needle[m - 1 - k] == needle[j - k]) k++;
        if (k <= j) {
            bm->d2[m - 1 - k] = int32_t(m - 1 - j + k);
        } else {
            for (k = j + 1; k < m; k++) bm->d2[m - 1 - k] = int32_t(m - 1 - j + k);
        }
    }
}

template <class N>
bool memsearch_engine<N>::hash_search_init(hash_search_data *hs, const N *needle, ptrdiff_t len,
                                           ptrdiff_t hlen) {
    const ptrdiff_t t = (hlen >> 7) - (len >> 8) + 52;
    ptrdiff_t buckets = 8;
    while (buckets < t && buckets < HASH_SEARCH_MAX_BUCKETS) buckets <<= 1;
    ptrdiff_t n = (hlen >> 4) - (len >> 5) + 13;
    if (n > len) n = len;
    n = (n - 3) & ~ptrdiff_t{3};
    if (n > HASH_SEARCH_MAX_POSITIONS) n = HASH_SEARCH_MAX_POSITIONS;
    const ptrdiff_t max_chain = ptrdiff_t(my_sqrt(uint32_t(n / 2))) + 1;

    hs->needle = needle;
    hs->length = len;
    hs->mask = int32_t(buckets - 1);
    hs->n = int32_t(n);
    for (ptrdiff_t b = 0; b < buckets; b++) hs->heads[b] = nullptr;
    for (ptrdiff_t i = 0; i < n; i++) {
        const uint32_t w = word_at(needle + i);
        hash_search_entry **head = &hs->heads[word_bucket(w, hs->mask)];
        hs->entries[i] = hash_search_entry{*head, int32_t(i), w};
        *head = &hs->entries[i];
        ptrdiff_t chain = 0;
        for (const hash_search_entry *e = *head; e; e = e->next)
            if (++chain > max_chain) return false;
    }
    return true;
}

extern "C" {
const memsearch_vtable memsearch_empty_vtable = vtable_of<empty_kind>();
}

template <class N>
const memsearch_vtable memsearch_engine<N>::memsearch_memchr_vtable = vtable_of<memchr_kind<N>>();
template <class N>
const memsearch_vtable memsearch_engine<N>::memsearch_memchr_memcmp_vtable[5] = {
    vtable_of<memchr_memcmp_kind<N, 2>>(), vtable_of<memchr_memcmp_kind<N, 3>>(),
    vtable_of<memchr_memcmp_kind<N, 4>>(), vtable_of<memchr_memcmp_kind<N, 5>>(),
    vtable_of<memchr_memcmp_kind<N, 6>>()};
template <class N>
const memsearch_vtable
    memsearch_engine<N>::memsearch_boyer_moore_vtable = vtable_of<boyer_moore_kind<N>>();
template <class N>
const memsearch_vtable memsearch_engine<N>::memsearch_hash_vtable = vtable_of<hash_kind<N>>();

template struct memsearch_engine<p_wchar0>;
template struct memsearch_engine<p_wchar1>;
template struct memsearch_engine<p_wchar2>;

extern "C" {
void init_memsearch0(memsearcher *s, const p_wchar0 *needle, ptrdiff_t len, ptrdiff_t hlen) {
    init_memsearch(s, needle, len, hlen);
}
void init_memsearch1(memsearcher *s, const p_wchar1 *needle, ptrdiff_t len, ptrdiff_t hlen) {
    init_memsearch(s, needle, len, hlen);
}
void init_memsearch2(memsearcher *s, const p_wchar2 *needle, ptrdiff_t len, ptrdiff_t hlen) {
    init_memsearch(s, needle, len, hlen);
}
}
