/*
 * Turns the chain of call frames into the array that backtrace gives, outermost call first.
 * make_backtrace_array walks from the innermost frame outwards, works out which stack slots are
 * arguments, and makes one frame object per call, or a plain array while the frame class does not
 * exist. A frame object answers indexing like ({ file, line, function, arguments... }) and keeps a
 * code position until file or line is first asked for. Arguments that must not be kept alive are
 * replaced by FakeObjects, which hold a program and perhaps a text instead of the object.
 */
#include "classes/backtrace_frames.h"

#include <cstddef>

#include "classes/builtin_classes_internal.h"
#include "library/sprintf.h"
#include "library/value_builtins.h"
#include "library/value_functions.h"
#include "program/line_numbers.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "program/program_relations.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "runtime/trace.h"
#include "values/array.h"
#include "strings/stralloc.h"

namespace {

constexpr int FAKE_OBJECT_CLASS = 4;
constexpr int BACKTRACE_FRAME_CLASS = 5;

// The function number of a frame that runs no identifier.
constexpr uint16_t FRAME_NO_FUNCTION = 0xffff;
// The identifier flag of a function with a varargs tail.
constexpr uint8_t IDENTIFIER_VARARGS_FUNCTION = 0x08;

// Holds no reference, so it can be copied and overwritten without counting.
const svalue destructed_function = {T_INT, SUBTYPE_DESTRUCTED, {.integer = 0}};

backtrace_frame_storage *frame_of(object *o) {
    return reinterpret_cast<backtrace_frame_storage *>(o->storage +
                                                       builtin_class_storage_offset(BACKTRACE_FRAME_CLASS));
}

backtrace_frame_storage *this_frame() {
    return static_cast<backtrace_frame_storage *>(builtin_class_this_storage(BACKTRACE_FRAME_CLASS));
}

void clear_slot(short_svalue *slot, int type) { assign_to_short_svalue(slot, type, &svalue_int_zero); }

// A frame without arguments has no array at all, so null counts as 0.
ptrdiff_t argument_count(const backtrace_frame_storage *f) { return f->args.array ? f->args.array->size : 0; }

void frame_init(object *o) {
    backtrace_frame_storage *f = frame_of(o);
    f->pc = nullptr;
    f->filename = nullptr;
    // -1 means that file and line have not been looked up yet.
    f->lineno = -1;
}

void frame_exit(object *o) {
    backtrace_frame_storage *f = frame_of(o);
    // Only the file name is released here: fun, args and prog are mapped as variables of the
    // class, while filename, pc and lineno are plain C fields.
    if (f->filename) free_string(f->filename);
    f->filename = nullptr;
    f->pc = nullptr;
    f->lineno = -1;
}

// Finds file and line once, from the code position. A file already
// assigned is kept.
void look_up_file_and_line(backtrace_frame_storage *f) {
    // Frames made with no code have lineno 0 from the start and end here.
    if (f->lineno != -1) return;
    INT_TYPE line = 0;
    vesk_string *file = nullptr;
    // low_get_line hands over a reference to the file name, which is either stored or freed below.
    if (f->prog.program && f->pc) file = low_get_line(f->pc, f->prog.program, &line);
    f->pc = nullptr;
    f->lineno = int32_t(line);
    if (file && !f->filename)
        f->filename = file;
    else if (file)
        free_string(file);
    // The program was held only for the lookup, so the frame's reference to it is dropped now.
    clear_slot(&f->prog, T_PROGRAM);
}

// Pushes element i (checked) of the frame.
void push_element(backtrace_frame_storage *f, ptrdiff_t i) {
    // Indexes 0, 1 and 2 are file, line and function; index 4 is the second argument. From 3 on
    // the array exists, since the caller checked i against 3 + argument_count.
    if (i == 0) {
        look_up_file_and_line(f);
        if (f->filename)
            push_string(add_ref(f->filename));
        else
            push_int(0);
    } else if (i == 1) {
        look_up_file_and_line(f);
        push_int(f->lineno);
    } else if (i == 2) {
        push_svalue(&f->fun);
    } else {
        push_svalue(&f->args.array->item[i - 3]);
    }
}

void frame_get_fun(int args) {
    if (args) wrong_number_of_args_error("`->fun", args, 0);
    push_svalue(&this_frame()->fun);
}

void frame_set_fun(int args) {
    if (args != 1) wrong_number_of_args_error("`->fun=", args, 1);
    backtrace_frame_storage *f = this_frame();
    // The reference of the stack value moves into the slot, so the stack pointer drops without a
    // free. The old value goes last, when the slot and the stack are already consistent.
    svalue old = f->fun;
    f->fun = Vesk_sp()[-1];
    --Vesk_sp();
    free_svalue(&old);
    push_int(0);
}

void frame_is_type(int args) {
    if (args != 1) wrong_number_of_args_error("_is_type", args, 1);
    svalue *a = Vesk_sp() - 1;
    if (a->type != T_STRING) bad_argument("_is_type", args, 1, "string");
    // Shared strings are unique, so equal text means equal pointers; when no shared "array"
    // exists, the argument cannot be it.
    vesk_string *array_name = find_shared_cstring("array");
    bool yes = array_name && a->u.string == array_name;
    pop_stack();
    push_int(yes);
}

// The arguments of a _sprintf method checked and popped: whether the
// conversion asked for is 'O'.
bool sprintf_asks_for_o(int args) {
    if (args < 1 || args > 2) wrong_number_of_args_error("_sprintf", args, args < 1 ? 1 : 2);
    svalue *a = Vesk_sp() - args;
    if (a[0].type != T_INT) bad_argument("_sprintf", args, 1, "int");
    if (args == 2 && a[1].type != T_MAPPING && !(a[1].type == T_INT && a[1].u.integer == 0))
        bad_argument("_sprintf", args, 2, "mapping(mixed:mixed)|void");
    bool o = a[0].u.integer == 'O';
    pop_n_elems(args);
    return o;
}

// The 'O' text: "backtrace_frame(FILE:LINE, FUNCTION(), Args: N)".
void frame_sprintf(int args) {
    bool o = sprintf_asks_for_o(args);
    if (!o) {
        push_undefined();
        return;
    }
    backtrace_frame_storage *f = this_frame();
    push_text("backtrace_frame(%s%s%s)");
    look_up_file_and_line(f);
    if (f->filename) {
        push_text("%s:%d, ");
        push_string(add_ref(f->filename));
        push_int(f->lineno);
        f_sprintf(3);
    } else {
        push_text("Unknown file, ");
    }
    if (f->fun.type == T_FUNCTION && f->fun.u.object->prog) {
        push_text("%s(), ");
        push_svalue(&f->fun);
        f_function_name(1);
        f_sprintf(2);
    } else if (f->fun.type == T_FUNCTION) {
        // The function's object has been destructed; dropping the function lets the object go, and
        // later reads find the destructed zero.
        free_svalue(&f->fun);
        f->fun = destructed_function;
        push_text("destructed_function(), ");
    } else if (f->fun.type == T_PROGRAM) {
        push_text("program(), ");
    } else if (f->fun.type == T_STRING) {
        push_text("%s(), ");
        push_svalue(&f->fun);
        f_sprintf(2);
    } else {
        push_text("destructed_function(), ");
    }
    if (f->args.array) {
        push_text("Args: %d");
        push_int(f->args.array->size);
        f_sprintf(2);
    } else {
        push_text("No args");
    }
    f_sprintf(4);
}

void frame_sizeof(int args) {
    if (args) wrong_number_of_args_error("_sizeof", args, 0);
    push_int(3 + argument_count(this_frame()));
}

void frame_index(int args) {
    if (args < 1 || args > 2) wrong_number_of_args_error("`[]", args, args < 1 ? 1 : 2);
    svalue *a = Vesk_sp() - args;
    if (a[0].type != T_INT) bad_argument("`[]", args, 1, "int");
    bool ranged = args == 2 && !(a[1].type == T_INT && a[1].subtype == UNDEFINED);
    if (ranged && a[1].type != T_INT) bad_argument("`[]", args, 2, "int|void");
    backtrace_frame_storage *f = this_frame();
    ptrdiff_t size = 3 + argument_count(f);
    INT_TYPE index = a[0].u.integer;
    if (!ranged) {
        if (index < 0)
            index_error("vesk_frame->`[]", a, args, nullptr, a, "Indexing with negative index (%ld)\n", long(index));
        if (index >= size)
            index_error("vesk_frame->`[]", a, args, nullptr, a, "Indexing with too large index (%ld)\n", long(index));
        push_element(f, index);
    } else {
        INT_TYPE end = a[1].u.integer;
        // Empty ranges are settled first, so [-3..-1] gives an empty array while [-1..2] goes on
        // to the error for a negative start.
        if (end < 0 || end < index || index >= size) {
            pop_n_elems(args);
            push_array(allocate_array(0));
            return;
        }
        if (index < 0)
            bad_arg_error("`[]", a, args, 1, "int(0..)", a,
                          "Bad argument 1 to backtrace_frame->`[](): Expected int(0..%d)\n", int(size - 1));
        // The end is clipped: with size 5, [2..9] becomes [2..4] and gives 3 elements.
        if (end > size - 1) end = size - 1;
        for (INT_TYPE i = index; i <= end; i++) push_element(f, i);
        debug_f_aggregate(int(end - index + 1));
    }
    svalue result = *--Vesk_sp();
    pop_n_elems(args);
    *Vesk_sp()++ = result;
}

void frame_assign_index(int args) {
    if (args != 2) wrong_number_of_args_error("`[]=", args, 2);
    svalue *a = Vesk_sp() - 2;
    if (a[0].type != T_INT) bad_argument("`[]=", args, 1, "int");
    backtrace_frame_storage *f = this_frame();
    ptrdiff_t size = 3 + argument_count(f);
    INT_TYPE index = a[0].u.integer;
    // Unlike reading, assignment accepts negative indexes: with size 5, -1 becomes 4, the second
    // argument.
    if (index < -size || index >= size)
        index_error("vesk_frame->`[]=", a, args, nullptr, a, "Index %ld is out of array range 0..%d,\n", long(index),
                    int(size - 1));
    if (index < 0) index += size;
    // The lookup must come before the store: an assigned line would make lineno differ from -1,
    // and the file would then never be found.
    if (index < 3) look_up_file_and_line(f);
    svalue *value = &a[1];
    if (index == 0) {
        if (value->type == T_STRING) {
            if (f->filename) free_string(f->filename);
            f->filename = add_ref(value->u.string);
        } else if (value->type == T_INT && value->u.integer == 0) {
            if (f->filename) free_string(f->filename);
            f->filename = nullptr;
        } else {
            bad_argument("`[]=", args, 2, "string|int(0..0)");
        }
    } else if (index == 1) {
        if (value->type != T_INT) bad_argument("`[]=", args, 2, "int(1..)");
        f->lineno = int32_t(value->u.integer);
    } else if (index == 2) {
        svalue old = f->fun;
        add_ref_svalue(value);
        f->fun = *value;
        free_svalue(&old);
    } else {
        // An index past 2 passes the size check only when arguments exist, so the array is not
        // null.
        svalue position = {T_INT, 0, {.integer = index - 3}};
        simple_set_index(f->args.array, &position, value);
    }
    svalue result = *value;
    // The assignment's result is the value itself; it needs a reference of its own before the
    // arguments are popped.
    add_ref_svalue(&result);
    pop_n_elems(args);
    *Vesk_sp()++ = result;
}

const builtin_function_row frame_methods[] = {
#include "classes/backtrace_frame_methods.inc"
};

} // namespace

