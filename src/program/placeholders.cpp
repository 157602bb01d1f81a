/*
 * Builds three built-in programs and one placeholder object, and releases them at exit. A
 * trampoline object holds a counted frame, and a function value of its call method stands for a
 * function of that frame's object; negation, printing and the destructed test depend on whether
 * that object still has its program. The collector callbacks walk from the frame through its
 * scopes to report the values held there. The placeholder object returns itself when called or
 * indexed, and the null program is left empty.
 */
#include "program/placeholders.h"

#include "base/dynamic_buffer.h"
#include "gc/gc_markers.h"
#include "gc/gc_native.h"
#include "gc/gc_svalue.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "values/describe_svalue.h"
#include "strings/stralloc.h"

program *vesk_trampoline_program = nullptr;
program *null_program = nullptr;
program *placeholder_program = nullptr;
object *placeholder_object = nullptr;

namespace {
constexpr int OPT_SIDE_EFFECT_AND_EXTERNAL = 0x24;

// The reference number of the trampoline class's `().
int trampoline_call_ref = -1;

// Valid inside a method or event callback of the trampoline class, where the running frame's
// storage is the trampoline's.
trampoline_storage *this_trampoline() {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    return reinterpret_cast<trampoline_storage *>(f->current_storage);
}

// A trampoline without a frame counts as gone here, while is_destructed_trampoline_call answers 0
// for it.
bool frame_is_gone(const trampoline_storage *t) {
    return !t->frame || !t->frame->current_object || !t->frame->current_object->prog;
}

// A call through a trampoline has to be handled before this body is entered; getting here is an
// error.
void trampoline_call(int) { Vesk_error("Internal error: Trampoline magic failed!\n"); }

void trampoline_not(int args) {
    pop_n_elems(args);
    push_int(frame_is_gone(this_trampoline()) ? 1 : 0);
}

void trampoline_sprintf(int args) {
    trampoline_storage *t = this_trampoline();
    svalue *first = Vesk_sp() - args;
    // The argument count is tested first, because with no arguments first points at the free top
    // of the stack.
    bool describe = args > 0 && first->type == T_INT && first->u.integer == 'O' && !frame_is_gone(t);
    if (!describe) {
        pop_n_elems(args);
        push_int(0);
        return;
    }
    object *o = t->frame->current_object;
    // The temporary function value owns this reference, which keeps the object's record in place
    // while it is described; free_svalue gives it back.
    o->refs++;
    svalue function = {T_FUNCTION, uint16_t(t->func), {.object = o}};
    dynamic_buffer saved;
    init_buf(&saved);
    onerror_entry abandon;
    // The handler covers just the describing step: an error there abandons the buffer, and on
    // success the buffer is turned into the string.
    set_onerror(&abandon, abandon_buf_on_error, &saved);
    describe_svalue(&function, 0, nullptr);
    unset_onerror(&abandon);
    vesk_string *text = debug_free_buf(&saved);
    free_svalue(&function);
    pop_n_elems(args);
    push_string(text);
}

void trampoline_init(object *o) {
    auto *t = static_cast<trampoline_storage *>(get_storage(o, vesk_trampoline_program));
    t->frame = nullptr;
}

// The object's program is already gone when its exit runs: the storage is
// the event frame's.
void trampoline_exit(object *) {
    trampoline_storage *t = this_trampoline();
    vesk_frame *f = t->frame;
    // The field is cleared before the count is dropped, so code reached through the release finds
    // no frame here.
    t->frame = nullptr;
    if (f && --f->refs == 0) release_vesk_frame(f);
}

// The current object and program of a frame as values, for the collector's
// value routines; their count.
int frame_holdings(const vesk_frame *f, svalue *held) {
    // held needs room for two values. They borrow the frame's pointers and add no references, so
    // they must not be freed.
    int n = 0;
    if (f->current_object) held[n++] = {T_OBJECT, 0, {.object = f->current_object}};
    if (f->current_program) held[n++] = {T_PROGRAM, 0, {.program = f->current_program}};
    return n;
}

bool locals_on_heap(const vesk_frame *f) { return f->flags & VESK_FRAME_MALLOCED_LOCALS; }

// Check pass: the trampoline's frame, the first time the collector counts
// it, reports its object, its program and (when they moved to the heap) its
// locals, then so does each scope frame whose enclosing frame's locals
// moved, until one is counted already.
void trampoline_gc_check(object *) {
    for (vesk_frame *f = this_trampoline()->frame; f; f = f->scope) {
        // The marker's count is 0 on the first visit. When two trampolines share a frame, the
        // second one adds its count and stops, as the frame's values and the scopes behind it were
        // reported by the first.
        if (module_get_gc_marker(f)->refs++) return;
        svalue held[2];
        real_gc_check_svalues(held, size_t(frame_holdings(f, held)));
        // Locals that are not on the heap are not reported, and the walk ends at such a frame.
        if (!locals_on_heap(f)) return;
        real_gc_check_svalues(f->locals, f->num_locals);
    }
}

// The mark and cycle-check passes and the memory visits follow the same
// frames: their values are marked, queued for the cycle check or visited.
void trampoline_gc_recurse(object *) {
    // There is no marker test in this walk, so a frame shared by two trampolines is reported for
    // both.
    for (vesk_frame *f = this_trampoline()->frame; f; f = f->scope) {
        svalue held[2];
        gc_report_svalues(held, size_t(frame_holdings(f, held)));
        if (!locals_on_heap(f)) return;
        gc_report_svalues(f->locals, f->num_locals);
    }
}

void placeholder_self(int args) {
    pop_n_elems(args);
    // The value pushed takes a reference of its own; the one behind the global pointer stays until
    // exit.
    placeholder_object->refs++;
    svalue *s = Vesk_sp()++;
    *s = {T_OBJECT, 0, {.object = placeholder_object}};
}

void placeholder_sprintf(int args) {
    // Tested before the arguments are popped, since popping frees them.
    bool describe = args > 0 && Vesk_sp()[-args].type == T_INT && Vesk_sp()[-args].u.integer == 'O';
    pop_n_elems(args);
    if (describe)
        push_string(make_shared_string("__placeholder_object"));
    else
        push_int(0);
}

constexpr char SPRINTF_TYPE[] = "function(int, mapping(mixed:mixed)|void:string)";
} // namespace

