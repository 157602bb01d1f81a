/*
 * Finds the master's methods by name and calls them with arguments already on the value stack. The
 * lookup is cached per method under the id of the master's program, and both the raising and the
 * reporting call go through it. The hooks at the end build on the reporting call, which leaves one
 * value whatever happens.
 */
#include "runtime/master.h"

#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/error_handlers.h"
#include "runtime/interpret.h"
#include "program/object.h"
#include "program/program.h"
#include "strings/stralloc.h"

namespace {
// Indexed by master_method, so the order must match that enum.
const char *const method_names[NUM_MASTER_METHODS] = {
    "_main",          "handle_error",    "describe_backtrace", "describe_object",
    "describe_module", "describe_program", "cast_to_object",     "cast_to_program",
    "resolv",         "thread_quanta_exceeded",
};

struct cached_method {
    int32_t program_id; // 0 until looked up
    int ref;
};
cached_method cache[NUM_MASTER_METHODS];

bool is_method(const program *p, int ref) {
    uint8_t kind = ID_FROM_INT(p, ref)->identifier_flags & IDENTIFIER_KIND_MASK;
    return kind == IDENTIFIER_C_FUNCTION || kind == IDENTIFIER_VESK_FUNCTION;
}
} // namespace

extern "C" {

const char *master_method_name(master_method method) { return method_names[method]; }

int find_master_method(object *master, master_method method) {
    program *p = master->prog;
    cached_method &c = cache[method];
    if (c.program_id != p->id) {
        vesk_string *name = make_shared_string(method_names[method]);
        int ref = find_reference_by_name(p, name);
        free_string(name);
        // A missing name is cached as -1 too, and so is a name that is no function, such as a
        // variable.
        c.ref = ref >= 0 && is_method(p, ref) ? ref : -1;
        // Stored last, so an error during the lookup leaves the entry to be looked up again.
        c.program_id = p->id;
    }
    return c.ref;
}

void apply_master(master_method method, int args) {
    object *master = debug_master();
    int ref = find_master_method(master, method);
    if (ref < 0) Vesk_error("Cannot call undefined function \"%s\" in master.\n", method_names[method]);
    mega_apply(APPLY_LOW, args, master, ref);
}

int safe_apply_master(master_method method, int args) {
    if (!get_master()) {
        pop_n_elems(args);
        push_int(0);
        return 0;
    }
    free_svalue(&throw_value);
    throw_value.type = T_FREE;
    recovery_context r;
    if (SETJMP_SP(r, args)) {
        call_handle_error();
        push_int(0);
        UNSETJMP(r);
        return 0;
    }
    apply_master(method, args);
    UNSETJMP(r);
    return 1;
}

void master_thread_quanta_exceeded(void) { safe_apply_master(MASTER_THREAD_QUANTA_EXCEEDED, 2); }

void master_resolv_module(vesk_string *module_name) {
    // The stack takes over a reference, so one is added and the caller keeps its own.
    push_string(add_ref(module_name));
    safe_apply_master(MASTER_RESOLV, 1);
    pop_stack();
}
}