namespace {

// Set while make_fake_object runs a described object's _sprintf.
thread_local bool describing_fake_object = false;

void end_describing(void *) { describing_fake_object = false; }

fake_object_storage *this_fake() {
    return static_cast<fake_object_storage *>(builtin_class_this_storage(FAKE_OBJECT_CLASS));
}

void fake_create(int args) {
    if (args > 2) wrong_number_of_args_error("create", args, 2);
    svalue *a = Vesk_sp() - args;
    program *p = nullptr;
    // An undefined first argument means no program; make_fake_object passes it for a null or
    // destructed object.
    if (args >= 1 && !(a[0].type == T_INT && a[0].subtype == UNDEFINED)) p = program_from_svalue(&a[0]);
    vesk_string *description = nullptr;
    if (args == 2 && !(a[1].type == T_INT && a[1].u.integer == 0)) {
        if (a[1].type != T_STRING) bad_argument("create", args, 2, "string|void");
        // Borrowed from the stack, so the arguments stay there until the slots are assigned.
        description = a[1].u.string;
    }
    fake_object_storage *s = this_fake();
    svalue prog = {T_PROGRAM, 0, {.program = p}};
    if (p)
        assign_to_short_svalue(&s->prog, T_PROGRAM, &prog);
    else
        clear_slot(&s->prog, T_PROGRAM);
    svalue text = {T_STRING, 0, {.string = description}};
    if (description)
        assign_to_short_svalue(&s->description, T_STRING, &text);
    else
        clear_slot(&s->description, T_STRING);
    pop_n_elems(args);
    push_int(0);
}

void fake_sprintf(int args) {
    bool o = sprintf_asks_for_o(args);
    fake_object_storage *s = this_fake();
    // Conversions other than 'O' fall through to the program's text, as does a FakeObject without
    // a description.
    if (o && s->description.string) {
        push_string(add_ref(s->description.string));
        return;
    }
    push_text("%O()");
    program *p = s->prog.program ? s->prog.program : builtin_class_program(FAKE_OBJECT_CLASS);
    p->refs++;
    *Vesk_sp()++ = {T_PROGRAM, 0, {.program = p}};
    f_sprintf(2);
}

const builtin_function_row fake_object_methods[] = {
#include "classes/fake_object_methods.inc"
};

// Arguments that are objects to be destructed at once or wiped when freed
// become FakeObjects, so that the backtrace neither keeps them alive nor
// holds their contents.
void replace_fragile_arguments(array *args) {
    // The type field must be up to date here; frame_object fixes it just before the call.
    if (!(args->type_field & BIT_OBJECT)) return;
    for (ptrdiff_t i = 0; i < args->size; i++) {
        svalue *v = &args->item[i];
        if (v->type != T_OBJECT || !v->u.object->prog) continue;
        if (!(v->u.object->prog->flags & (PROGRAM_DESTRUCT_IMMEDIATE | PROGRAM_CLEAR_STORAGE))) continue;
        // Built first, because it reads the object and may call its _sprintf; only then is the
        // argument released.
        object *fake = make_fake_object(v->u.object);
        free_svalue(v);
        *v = {T_OBJECT, 0, {.object = fake}};
    }
}

// The number of arguments of frame f to show: those passed that the
// function keeps, but no more than lie between its locals and the stack top
// or the locals of the frame inside it.
ptrdiff_t shown_arguments(const vesk_frame *f, const svalue *top, const svalue *inner_locals) {
    if (!f->locals) return 0;
    // A compiled function drops the arguments beyond those it declares as
    // it starts, and its locals take their slots.
    ptrdiff_t n = f->args < f->num_args ? f->args : f->num_args;
    // With 3 passed and 2 kept, n starts at 2; a single slot below the top cuts it to 1.
    if (n > top - f->locals) n = top - f->locals;
    if (inner_locals && n > inner_locals - f->locals) n = inner_locals - f->locals;
    return n < 0 ? 0 : n;
}

// The frame whose code position places frame f: f itself when it runs
// compiled code, else the nearest calling frame that does, so that a native
// function is placed at its call; null when none runs compiled code.
const vesk_frame *frame_with_code(const vesk_frame *f) {
    while (f && !f->pc) f = f->next;
    return f;
}

// The frame object of call frame f with the arguments given.
object *frame_object(vesk_frame *f, const svalue *args, ptrdiff_t nargs, const svalue *tail) {
    // The stack comes to own the object; the returned pointer is borrowed until the caller takes
    // the value off.
    object *frame = low_clone(builtin_class_program(BACKTRACE_FRAME_CLASS));
    call_c_initializers(frame);
    // On the stack, so that an error while it is filled releases it.
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = frame}};
    backtrace_frame_storage *s = frame_of(frame);
    const vesk_frame *placed = frame_with_code(f);
    // Stores only the program and the position, with a reference so that the program outlives the
    // call; look_up_file_and_line searches the line on demand.
    if (program *code = placed ? frame_code_program(placed) : nullptr) {
        code->refs++;
        s->prog.program = code;
        s->pc = placed->pc;
    } else {
        s->lineno = 0;
    }
    s->fun = destructed_function;
    object *o = f->current_object;
    // A frame that runs no identifier is shown by its program, any other by object and function
    // number. destructed_function stays when the object is missing or has no program.
    if (o && o->prog && f->fun == FRAME_NO_FUNCTION) {
        o->prog->refs++;
        s->fun = {T_PROGRAM, 0, {.program = o->prog}};
    } else if (o && o->prog) {
        o->refs++;
        s->fun = {T_FUNCTION, f->fun, {.object = o}};
    }
    ptrdiff_t extra = tail ? tail->u.array->size : 0;
    if (nargs + extra > 0) {
        array *a = allocate_array(nargs + extra);
        // Stored in the frame before it is filled, because replace_fragile_arguments can run
        // script code that raises an error.
        s->args.array = a;
        assign_svalues_no_free(a->item, args, size_t(nargs), BIT_MIXED);
        if (extra) assign_svalues_no_free(a->item + nargs, tail->u.array->item, size_t(extra), BIT_MIXED);
        array_fix_type_field(a);
        replace_fragile_arguments(a);
    }
    return frame;
}