extern "C" {

// The storage, methods and callbacks of a class are registered between its start and end calls, as
// they apply to the program being built.
void init_placeholder_classes(void) {
    debug_start_new_program(__LINE__, __FILE__);
    low_add_storage(sizeof(trampoline_storage), alignof(trampoline_storage), 0);
    vesk_add_function2("`()", trampoline_call, "function(zero|void ...:mixed|void)", 0,
                       OPT_SIDE_EFFECT_AND_EXTERNAL);
    vesk_add_function2("`!", trampoline_not, "function(void:int)", 0, OPT_SIDE_EFFECT_AND_EXTERNAL);
    vesk_add_function2("_sprintf", trampoline_sprintf, SPRINTF_TYPE, 0, OPT_SIDE_EFFECT_AND_EXTERNAL);
    set_init_callback(trampoline_init);
    set_exit_callback(trampoline_exit);
    set_gc_check_callback(trampoline_gc_check);
    set_gc_recurse_callback(trampoline_gc_recurse);
    vesk_trampoline_program = debug_end_program();
    // Kept so that a function value can be recognised as a trampoline call by comparing its
    // subtype; the number exists once the program is complete.
    trampoline_call_ref = find_identifier("`()", vesk_trampoline_program);

    debug_start_new_program(__LINE__, __FILE__);
    null_program = debug_end_program();
    add_global_program("__null_program", null_program);

    debug_start_new_program(__LINE__, __FILE__);
    vesk_add_function2("`()", placeholder_self, "function(mixed ...:object)", 0, OPT_SIDE_EFFECT_AND_EXTERNAL);
    vesk_add_function2("`[]", placeholder_self, "function(mixed:object)", 0, OPT_SIDE_EFFECT_AND_EXTERNAL);
    vesk_add_function2("_sprintf", placeholder_sprintf, SPRINTF_TYPE, 0, OPT_SIDE_EFFECT_AND_EXTERNAL);
    placeholder_program = debug_end_program();
    placeholder_object = fast_clone_object(placeholder_program);
    svalue value = {T_OBJECT, 0, {.object = placeholder_object}};
    add_builtin_constant("__placeholder_object", &value);
}

int is_destructed_trampoline_call(const svalue *v) {
    // A callable function value is excluded before its payload is used as an object with a
    // reference number.
    if (v->type != T_FUNCTION || v->subtype == SUBTYPE_CALLABLE) return 0;
    object *o = v->u.object;
    // The null test matters because a destructed object has a null program too: while the class
    // does not exist, the comparison alone would match such an object.
    if (!vesk_trampoline_program || o->prog != vesk_trampoline_program) return 0;
    if (v->subtype != trampoline_call_ref) return 0;
    auto *t = static_cast<const trampoline_storage *>(get_storage(o, vesk_trampoline_program));
    return t->frame && (!t->frame->current_object || !t->frame->current_object->prog);
}

void exit_placeholder_classes(void) {
    // The placeholder object goes before its program. Clearing the trampoline pointer further down
    // makes is_destructed_trampoline_call answer 0 from then on.
    do_free_object(placeholder_object);
    placeholder_object = nullptr;
    do_free_program(placeholder_program);
    placeholder_program = nullptr;
    do_free_program(null_program);
    null_program = nullptr;
    do_free_program(vesk_trampoline_program);
    vesk_trampoline_program = nullptr;
}
}
