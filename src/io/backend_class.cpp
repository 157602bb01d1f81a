/*
 * Registers the script-level classes over poll_backend: Backend, its nested CallOut, and
 * SelectBackend, which inherits Backend and adds the event set that a pass needs. A script's
 * call_out() clones a CallOut whose parent is the backend; the clone's create files it in that
 * backend's heap and wakes a waiting pass. Script functions read arguments from the interpreter
 * stack and leave one result there. init_backend_classes builds Backend before SelectBackend, then
 * clones the default backend, and default_backend points into that clone's storage.
 * exit_backend_classes therefore clears the pointer before it destructs the object.
 */
#include "io/backend_class.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "gc/gc_native.h"
#include "io/backend.h"
#include "io/backend_select.h"
#include "io/call_outs.h"
#include "library/memory_builtins.h"
#include "platform/clocks.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/array_stack.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "threads/thread_state.h"
#include "values/array.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {

// The storage of Backend: the backend, which starts with its
// backend_storage, then its number.
struct backend_object {
    // Must stay the first member: the storage found through Backend_program is cast straight to
    // poll_backend and to backend_storage.
    poll_backend b;
    int32_t id;
};

// The two programs here and Backend_program each carry the reference that end_class took, which
// exit_backend_classes drops.
program *call_out_program;
program *select_backend_program;
ptrdiff_t select_set_offset; // of the event set in SelectBackend's storage
// The reference number of CallOut inside Backend, which parent_clone_object needs to tie a clone
// to its parent.
int call_out_identifier;
// Numbers start at 0 and are handed out by backend_init, so a clone that create then rejects has
// still used one up.
int32_t next_backend_id;
callback *call_out_usage;

constexpr int CALL_OUT_REFERENCE_FLAGS = 19;

object *current_object() {
    return Vesk_interpreter_pointer->frame_pointer->current_object;
}
void *current_storage() {
    return Vesk_interpreter_pointer->frame_pointer->current_storage;
}
backend_object *this_backend() {
    return static_cast<backend_object *>(current_storage());
}