// Before the frame class exists, the frame as the array ({ file, line,
// function, arguments... }), file and line found at once.
array *frame_array(vesk_frame *f, const svalue *args, ptrdiff_t nargs, const svalue *tail) {
    ptrdiff_t extra = tail ? tail->u.array->size : 0;
    array *frame = allocate_array(3 + nargs + extra);
    const vesk_frame *placed = frame_with_code(f);
    if (program *code = placed ? frame_code_program(placed) : nullptr) {
        // An array has no place for a code position, so the line is searched now. When no file is
        // found, both slots keep the fresh array's 0.
        INT_TYPE line = 0;
        if (vesk_string *file = low_get_line(placed->pc, code, &line)) {
            frame->item[0] = {T_STRING, 0, {.string = file}};
            frame->item[1].u.integer = line;
        }
    }
    object *o = f->current_object;
    if (o && o->prog && f->fun == FRAME_NO_FUNCTION) {
        o->prog->refs++;
        frame->item[2] = {T_PROGRAM, 0, {.program = o->prog}};
    } else if (o && o->prog) {
        o->refs++;
        frame->item[2] = {T_FUNCTION, f->fun, {.object = o}};
    } else {
        frame->item[2] = destructed_function;
    }
    assign_svalues_no_free(frame->item + 3, args, size_t(nargs), BIT_MIXED);
    if (extra) assign_svalues_no_free(frame->item + 3 + nargs, tail->u.array->item, size_t(extra), BIT_MIXED);
    array_fix_type_field(frame);
    return frame;
}

