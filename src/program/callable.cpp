/*
 * Allocates callable records from a block allocator, counts their memory and takes them apart
 * again. Both constructors meet in low_make_callable, which sets the count to 1 and takes over the
 * name and type references; really_free_callable gives back just those two. The visit reports the
 * same two references, so a new counted field has to be added to the free and to the visit alike.
 */
#include "program/callable.h"

#include "base/block_allocator.h"
#include "main/dynamic_module.h"
#include "gc/gc_visit.h"
#include "program/program.h"
#include "strings/stralloc.h"
#include "types/type_parser.h"
#include "types/vesk_types.h"

namespace {
block_allocator callable_allocator = BA_INIT(sizeof(callable), 128);
} // namespace

extern "C" {

callable *low_make_callable(vesk_native_function *function, vesk_string *name, vesk_type *type,
                            uint16_t flags, callable_optimize_function *optimize,
                            callable_docode_function *docode) {
    callable *record = static_cast<callable *>(ba_alloc(&callable_allocator));
    // Null when no compilation is running.
    program *compiling = Vesk_compiler ? Vesk_compiler->new_program : nullptr;
    *record = {1, function, type, name, compiling, flags, callable_registration_flags, optimize, docode};
    return record;
}

callable *make_callable(vesk_native_function *function, const char *name, const char *type,
                        uint16_t flags, callable_optimize_function *optimize,
                        callable_docode_function *docode) {
    vesk_type *t = parse_type(type);
    return low_make_callable(function, make_shared_string(name), t, flags, optimize, docode);
}

void really_free_callable(callable *record) {
    // prog is left alone because the record holds no count on it.
    drop_type_ref(record->type);
    free_string(record->name);
    ba_free(&callable_allocator, record);
}

void visit_callable(void *thing, int action, void *extra) {
    callable *record = static_cast<callable *>(thing);
    visit_enter(record, CALLABLE_VISIT_KIND, extra);
    // The mask is needed because action also carries flags such as VISIT_NO_REFS beside its mode.
    if ((action & VISIT_MODE_MASK) == VISIT_COUNT_BYTES) mc_counted_bytes += sizeof(callable);
    if (!(action & VISIT_NO_REFS)) {
        visit_ref(record->type, 0, visit_fn_from_type[T_TYPE], extra);
        visit_ref(record->name, 0, visit_fn_from_type[T_STRING], extra);
    }
    visit_leave(record, CALLABLE_VISIT_KIND, extra);
}

void count_memory_in_callables(size_t *num, size_t *bytes) {
    ba_count_all(&callable_allocator, num, bytes);
}
}
