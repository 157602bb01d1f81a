/*
 * Finds the compilation record inside a compiler object's storage, from the object or from the
 * running frame, and lets native code open such a frame for its diagnostics. It also keeps the
 * waits between compilations: report_compile_dependency walks the chain from current_compilation
 * and sets depends_on, and call_compile_dependants later empties a record's dependants list,
 * running the resume callbacks.
 */
#include "compiler/compilation.h"

#include "compiler/compiler_internal.h"
#include "program/object.h"
#include "program/program.h"
#include "runtime/apply.h"
#include "runtime/interpret.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

compilation *current_compilation = nullptr;
compilation_parser *run_yyparse_hook = nullptr;

extern "C" {

compilation *compilation_of(object *o) {
    return reinterpret_cast<compilation *>(o->storage + o->prog->inherits[0].storage_offset + compilation_offset);
}

compilation *compilation_from_frame(void) {
    vesk_frame *f = Vesk_interpreter_pointer ? Vesk_interpreter_pointer->frame_pointer : nullptr;
    if (!f || !vesk_compiler_program || !f->context || f->context->prog != vesk_compiler_program ||
        !f->current_storage)
        return nullptr;
    return reinterpret_cast<compilation *>(f->current_storage + compilation_offset);
}

void enter_compiler(vesk_string *file, INT_TYPE line) {
    object *o = parent_clone_object(vesk_compiler_program, default_compiler_environment,
                                    VESK_COMPILER_CLASS_REF, 0);
    compilation *c = compilation_of(o);
    vesk_frame *f = push_native_frame(o, o->prog);
    f->context = &o->prog->inherits[c->compilation_inherit];
    f->current_storage = o->storage + f->context->storage_offset;
    do_free_object(o); // the frame holds it
    if (file) {
        free_string(c->current_file);
        c->current_file = add_ref(file);
    }
    if (line) c->current_line = int32_t(line);
}

void exit_compiler(void) { pop_vesk_frame(); }

int report_compile_dependency(program *p) {
    compiler_state *state = Vesk_compiler;
    if (state && (p == state->new_program || (state->compiler_flags & COMPILER_FORCE_RESOLVE))) return 0;
    int count = 0;
    for (compilation *c = current_compilation; c; c = c->previous) {
        program *own = c->program_in_progress;
        if (!own || (own->flags & PROGRAM_PASS_1_DONE)) continue;
        // The search starts at the compilation already waited for, so repeated lookups move
        // depends_on outward along the chain and not back to a newer one. Asking again for the
        // same p finds the same record and counts it again.
        for (compilation *other = c->depends_on ? c->depends_on : c->previous; other; other = other->previous) {
            if (other->program_in_progress != p) continue;
            c->depends_on = other;
            count++;
        }
    }
    return count;
}

int call_compile_dependants(compilation *c, int status) {
    int all = 1;
    while (compilation *waiting = c->dependants) {
        // The record is unlinked before its callback runs, and the head is read afresh on each
        // round, so the callback may change the list. The record lies in the storage of self, so
        // that reference is dropped after the callback.
        c->dependants = waiting->next_dependant;
        waiting->next_dependant = nullptr;
        waiting->depends_on = nullptr;
        object *self = waiting->self;
        if (!waiting->resume_callback(waiting->resume_data, status)) all = 0;
        do_free_object(self);
    }
    return all;
}
}