// The array of the varargs tail of f, or null. A function with such a tail
// counts the array as its last argument; it is taken off the count and its
// elements are shown in its place.
const svalue *varargs_tail(const vesk_frame *f, ptrdiff_t *nargs) {
    object *o = f->current_object;
    if (!o || !o->prog || f->fun == FRAME_NO_FUNCTION || *nargs < 1) return nullptr;
    const identifier *id = ID_FROM_INT(o->prog, f->fun);
    if (!(id->identifier_flags & IDENTIFIER_VARARGS_FUNCTION)) return nullptr;
    // For one plain parameter and a tail, called with 1, 2, 3, the locals hold 1 and ({ 2, 3 }):
    // nargs is 2, the slot is locals[1], and nargs drops to 1 while the tail adds 2.
    const svalue *slot = f->locals + *nargs - 1;
    // A slot that holds no array is shown as a plain argument, and nargs keeps its value.
    if (slot->type != T_ARRAY) return nullptr;
    --*nargs;
    return slot;
}

} // namespace

void define_backtrace_frame_class(void) {
    ptrdiff_t offset = builtin_class_storage_offset(BACKTRACE_FRAME_CLASS);
    map_variable("_fun", "mixed", ID_PROTECTED | ID_PRIVATE,
                 offset + ptrdiff_t(offsetof(backtrace_frame_storage, fun)), VESK_T_MIXED);
    map_variable("args", "array(mixed)", 0, offset + ptrdiff_t(offsetof(backtrace_frame_storage, args)), T_ARRAY);
    map_variable("prog", "program", ID_PROTECTED | ID_PRIVATE,
                 offset + ptrdiff_t(offsetof(backtrace_frame_storage, prog)), T_PROGRAM);
    set_init_callback(frame_init);
    set_exit_callback(frame_exit);
    add_builtin_methods(frame_methods, sizeof frame_methods / sizeof frame_methods[0]);
}

