// The value decoder on untrusted bytes: any input gives a value or a thrown
// error, with no codec and with the default one, leaves the value and type
// stacks as it found them, leaks nothing, and a value it gives that
// encodes again decodes again.
#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz/harness.h"
#include "codec/decode_value.h"
#include "codec/encode_value.h"
#include "modules/Gmp/gmp_module.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "program/program_registration.h"
#include "runtime/error_classes.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"

namespace {
// The classes decoding reaches: DecodeError, __null_program (the default
// codec without a master) and the big integers.
void start_classes() {
    static bool started = false;
    if (started) return;
    started = true;
    init_builtin_constants();
    debug_start_new_program(__LINE__, "builtin.cpp");
    init_error_classes();
    init_placeholder_classes();
    debug_end_program();
    debug_start_new_program(__LINE__, "gmp_module.cpp");
    init_gmp_module();
    debug_end_program();
}

// Containers, objects, strings and type nodes in use.
size_t things_alive() {
    size_t n = 0, bytes;
    for (array *a = first_array; a; a = a->next) n++;
    size_t mappings, multisets, objects, strings;
    count_memory_in_mappings(&mappings, &bytes);
    count_memory_in_multisets(&multisets, &bytes);
    count_memory_in_objects(&objects, &bytes);
    count_memory_in_strings(&strings, &bytes);
    return n + mappings + multisets + objects + strings + fuzz::type_nodes_in_use();
}

// No collector runs here, so the containers an input made that outlive it
// hold each other in cycles: their contents are released, which frees them
// all unless one is counted too often. The lists are newest first and the
// marks are containers older than the input.
void break_cycles(array *old_array, mapping *old_mapping, multiset *old_multiset) {
    std::vector<array *> arrays;
    for (array *a = first_array; a && a != old_array; a = a->next) arrays.push_back(a);
    std::vector<mapping *> mappings;
    for (mapping *m = first_mapping; m && m != old_mapping; m = m->next) mappings.push_back(m);
    std::vector<multiset *> multisets;
    for (multiset *m = first_multiset; m && m != old_multiset; m = m->next) multisets.push_back(m);
    for (array *a : arrays) a->refs++;
    for (mapping *m : mappings) m->refs++;
    for (multiset *m : multisets) m->refs++;
    for (array *a : arrays) clear_array(a);
    // Contents are swapped out whole: keys such as not-a-number cannot be
    // looked up to be deleted.
    for (mapping *m : mappings) {
        mapping *empty = allocate_mapping(0);
        std::swap(m->data, empty->data);
        free_mapping(empty);
    }
    for (multiset *m : multisets) {
        multiset *empty = real_allocate_multiset(0, 0, nullptr);
        std::swap(m->msd, empty->msd);
        free_multiset(empty);
    }
    for (array *a : arrays) free_array(a);
    for (mapping *m : mappings) free_mapping(m);
    for (multiset *m : multisets) free_multiset(m);
}

// decode_value of the bytes with the codec choice; the result stays on the
// stack when it returns true.
bool decodes(const uint8_t *data, size_t size, int codec) {
    return fuzz::runs_without_error([&] {
        push_string(make_shared_binary_string(reinterpret_cast<const char *>(data), ptrdiff_t(size)));
        push_int(codec);
        f_decode_value(2);
    });
}

// Decodes the input, encodes the value and decodes that again; checks the
// stacks, and that nothing outlives the round (when counted: the first
// round of an input may fill caches that live on).
void round(const uint8_t *data, size_t size, int codec, bool counted) {
    ptrdiff_t depth = vesk_stack_depth();
    size_t alive = things_alive();
    array *old_array = first_array;
    mapping *old_mapping = first_mapping;
    multiset *old_multiset = first_multiset;
    if (decodes(data, size, codec)) {
        bool encoded = fuzz::runs_without_error([] { f_encode_value(1); });
        if (encoded) {
            vesk_string *again = Vesk_sp()[-1].u.string;
            if (!decodes(reinterpret_cast<const uint8_t *>(again->str), size_t(again->len), codec))
                fuzz::fail("a decoded value does not decode after encoding");
            pop_stack();
        }
        pop_stack(); // the encoding, or the decoded value it refused
    }
    if (vesk_stack_depth() != depth) fuzz::fail("decode_value left values on the stack");
    if (peek_type_stack()) fuzz::fail("decode_value left entries on the type stack");
    break_cycles(old_array, old_mapping, old_multiset);
    if (counted && things_alive() != alive) fuzz::fail("decode_value leaked values");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::start();
    start_classes();
    const int codecs[] = {-1, 0};
    for (int codec : codecs) {
        round(data, size, codec, false);
        round(data, size, codec, true);
    }
    return 0;
}
