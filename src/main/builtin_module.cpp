#include "main/builtin_module.h"

#include "program/builtin_constants.h"
#include "main/dynamic_module.h"
#include "runtime/error_classes.h"
#include "threads/threads.h"
#include "main/version.h"
#include "values/vesk_search.h"

namespace {
// function(mixed...:string)
constexpr char VERSION_TYPE[] = "\x04\x11\xfb\x06";

// Held by the collector's walks that count memory, so that one runs at a
// time and none while threads are disabled.
interleave_mutex count_memory_mutex;
} // namespace

extern "C" {

void init_builtin_module(void) {
    init_interleave_mutex(&count_memory_mutex);
    init_vesk_search();
    init_error_classes();
    init_dynamic_load();
    quick_add_efun("version", 7, f_version, VERSION_TYPE, sizeof VERSION_TYPE - 1, 0, nullptr, nullptr);
}

void exit_builtin_module(void) {}
}