void define_fake_object_class(void) {
    ptrdiff_t offset = builtin_class_storage_offset(FAKE_OBJECT_CLASS);
    map_variable("prog", "program", ID_PROTECTED | ID_PRIVATE | ID_HIDDEN,
                 offset + ptrdiff_t(offsetof(fake_object_storage, prog)), T_PROGRAM);
    map_variable("description", "string", ID_PROTECTED,
                 offset + ptrdiff_t(offsetof(fake_object_storage, description)), T_STRING);
    add_builtin_methods(fake_object_methods, sizeof fake_object_methods / sizeof fake_object_methods[0]);
}

extern "C" {

object *make_fake_object(object *o) {
    program *fake = builtin_class_program(FAKE_OBJECT_CLASS);
    if (!o || !o->prog) {
        push_undefined();
        return debug_clone_object(fake, 1);
    }
    o->prog->refs++;
    *Vesk_sp()++ = {T_PROGRAM, 0, {.program = o->prog}};
    int args = 1;
    int sprintf_ref = find_identifier("_sprintf", o->prog);
    // A _sprintf that itself builds a backtrace holding such an object
    // would describe it again without end: inside one, FakeObjects get no
    // description. The guard is lifted when an error passes it too. While an
    // error is being built no script code runs, since any error in it would
    // be fatal.
    if (sprintf_ref >= 0 && !describing_fake_object && !error_in_progress) {
        onerror_entry guard;
        describing_fake_object = true;
        // From here an error runs end_describing as well, or the thread would keep the flag set
        // and later FakeObjects would get no description.
        set_onerror(&guard, end_describing, nullptr);
        push_int('O');
        // The result stays on the stack as the second argument of create, which accepts a string
        // or 0 and rejects anything else.
        mega_apply(APPLY_LOW, 1, o, sprintf_ref);
        // Runs end_describing on the normal path and retires the guard before its scope ends.
        call_and_unset_onerror(&guard);
        args = 2;
    }
    return debug_clone_object(fake, args);
}

void make_backtrace_array(Vesk_interpreter *state) {
    ptrdiff_t frames = 0;
    for (vesk_frame *f = state->frame_pointer; f; f = f->next) frames++;
    // The frames' arguments lie below the stack top as it is now.
    const svalue *top = state->stack_pointer;
    // Made after top is read, since pushing it raises the stack and its slot could then count as
    // an argument.
    array *backtrace = allocate_array(frames);
    push_array(backtrace);
    const svalue *inner_locals = nullptr;
    ptrdiff_t i = frames;
    for (vesk_frame *f = state->frame_pointer; f; f = f->next) {
        ptrdiff_t nargs = shown_arguments(f, top, inner_locals);
        // May lower nargs by one, so it follows shown_arguments.
        const svalue *tail = varargs_tail(f, &nargs);
        inner_locals = f->locals;
        if (builtin_class_program(BACKTRACE_FRAME_CLASS))
            frame_object(f, f->locals, nargs, tail);
        else
            push_array(frame_array(f, f->locals, nargs, tail));
        // Both branches leave one value on the stack, and its reference moves into the array. With
        // 3 frames the innermost lands at index 2 and the outermost at 0.
        backtrace->item[--i] = *--Vesk_sp();
    }
    array_fix_type_field(backtrace);
}

void f_backtrace(int args) {
    if (args) wrong_number_of_args_error("backtrace", args, 0);
    make_backtrace_array(Vesk_interpreter_pointer);
}

svalue backtrace_frame_of_array(array *frame) {
    // Takes over the caller's reference to frame, which must have at least 3 elements: it is
    // either returned as it is or freed once its parts are copied.
    program *p = builtin_class_program(BACKTRACE_FRAME_CLASS);
    if (!p) return {T_ARRAY, 0, {.array = frame}};
    object *o = low_clone(p);
    call_c_initializers(o);
    backtrace_frame_storage *s = frame_of(o);
    if (frame->item[0].type == T_STRING) s->filename = add_ref(frame->item[0].u.string);
    // A line other than -1 also marks the lookup as done; no program or position is stored to
    // search.
    s->lineno = int32_t(frame->item[1].u.integer);
    add_ref_svalue(&frame->item[2]);
    s->fun = frame->item[2];
    // With exactly 3 elements args stays null, as in frame_object.
    if (frame->size > 3) s->args.array = friendly_slice_array(frame, 3, frame->size);
    free_array(frame);
    return {T_OBJECT, 0, {.object = o}};
}
}
