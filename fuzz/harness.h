// Shared by the libFuzzer harnesses: the run-time system started once (alone
// or with what the interpreter starts around it), runs
// under a recovery point (an error thrown by bad input is a normal outcome),
// the report of a broken promise, and the checks every type entry shares:
// the input leaves no type node behind, the type prints, and a type the
// compact encoding can carry decodes from it to the same node.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "gc/gc_run.h"
#include "main/master_path.h"
#include "main/vesk_main.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "types/compact_type.h"
#include "types/literal_types.h"
#include "types/type_printing.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace fuzz {

inline void start() {
    static bool started = false;
    if (started) return;
    started = true;
    init_shared_string_table();
    init_interpreter();
    init_literal_types();
}

// What the interpreter starts before a script: the process's surroundings,
// the run-time system with its static modules and the master of the source
// tree. The collector runs only when asked, never on its own: its walk of
// native classes is not what the harnesses test.
inline void start_system() {
    static bool started = false;
    if (started) return;
    started = true;
    setenv("VESK_MASTER", VESK_SOURCE_DIR "/lib/master.vesk", 0);
    init_process_environment();
    init_runtime(exit);
    locate_master_file();
    load_master_for_main();
    gc_set_enabled(0);
}

// Ends the run as a crash that libFuzzer records with its input.
[[noreturn]] inline void fail(const char *what) {
    fprintf(stderr, "fuzz: %s\n", what);
    abort();
}

// Runs the body under a recovery point: false when an error was thrown
// (the error is dropped). Frames the throw crosses are the body's own.
template <class Body> bool runs_without_error(Body body) {
    recovery_context r;
    if (SETJMP(r)) {
        UNSETJMP(r);
        free_svalue(&throw_value);
        throw_value.type = T_FREE;
        return false;
    }
    body();
    UNSETJMP(r);
    return true;
}

inline size_t type_nodes_in_use() {
    size_t num, bytes;
    count_memory_in_vesk_types(&num, &bytes);
    return num;
}

// The type of a whole compact string, as low_make_vesk_type decodes it (no
// scope wrapper); a malformed string is a thrown error (compact_type.cpp
// here turns the decoder's fatal ends into errors). Reports a decoding that
// stops before the end when whole is set.
inline vesk_type *decoded(const char *bytes, size_t length, bool whole) {
    push_type_mark();
    const char *end;
    if (!runs_without_error([&] { low_make_vesk_type(bytes, bytes + length, &end); })) {
        type_stack_pop_to_mark();
        return nullptr;
    }
    if (whole && end != bytes + length) fail("the decoder stops inside an encoding");
    return pop_unfinished_type();
}

// What the encoding does not carry: program ids above 65535 (written as 0)
// and names with a zero character (cut there).
inline vesk_type *not_carried(vesk_type *t) {
    if (t->kind == T_OBJECT && t->cdr.number > 65535) return t;
    if (t->kind != T_ATTRIBUTE && t->kind != T_NAME) return nullptr;
    const vesk_string *name = t->car.name;
    for (ptrdiff_t i = 0; i < name->len; i++)
        if (!index_shared_string(name, i)) return t;
    return nullptr;
}

// Prints the type, encodes it where the encoding can carry it, and checks
// that the encoding decodes to the same node. Takes the reference.
inline void check_type(vesk_type *t) {
    free_string(describe_type_string(t));
    vesk_string *encoding = nullptr;
    if (runs_without_error([&] { encoding = type_to_string(t); }) && !find_type(t, not_carried)) {
        vesk_type *again = decoded(encoding->str, size_t(encoding->len), true);
        if (!again) fail("the decoder refuses an encoding");
        if (again != t) fail("an encoding decodes to another type");
        drop_type_ref(again);
    }
    if (encoding) free_string(encoding);
    drop_type_ref(t);
}

// Ends an input: the type stack is empty and every node made is freed.
inline void check_nothing_left(size_t nodes_before) {
    if (peek_type_stack()) fail("an input left entries on the type stack");
    if (type_nodes_in_use() != nodes_before) fail("an input left type nodes behind");
}

} // namespace fuzz