void push_object_ref(object *o) {
    o->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

// The UNDEFINED subtype lets a script tell "no such call-out" from an ordinary -1.
void push_undefined_minus_one() {
    *Vesk_sp()++ = {T_INT, UNDEFINED, {.integer = -1}};
}

// Finds the arguments by counting down from the stack top, so it must be called before any of them
// is popped. When the argument in question is absent (which greater than args), the error carries
// a null value in its place.
VESK_NORETURN void bad_arg(const char *fname, int args, int which, const char *expected) {
    svalue *argv = Vesk_sp() - args;
    bad_arg_error(fname, argv, args, which, expected, which <= args ? argv + which - 1 : nullptr,
                  "Bad argument %d to %s(). Expected %s.\n", which, fname, expected);
}

void exact_args(const char *name, int args, int wanted) {
    if (args != wanted) wrong_number_of_args_error(name, args, wanted);
}

// The program just ended, added to the enclosing one as a constant with the
// flags; its reference number is returned and the program, with a reference
// for the caller, stored.
int end_class(const char *name, int flags, program **out) {
    // Once the inner program is ended, new_program is the enclosing one again, so the reference
    // number is looked up there: identifier first, then the constant that holds the program.
    int ref = debug_end_class(name, ptrdiff_t(strlen(name)), flags);
    program *outer = Vesk_compiler->new_program;
    identifier *id = ID_FROM_INT(outer, ref);
    *out = outer->constants[id->func.offset].sval.u.program;
    (*out)->refs++;
    return ref;
}

// CallOut

call_out_storage *this_call_out() {
    return static_cast<call_out_storage *>(current_storage());
}

// Null when the parent is gone, which callers must test. The lookup reads the parent_info at the
// offset that the program records, so the object's program has to be one that keeps a parent.
poll_backend *parent_backend(object *o) {
    parent_info *info = reinterpret_cast<parent_info *>(o->storage + o->prog->parent_info_offset);
    return info->parent ? static_cast<poll_backend *>(get_storage(info->parent, Backend_program))
                        : nullptr;
}

void call_out_init(object *o) {
    call_out_storage *co = this_call_out();
    // -1 means not in a heap; call_out_exit, find_call_out and remove_call_out all test for an
    // index of 0 or more.
    co->heap_index = -1;
    // A plain back pointer, taken without a reference; the collector callback reports the object
    // through it.
    co->self = o;
}

// A call-out destructed while pending leaves the heap, which drops its
// reference (the destructing caller still holds one).
void call_out_exit(object *) {
    call_out_storage *co = this_call_out();
    if (co->heap_index >= 0)
        remove_call_out_record(co->heap, co);
    else
        unlink_call_out(co);
}

// create(delay, function, arguments...)
void call_out_create(int args) {
    if (args < 2) wrong_number_of_args_error("create", args, 2);
    object *o = current_object();
    poll_backend *b = parent_backend(o);
    if (!b) Vesk_error("Parent lost, cannot clone program.\n");
    call_out_storage *co = this_call_out();
    // Takes all but the delay off the stack, which leaves the delay on top for add_call_out. With
    // create(2.5, f, 7), args is 3, the array is ({f, 7}) and Vesk_sp() - 1 is 2.5.
    array *call = aggregate_array(args - 1);
    add_call_out(&b->call_outs, co, call, Vesk_sp() - 1);
    pop_stack();
    // A pass already waiting computed its time-out before this call-out existed; without the
    // wake-up it could sleep past the new due time.
    backend_wake_up_backend(&b->storage);
}

// Backend

void backend_init(object *o) {
    // The backend keeps its owner as a bare pointer, without a reference, so it does not keep its
    // own object alive.
    backend_object *s = this_backend();
    init_poll_backend(&s->b, o); // a plain Backend has no event set: it watches nothing
    s->id = next_backend_id++;
}

void backend_exit(object *) {
    exit_poll_backend(&this_backend()->b);
}

// The collector sees the heap's reference to each pending CallOut object,
// which refers back to the backend as its parent, and the reference that each
// box filed here holds to its object while it wants events.
void backend_gc_event(object *) {
    // Serves both the check and the recurse callback, so the references counted and the references
    // followed are the same set.
    backend_object *s = this_backend();
    const call_out_heap &h = s->b.call_outs;
    for (int i = 0; i < h.count; i++) gc_report_thing(h.heap[i]->self, T_OBJECT);
    backend_storage *b = &s->b.storage;
    auto report_box = [b](int fd) {
        fd_callback_box *box = get_fd_callback_box_for_fd(b, fd);
        if (box && box->events && box->ref_obj) gc_report_thing(box->ref_obj, T_OBJECT);
    };
    for (int i = 0; i < b->fd_boxes_size; i++) report_box(b->fd_boxes_start + i);
    // Inactive boxes go by negative descriptors: slot 0 is -1, slot 1 is -2. The lookup is used
    // instead of the raw slot because a free slot holds a free-list link, not a box.
    for (int i = 0; i < b->inactive_boxes_size; i++) report_box(~i);
}

void backend_create(int args) {
    exact_args("create", args, 0);
    // SelectBackend's init callback has installed the handler by the time create runs, so a null
    // handler marks a clone of plain Backend.
    if (!this_backend()->b.storage.update_fd_set_handler)
        Vesk_error("Attempt to clone the base Backend class.\n");
}

void backend_get_stats(int args) {
    exact_args("get_stats", args, 0);
    call_out_heap &h = this_backend()->b.call_outs;
    mapping *m = debug_allocate_mapping(2);
    struct entry {
        const char *name;
        INT_TYPE value;
    } entries[] = {{"num_call_outs", h.count}, {"call_out_bytes", call_out_heap_bytes(&h)}};
    for (const entry &e : entries) {
        svalue key = {T_STRING, 0, {.string = make_shared_string(e.name)}};
        svalue value = {T_INT, 0, {.integer = e.value}};
        mapping_insert(m, &key, &value);
        // Drops the reference from make_shared_string; the mapping keeps its own.
        free_string(key.u.string);
    }
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
}

void backend_call_out(int args) {
    if (args < 2) wrong_number_of_args_error("call_out", args, 2);
    svalue *argv = Vesk_sp() - args;
    // Checked before the swap, while the delay is still argument 2 as the caller wrote it.
    if (argv[1].type != T_INT && argv[1].type != T_FLOAT) bad_arg("call_out", args, 2, "int|float");
    // CallOut's create wants the delay first, so call_out(f, 2, x) becomes create(2, f, x).
    // Swapping the slots moves both values and leaves their reference counts alone.
    svalue swap = argv[0];
    argv[0] = argv[1];
    argv[1] = swap;
    object *co = parent_clone_object(call_out_program, current_object(), call_out_identifier, args);
    call_out_storage *s = static_cast<call_out_storage *>(get_storage(co, call_out_program));
    if (!s) {
        do_free_object(co);
        Vesk_error("Unexpected object from CallOut.\n");
    }
    array *a = s->args;
    // The array needs its own reference before the clone's is dropped. The clone lives on through
    // the heap's reference, and the script gets the array as its handle for find_call_out and
    // remove_call_out.
    a->refs++;
    do_free_object(co);
    push_array(a);
}

void backend_do_call_outs(int args) {
    exact_args("_do_call_outs", args, 0);
    // Runs the due call-outs directly, without waiting, without claiming the backend as executing
    // and without counting in its activity. The result is passed on unchanged, negative values
    // included.
    push_int(run_due_call_outs(&this_backend()->b.call_outs));
}

void backend_find_call_out(int args) {
    exact_args("find_call_out", args, 1);
    call_out_storage *co = find_call_out_record(&this_backend()->b.call_outs, Vesk_sp() - 1);
    pop_stack();
    // A record that is found but no longer in the heap gets the same answer as one that is not
    // found.
    if (co && co->heap_index >= 0)
        push_int(call_out_seconds_left(co));
    else
        push_undefined_minus_one();
}

void backend_remove_call_out(int args) {
    exact_args("remove_call_out", args, 1);
    call_out_heap *h = &this_backend()->b.call_outs;
    call_out_storage *co = find_call_out_record(h, Vesk_sp() - 1);
    pop_stack();
    if (!co) {
        push_undefined_minus_one();
        return;
    }
    // The array outlives the record, which dropping the heap's reference
    // may destruct.
    array *a = co->args;
    a->refs++;
    bool in_heap = co->heap_index >= 0;
    // Read before the removal, since the record may not survive it.
    INT_TYPE left = in_heap ? call_out_seconds_left(co) : -1;
    remove_call_out_record(h, co);
    // This is the array that call_out returned, so a script may still hold it; clearing it lets go
    // of the function and arguments at once.
    clear_array(a);
    free_array(a);
    // Objects that the releases above queued for destruction go now, before the function returns.
    destruct_objects_to_destruct();
    if (in_heap)
        push_int(left);
    else
        push_undefined_minus_one();
}

void backend_call_out_info(int args) {
    exact_args("call_out_info", args, 0);
    call_out_heap &h = this_backend()->b.call_outs;
    // Entries follow the heap's array order: the first is the earliest due, the rest are not
    // sorted by time.
    for (int i = 0; i < h.count; i++) {
        call_out_storage *co = h.heap[i];
        push_int(call_out_seconds_left(co));
        push_int(0);
        for (int j = 0; j < co->args->size; j++) push_svalue(co->args->item + j);
        // Seconds, a constant 0, then the function and its arguments: a call-out filed as ({f, 7})
        // gives four elements, ({seconds, 0, f, 7}).
        push_array(aggregate_array(co->args->size + 2));
    }
    push_array(aggregate_array(h.count));
}

void backend_executing_thread(int args) {
    exact_args("executing_thread", args, 0);
    // Null between passes, which answers 0, as does a running interpreter without a thread object.
    Vesk_interpreter *running = this_backend()->b.executing;
    thread_state *ts = running ? running->owning_thread : nullptr;
    if (ts && ts->thread_obj)
        push_object_ref(ts->thread_obj);
    else
        push_int(0);
}

void backend_add_file(int args) {
    exact_args("add_file", args, 1);
    svalue *file = Vesk_sp() - 1;
    if (file->type != T_OBJECT) bad_arg("add_file", args, 1, "object");
    object *o = file->u.object;
    // A destructed object has no program and so counts as having no set_backend().
    int fun = o->prog ? find_identifier("set_backend", o->prog) : -1;
    if (fun < 0) Vesk_error("The object has no set_backend().\n");
    push_object_ref(current_object());
    mega_apply(APPLY_LOW, 1, o, fun);
    // Two values go: the result of set_backend, which replaced the pushed backend, and the file
    // argument.
    pop_n_elems(2);
}

void backend_id(int args) {
    exact_args("id", args, 0);
    push_int(this_backend()->id);
}

void backend_sprintf(int args) {
    exact_args("_sprintf", args, 2);
    svalue *argv = Vesk_sp() - 2;
    if (argv[0].type != T_INT) bad_arg("_sprintf", args, 1, "int");
    if (argv[1].type != T_MAPPING) bad_arg("_sprintf", args, 2, "mapping(mixed:mixed)");
    // Must be read before the pop below removes the arguments.
    bool o_conversion = argv[0].u.integer == 'O';
    pop_n_elems(2);
    if (!o_conversion) {
        push_int(0);
        return;
    }
    // The longest text takes 26 bytes: 13 for the prefix, 11 for the lowest 32-bit number, the
    // closing parenthesis and the terminator.
    char text[48];
    snprintf(text, sizeof text, "Vesk.Backend(%d)", int(this_backend()->id));
    *Vesk_sp()++ = {T_STRING, 0, {.string = make_shared_string(text)}};
}

// SelectBackend

poll_backend *select_backend_of(object *o) {
    return static_cast<poll_backend *>(get_storage(o, Backend_program));
}

// The event set is the storage SelectBackend adds; the backend closes it
// on its exit.
void select_backend_init(object *o) {
    char *own = static_cast<char *>(get_storage(o, select_backend_program)) + select_set_offset;
    // backend_init must have run on this object before, since init_poll_backend zeroes the storage
    // in which the event set is then registered.
    init_select_backend(reinterpret_cast<select_backend_storage *>(own), select_backend_of(o));
}

// Reads the clock afresh rather than using current_time, which a pass leaves marked stale after
// its wait.
double now_seconds() {
    vesk_timeval t;
    GETTIMEOFDAY(&t);
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// `()(wait): one pass; the seconds it took, or 0 when it did nothing.
void select_backend_call(int args) {
    if (args > 1) wrong_number_of_args_error("`()", args, 1);
    // Negative means no limit; it stays so without an argument, for a plain 0 and for an undefined
    // value. The float 0.0 differs: it polls once and does not block.
    double wait = -1;
    if (args == 1) {
        svalue *arg = Vesk_sp() - 1;
        if (arg->type == T_FLOAT) {
            wait = double(arg->u.float_number);
        } else if (arg->type == T_INT && arg->u.integer != 0 && arg->subtype != UNDEFINED) {
            bad_arg("`()", args, 1, "float|int(0..0)");
        }
        pop_stack();
    }
    // A float wait is whole microseconds, as the time-out of a wait is.
    if (wait > 0) wait = std::floor(wait * 1e6) / 1e6;
    // When another thread is running a pass, poll_backend_pass waits for that one, so the time
    // reported may be spent in somebody else's pass.
    double start = now_seconds();
    poll_backend *b = select_backend_of(current_object());
    if (!poll_backend_pass(b, wait)) {
        push_int(0);
        return;
    }
    push_float(FLOAT_TYPE(now_seconds() - start));
}

struct method {
    const char *name;
    // Null for `()`, which Backend only declares; SelectBackend supplies the code.
    void (*function)(int);
    const char *type;
    int flags;
};

// Types name Backend (program id 14) and Thread.Thread (program id 2) by
// their fixed ids.
const method backend_methods[] = {
    {"get_stats", backend_get_stats, "function(:mapping(string:int))", 0},
    {"call_out", backend_call_out, "function(mixed,int|float,mixed...:array)", 0},
    {"_do_call_outs", backend_do_call_outs, "function(:int)", 0},
    {"find_call_out", backend_find_call_out, "function(mixed:int)", 0},
    {"remove_call_out", backend_remove_call_out, "function(mixed:int)", 0},
    {"call_out_info", backend_call_out_info, "function(:array(array))", 0},
    {"`()", nullptr, "function(void|float|int(0..0):float|int(0..0))", 0},
    {"executing_thread", backend_executing_thread, "function(:object(is 2)|int(0..1))", 0},
    {"add_file", backend_add_file, "function(object:void)", 0},
    {"id", backend_id, "function(:int)", 0},
    {"_sprintf", backend_sprintf, "function(int,mapping:string)", 0},
    {"create", backend_create, "function(:void)", ID_PROTECTED},
};

void add_call_out_class() {
    debug_start_new_program(__LINE__, __FILE__);
    // create finds its backend through the parent, so a CallOut cannot do without one.
    Vesk_compiler->new_program->flags |= PROGRAM_USES_PARENT | PROGRAM_NEEDS_PARENT;
    ptrdiff_t at = low_add_storage(sizeof(call_out_storage), alignof(call_out_storage), 0);
    map_variable("args", "array", ID_PROTECTED, at + ptrdiff_t(offsetof(call_out_storage, args)),
                 T_ARRAY);
    vesk_add_function2("create", call_out_create, "function(int|float,mixed,mixed...:void)",
                       ID_PROTECTED, 0x24);
    set_init_callback(call_out_init);
    set_exit_callback(call_out_exit);
    call_out_identifier = end_class("CallOut", CALL_OUT_REFERENCE_FLAGS, &call_out_program);
}

void add_backend_class() {
    debug_start_new_program(__LINE__, __FILE__);
    // Has to agree with the number written in the type strings, as in object(is 14).
    Vesk_compiler->new_program->id = 14;
    ptrdiff_t at = low_add_storage(sizeof(backend_object), alignof(backend_object), 0);
    // The offset within poll_backend can be added directly because b sits at offset 0 of
    // backend_object.
    map_variable("before_callback", "function(object(is 14):void)", 0,
                 at + ptrdiff_t(offsetof(poll_backend, before_callback)), VESK_T_MIXED);
    map_variable("after_callback", "function(object(is 14):void)", 0,
                 at + ptrdiff_t(offsetof(poll_backend, after_callback)), VESK_T_MIXED);
    // Has to come while Backend is still open, since end_class files CallOut as a constant of the
    // enclosing program.
    add_call_out_class();
    for (const method &m : backend_methods)
        vesk_add_function2(m.name, m.function, m.type, m.flags, 0x24);
    set_init_callback(backend_init);
    set_exit_callback(backend_exit);
    set_gc_check_callback(backend_gc_event);
    set_gc_recurse_callback(backend_gc_event);
    end_class("Backend", 0, &Backend_program);
}

void add_select_backend_class() {
    debug_start_new_program(__LINE__, __FILE__);
    // Inherits first, so that the `()` added below takes the place of Backend's declaration. There
    // is no exit callback here: backend_exit closes the event set.
    low_inherit(Backend_program, nullptr, -1, 0, 0, nullptr);
    select_set_offset = low_add_storage(sizeof(select_backend_storage), alignof(select_backend_storage), 0);
    vesk_add_function2("`()", select_backend_call, "function(void|float|int(0..0):float|int(0..0))",
                       0, 0x24);
    set_init_callback(select_backend_init);
    end_class("SelectBackend", 0, &select_backend_program);
}

// The default backend's call-outs in _memory_usage.
void push_call_out_usage(callback *, void *, void *) {
    // Adds nothing to the report while no default backend exists; otherwise it leaves two name and
    // value pairs on the stack.
    if (!default_backend) return;
    const call_out_heap &h = reinterpret_cast<poll_backend *>(default_backend)->call_outs;
    *Vesk_sp()++ = {T_STRING, 0, {.string = make_shared_string("num_call_outs")}};
    push_int(h.count);
    *Vesk_sp()++ = {T_STRING, 0, {.string = make_shared_string("call_out_bytes")}};
    push_int(call_out_heap_bytes(&h));
}

} // namespace

extern "C" {

program *Backend_program;
object *default_backend_obj;

void init_backend_classes(void) {
    add_backend_class();
    add_select_backend_class();
    default_backend_obj = debug_clone_object(select_backend_program, 0);
    default_backend =
        static_cast<backend_storage *>(get_storage(default_backend_obj, Backend_program));
    call_out_usage = add_memory_usage_callback(push_call_out_usage, nullptr, nullptr);
    add_object_constant("__backend", default_backend_obj, 0);
    add_program_constant("DefaultBackendClass", select_backend_program, 0);
}

void exit_backend_classes(void) {
    // Unregistered first, so that no memory report calls into this code after the classes are
    // gone.
    if (call_out_usage) remove_callback(call_out_usage);
    call_out_usage = nullptr;
    // Cleared before the destruct, so that wake_up_backend and debug_add_backend_callback find
    // null instead of a backend being torn down.
    default_backend = nullptr;
    if (default_backend_obj) {
        // Destructing closes the backend even if others still refer to the object; the call after
        // it drops only the reference held here.
        destruct_object(default_backend_obj, DESTRUCT_CLEANUP);
        do_free_object(default_backend_obj);
        default_backend_obj = nullptr;
    }
    program **programs[] = {&call_out_program, &select_backend_program, &Backend_program};
    for (program **p : programs) {
        // A program that was never built is still null and is skipped.
        if (*p) do_free_program(*p);
        *p = nullptr;
    }
}
}
