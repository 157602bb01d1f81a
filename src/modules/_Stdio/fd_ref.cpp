/*
 * Builds a class whose objects hold one value, _fd, and pass their method calls on to the file
 * object in it. init_fd_ref_class defines one identifier per entry of fd_methods, all sharing the
 * C function fd_ref_forward, which learns from the running frame which name was called. Names and
 * most types are taken from file_program, so that program has to be built first. fd_ref_target
 * reaches the same value from outside a call, through the offset kept in fd_offset.
 */
#include "modules/_Stdio/fd_ref.h"

#include <cstdio>
#include <cstring>

#include "modules/_Stdio/fd_class.h"
#include "modules/_Stdio/stdio_ids.h"
#include "modules/_Stdio/stdio_module.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "types/type_parser.h"
#include "types/vesk_types.h"

program *fd_ref_program = nullptr;

namespace {

ptrdiff_t fd_offset = 0;

void fd_ref_init(object *) {
    // Starts with an Fd made from descriptor -1, so that a method called before _fd is assigned
    // still finds an object of the right type.
    svalue *fd = reinterpret_cast<svalue *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
    *fd = {T_OBJECT, 0, {.object = file_make_object_from_fd(-1, 0, 0)}};
}

// Calls the Fd method named like the running forwarder in the object of _fd.
void fd_ref_forward(int args) {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    const svalue *target = reinterpret_cast<const svalue *>(f->current_storage);
    if (target->type != T_OBJECT || !target->u.object->prog) Vesk_error("Stdio.File(): not open.\n");
    object *o = target->u.object;
    // The subtype says which inherit of the target's program is meant, so an object that inherits
    // Fd can be a target too.
    inherit *inh = &o->prog->inherits[target->subtype];
    if (inh->prog != file_program) Vesk_error("Wrong type of object in Stdio.File->_fd\n");
    const vesk_string *name = ID_FROM_INT(f->current_program, f->fun)->name;
    int ref = find_reference_by_name(file_program, name);
    // Numbers found in file_program are shifted by the inherit's identifier_level: a method found
    // at 5 with a level of 12 is called as 17.
    mega_apply(APPLY_LOW, args, o, ref + inh->identifier_level);
}

} // namespace

extern "C" {

const svalue *fd_ref_target(object *o) {
    if (!fd_ref_program || !o->prog) return nullptr;
    for (int i = 0; i < o->prog->num_inherits; i++)
        if (o->prog->inherits[i].prog == fd_ref_program)
            return reinterpret_cast<const svalue *>(o->storage + o->prog->inherits[i].storage_offset + fd_offset);
    return nullptr;
}

void init_fd_ref_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = FD_REF_PROGRAM_ID;
    fd_offset = low_add_storage(sizeof(svalue), alignof(svalue), 0);
    map_variable("_fd", "object", 0, fd_offset, VESK_T_MIXED);
    set_init_callback(fd_ref_init);
    for (int i = 0; i < fd_method_count; i++) {
        vesk_string *n = make_shared_string(fd_methods[i].name);
        int ref = find_reference_by_name(file_program, n);
        free_string(n);
        identifier *id = ID_FROM_INT(file_program, ref);
        // `<< gives back the object it was called in, here the Fd_ref.
        vesk_type *type = nullptr;
        if (!strcmp(fd_methods[i].name, "`<<")) {
            char text[64];
            snprintf(text, sizeof text, "function(mixed:object(implements %d))", FD_REF_PROGRAM_ID);
            type = parse_type(text);
        } else {
            type = id->type;
            // The type stays in use by file_program's identifier, so the new holder needs a
            // reference of its own.
            type->refs++;
        }
        identifier_func func;
        func.c_fun = fd_ref_forward;
        define_function_identifier(id->name, type, 0, IDENTIFIER_C_FUNCTION, &func, 0x24);
    }
    fd_ref_program = debug_end_program();
    add_program_constant("Fd_ref", fd_ref_program, 0);
}

void exit_fd_ref_class(void) {
    if (fd_ref_program) do_free_program(fd_ref_program);
    fd_ref_program = nullptr;
}
}
