// A dynamic module that uses a function of another module, imported by
// name at its init; an init that finds nothing fails the load.
#include "main/dynamic_module.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "program/module_support.h"
#include "program/program_registration.h"

namespace {
INT_TYPE (*imported_twice)(INT_TYPE) = nullptr;

// twice(int n): the imported function's result for n.
void importer_twice(int args) {
    INT_TYPE n;
    get_all_args("twice", args, "%i", &n);
    pop_n_elems(args);
    push_int(imported_twice(n));
}
} // namespace

extern "C" void vesk_module_init(void) {
    void *found = vesk_module_import_symbol("counter_twice", 13, "counter", 7);
    if (!found) Vesk_error("counter_twice is not exported.\n");
    imported_twice = reinterpret_cast<INT_TYPE (*)(INT_TYPE)>(found);
    quick_add_function("twice", 5, importer_twice, "\x04\x12\x11\x10\x12", 5, 0, 0);
}

extern "C" void vesk_module_exit(void) {}
