// A dynamic module: a class with a count in its storage, a method that adds
// to it and a constant; it exports a function for other modules and the
// number of times its init ran.
#include "runtime/apply.h"
#include "main/dynamic_module.h"
#include "runtime/interpret.h"
#include "program/module_support.h"
#include "program/program_registration.h"

namespace {
struct counter_storage {
    INT_TYPE count;
};

int inits = 0;

counter_storage *this_counter() {
    return reinterpret_cast<counter_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

// add(int n): the count after adding n.
void counter_add(int args) {
    INT_TYPE n;
    get_all_args("add", args, "%i", &n);
    this_counter()->count += n;
    pop_n_elems(args);
    push_int(this_counter()->count);
}

INT_TYPE twice(INT_TYPE n) { return 2 * n; }
} // namespace

extern "C" void vesk_module_init(void) {
    inits++;
    low_add_storage(sizeof(counter_storage), alignof(counter_storage), 0);
    quick_add_function("add", 3, counter_add, "\x04\x12\x11\x10\x12", 5, 0, 0);
    add_integer_constant("answer", 42, 0);
    vesk_module_export_symbol("counter_twice", 13, reinterpret_cast<void *>(&twice));
    vesk_module_export_symbol("counter_inits", 13, &inits);
}

extern "C" void vesk_module_exit(void) {}
