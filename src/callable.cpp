/*
 * Creates, frees and counts the records of native functions, all taken from one block allocator
 * whose first page holds 128.
 */
#include "callable.h"

#include "block_allocator.h"
#include "program.h"
#include "stralloc.h"
#include "vesk_types.h"

namespace {
block_allocator callable_allocator = BA_INIT(sizeof(callable), 128);
} // namespace

extern "C" {

callable *low_make_callable(vesk_native_function *function, vesk_string *name, vesk_type *type,
                            uint16_t flags, callable_optimize_function *optimize,
                            callable_docode_function *docode) {
    // The record takes over the caller's references to name and type, which really_free_callable
    // drops.
    callable *record = static_cast<callable *>(ba_alloc(&callable_allocator));
    // No dynamic modules exist yet: no internal flags to copy.
    program *compiling = Vesk_compiler ? Vesk_compiler->new_program : nullptr;
    *record = {1, function, type, name, compiling, flags, 0, optimize, docode};
    return record;
}

void really_free_callable(callable *record) {
    // The references are read out of the record, so they must be dropped before its block is given
    // back.
    drop_type_ref(record->type);
    free_string(record->name);
    ba_free(&callable_allocator, record);
}

void count_memory_in_callables(size_t *num, size_t *bytes) {
    ba_count_all(&callable_allocator, num, bytes);
}
}
