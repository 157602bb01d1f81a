/*
 * Turns a needle into a searcher the caller can run, building tables for a long needle once and
 * sharing them through a cache. Short needles are set up on the stack and answered without an
 * object. Longer ones are looked up by needle string, and a miss clones an object whose storage
 * holds the whole searcher. The class and the cache are globals made at start-up, so compiling a
 * long needle has to come between init and exit.
 */
#include "strings/vesk_search.h"

#include "values/array.h"
#include "values/mapping.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"

program *search_program = nullptr;
mapping *searcher_cache = nullptr;
// Starting at 0 makes the first long needle enter the pruning branch with an empty cache, which
// raises the limit to 128.
INT_TYPE searcher_cache_limit = 0;

namespace {
// Needles of this length and longer have tables and live in Search objects.
constexpr ptrdiff_t COMPILED_NEEDLE_MIN = 7;
constexpr ptrdiff_t ANY_HAYSTACK = 0x7fffffff;
// The limit never goes below this entry count.
constexpr INT_TYPE SMALLEST_CACHE_LIMIT = 128;
// The compact type of the needle variable: string.
constexpr char STRING_TYPE[] = "\x06";

// Where the searcher lies in a Search object's storage.
ptrdiff_t searcher_offset = 0;

memsearcher *searcher_of(object *o) {
    return reinterpret_cast<memsearcher *>(o->storage + searcher_offset);
}

// Copies only the head, since the data may point at tables inside o. No reference is added here:
// the caller's reference to o passes to the result.
void answer(memsearcher_head *result, object *o) {
    const memsearcher *ms = searcher_of(o);
    result->vtable = ms->head.vtable;
    result->data = ms->head.data;
    result->owner = o;
}

vesk_string *needle_as_string(const void *needle, int shift, ptrdiff_t len) {
    switch (shift) {
        case 1: return make_shared_binary_string1(static_cast<const p_wchar1 *>(needle), len);
        case 2: return make_shared_binary_string2(static_cast<const p_wchar2 *>(needle), len);
        default: return make_shared_binary_string(static_cast<const char *>(needle), len);
    }
}

// For example, 100 entries give 201, while 50 give 101 and so the even floor of 128.
INT_TYPE limit_for(INT_TYPE entries) {
    INT_TYPE limit = 2 * entries + 1;
    return limit < SMALLEST_CACHE_LIMIT ? SMALLEST_CACHE_LIMIT : limit;
}

// At the limit, the entries whose Search object only the cache holds are
// removed and the limit follows the entries left; a limit set from a count
// (odd) also follows a cache that has shrunk to less than a quarter of it.
void prune_or_adjust_limit() {
    INT_TYPE entries = searcher_cache->data->size;
    if (entries >= searcher_cache_limit) {
        array *unheld = allocate_array(entries);
        INT_TYPE n = 0;
        mapping_data *md = searcher_cache->data;
        for (INT_TYPE b = 0; b < md->hashsize; b++) {
            for (keypair *k = mapping_chain(md, b); k; k = mapping_next(md, k)) {
                // A count of 1 is the cache's own reference, so no running search is using that
                // object's tables.
                if (!refcounted_type(k->val.type) || *k->val.u.refs != 1) continue;
                // Keys are gathered first and deleted afterwards, so the chains don't change while
                // they are walked. The array's references keep each key alive through its
                // deletion.
                add_ref_svalue(&k->ind);
                unheld->item[n++] = k->ind;
            }
        }
        unheld->type_field = BIT_MIXED;
        for (INT_TYPE i = 0; i < n; i++) map_delete(searcher_cache, &unheld->item[i]);
        free_array(unheld);
        searcher_cache_limit = limit_for(searcher_cache->data->size);
    } else if ((searcher_cache_limit & 1) && 4 * entries < searcher_cache_limit) {
        // With a limit of 401 and 100 entries, 400 < 401 holds and the limit drops to 201.
        searcher_cache_limit = limit_for(entries);
    }
}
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
                         ptrdiff_t hlen, vesk_string *needle_string) {
    // vesk_init_memsearch leaves its record untouched for other shifts, and the head copied below
    // would then be uninitialised.
    if (shift != 1 && shift != 2) shift = 0;
    if (len < COMPILED_NEEDLE_MIN) {
        // The local record may go away because below 7 characters the data is null, the character
        // itself or the needle's address, not a pointer into the record.
        memsearcher local;
        vesk_init_memsearch(&local, needle, shift, len, hlen);
        result->vtable = local.head.vtable;
        result->data = local.head.data;
        result->owner = nullptr;
        return;
    }
    // From here this function owns one reference to s: a hit frees it, a miss hands it to the new
    // object.
    vesk_string *s = needle_string ? add_ref(needle_string) : needle_as_string(needle, shift, len);
    svalue key = {T_STRING, 0, {.string = s}};
    if (const svalue *cached = low_mapping_lookup(searcher_cache, &key)) {
        if (cached->type == T_OBJECT && cached->u.object->prog == search_program) {
            object *o = cached->u.object;
            o->refs++;
            free_string(s);
            answer(result, o);
            return;
        }
        // The entry holds something other than an object of the present class, so it is dropped
        // and the needle compiled afresh.
        map_delete(searcher_cache, &key);
    }
    prune_or_adjust_limit();

    object *o = low_clone(search_program);
    memsearcher *ms = searcher_of(o);
    // A plain back pointer without a reference; a counted one would keep the object's count above
    // 1, and pruning would pass it over.
    ms->head.owner = o;
    ms->needle_string = s; // the reference moves to the object
    // The string's own characters: made from wide characters it may be narrower.
    vesk_init_memsearch(ms, s->str, s->size_shift, s->len, ANY_HAYSTACK);
    // The key still uses s after its reference has moved, which is valid because o holds the
    // string.
    svalue value = {T_OBJECT, 0, {.object = o}};
    low_mapping_insert(searcher_cache, &key, &value, MAPPING_INSERT_OVERWRITE);
    answer(result, o);
}

void simple_compile_memsearcher(memsearcher_head *result, vesk_string *s) {
    compile_memsearcher(result, s->str, s->size_shift, s->len, ANY_HAYSTACK, s);
}

// The searcher lives on the stack for this one search, so the cache is not involved and the real
// haystack length scales the tables.
const char *my_memmem(const char *needle, ptrdiff_t needle_len, const char *haystack,
                      ptrdiff_t haystack_len) {
    memsearcher s;
    init_memsearch0(&s, reinterpret_cast<const p_wchar0 *>(needle), needle_len, haystack_len);
    return reinterpret_cast<const char *>(s.head.vtable->func0(
        s.head.data, reinterpret_cast<const p_wchar0 *>(haystack), haystack_len));
}

void init_vesk_search(void) {
    debug_start_new_program(__LINE__, __FILE__);
    searcher_offset = low_add_storage(sizeof(memsearcher), alignof(memsearcher), 0);
    // Maps the needle_string field inside the record as a string variable, which makes the object
    // the holder of that reference.
    quick_map_variable("__s", 3, searcher_offset + ptrdiff_t(offsetof(memsearcher, needle_string)),
                       STRING_TYPE, 1, T_STRING, 0);
    search_program = debug_end_program();
    add_program_constant("Search", search_program, ID_PROTECTED);
    searcher_cache = allocate_mapping(10);
    mapping_set_flags(searcher_cache, VESK_WEAK_BOTH);
}

void exit_vesk_search(void) {
    do_free_program(search_program);
    search_program = nullptr;
    free_mapping(searcher_cache);
    searcher_cache = nullptr;
}
}
