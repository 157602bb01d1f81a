/*
 * Picks the init_memsearch function for a needle's character width and runs searches through the
 * vtable and data it leaves in a memsearcher. compile_memsearcher does the setup in a local record
 * and copies the outcome to the caller; simple_compile_memsearcher feeds it a whole string.
 * my_memmem sets up and searches in one step.
 */
#include "vesk_search.h"

#include "error.h"

namespace {
// Needles of this length and longer have tables and live in Search objects.
constexpr ptrdiff_t COMPILED_NEEDLE_MIN = 7;
constexpr ptrdiff_t ANY_HAYSTACK = 0x7fffffff;
} // namespace

extern "C" {

void vesk_init_memsearch(memsearcher *s, const void *needle, int shift, ptrdiff_t len,
                         ptrdiff_t hlen) {
    switch (shift) {
        case 0:
            init_memsearch0(s, static_cast<const p_wchar0 *>(needle), len, hlen);
            break;
        case 1:
            init_memsearch1(s, static_cast<const p_wchar1 *>(needle), len, hlen);
            break;
        case 2:
            init_memsearch2(s, static_cast<const p_wchar2 *>(needle), len, hlen);
            break;
        default:
            break;
    }
}

void compile_memsearcher(memsearcher_head *result, const void *needle, int shift, ptrdiff_t len,
                         ptrdiff_t hlen, vesk_string *) {
    if (len >= COMPILED_NEEDLE_MIN)
        Vesk_fatal("No searcher cache for a needle of %ld characters.\n", long(len));
    // Only the vtable and data outlive this local, so data may not point into it.
    memsearcher local;
    // A shift other than 1 or 2 becomes 0 here, since vesk_init_memsearch would leave local unset
    // for it and the copies below would read garbage.
    vesk_init_memsearch(&local, needle, shift == 1 || shift == 2 ? shift : 0, len, hlen);
    result->vtable = local.head.vtable;
    result->data = local.head.data;
    result->owner = nullptr;
}

void simple_compile_memsearcher(memsearcher_head *result, vesk_string *s) {
    compile_memsearcher(result, s->str, s->size_shift, s->len, ANY_HAYSTACK, s);
}

const char *my_memmem(const char *needle, ptrdiff_t needle_len, const char *haystack,
                      ptrdiff_t haystack_len) {
    memsearcher s;
    init_memsearch0(&s, reinterpret_cast<const p_wchar0 *>(needle), needle_len, haystack_len);
    return reinterpret_cast<const char *>(s.head.vtable->func0(
        s.head.data, reinterpret_cast<const p_wchar0 *>(haystack), haystack_len));
}
}
