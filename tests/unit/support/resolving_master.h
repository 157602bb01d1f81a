// A master whose one method is a native resolv answering from a table: the
// program given for a path, the integer 1 for any path without one. It
// counts the calls per path.
#pragma once

#include <map>
#include <string>

#include "main/master_loading.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/interpret.h"
#include "support/interpreter_support.h"

namespace resolving_master {

inline std::map<std::string, program *> answers; // not counted
inline std::map<std::string, int> calls;

inline void resolv(int args) {
    std::string path = text_of(Vesk_sp()[-args].u.string);
    calls[path]++;
    pop_n_elems(args);
    auto found = answers.find(path);
    if (found == answers.end() || !found->second) {
        push_int(1);
        return;
    }
    found->second->refs++;
    *Vesk_sp()++ = {T_PROGRAM, 0, {.program = found->second}};
}

// Makes the master and installs it.
inline void install() {
    static const char any_function_type[] = "\x04\x11\xfb\xfb";
    debug_start_new_program(__LINE__, "master");
    quick_add_function("resolv", 6, resolv, any_function_type, sizeof any_function_type - 1, 0, 0);
    program *p = debug_end_program();
    object *m = debug_clone_object(p, 0);
    replace_master_object(m);
    do_free_object(m);
    do_free_program(p);
}

} // namespace resolving_master
