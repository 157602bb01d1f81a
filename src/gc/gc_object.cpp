/*
 * Runs the collector's passes and the memory visit over objects. Checking, marking, cycle checking
 * and visiting share one walk over an object's inherits, each supplying its own actions for full
 * and typed variables, and the inherits' event handlers report native references during that walk.
 * The walk overwrites the top interpreter frame, so a frame for it has to be pushed beforehand.
 * Marking moves objects in front of the boundary; the free pass then destructs the garbage behind
 * it.
 */
#include "gc/gc_object.h"

#include "runtime/apply.h"
#include "runtime/error.h"
#include "gc/gc.h"
#include "gc/gc_cycle.h"
#include "gc/gc_lists_internal.h"
#include "gc/gc_native.h"
#include "gc/gc_program.h"
#include "gc/gc_svalue.h"
#include "gc/gc_visit.h"
#include "runtime/interpret.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "gc/gc_markers_internal.h"

namespace {
// A stand-alone object links to itself instead of to a list neighbour, so list operations must not
// be applied to it.
bool stand_alone(const object *o) {
    return o->next == o;
}

// The object's program can be walked: cloneable, with valid areas.
bool walkable(const program *p) {
    return p && (p->flags & PROGRAM_PASS_1_DONE) && !(p->flags & PROGRAM_AVOID_CHECK);
}

// The parent of an object whose program uses it, or null.
object *parent_of(object *o) {
    // The parent pointer lies in the object's own storage at an offset the program gives, so a
    // destructed object, having no program, yields null.
    program *p = o->prog;
    if (!p || !(p->flags & PROGRAM_USES_PARENT)) return nullptr;
    return reinterpret_cast<parent_info *>(o->storage + p->parent_info_offset)->parent;
}

// A typed variable that does not count its reference to the object it lies in.
bool is_uncounted_self(const identifier *id, int kind, const void *target, const object *o) {
    // Such a variable adds nothing to o->refs, so the check pass must not count it. An object with
    // one outside reference and one such variable has refs 1; counting the variable would account
    // for that 1 and make the object look unreferenced from outside.
    return (id->identifier_flags & IDENTIFIER_NO_THIS_REF) && kind == T_OBJECT && target == o;
}

// Walks the object's inherits from the last down to the program itself with
// the collector's frame serving each one: with variables, calls full (svalue)
// for every full variable and slot (short value, kind) for every typed one of
// a counted kind, skipping aliases, slots without storage, getter/setter pairs
// and uncounted references to the object itself. A slot of another kind is
// never read: a native class may map a narrower field (a 32-bit integer) there,
// which a pointer-wide read would overrun and read misaligned; then runs the inherit's event handler, if
// any, with the event. The frame is restored afterwards.
template <class Full, class Slot>
void walk_inherits(object *o, int event, bool variables, Full full, Slot slot) {
    program *p = o->prog;
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    object *saved_object = f->current_object;
    program *saved_program = f->current_program;
    inherit *saved_context = f->context;
    char *saved_storage = f->current_storage;
    f->current_object = o;
    f->current_program = p;
    for (int e = p->num_inherits - 1; e >= 0; e--) {
        inherit *inh = &p->inherits[e];
        program *ip = inh->prog;
        // Variable offsets are relative to the inherit's part of the storage: with storage_offset
        // 32 and func.offset 16, the variable lies at o->storage + 48.
        char *base = o->storage + inh->storage_offset;
        f->context = inh;
        f->current_storage = base;
        for (uint16_t v = 0; variables && v < ip->num_variable_index; v++) {
            identifier *id = &ip->identifiers[ip->variable_index[v]];
            int rtt = id->run_time_type;
            if ((id->identifier_flags & IDENTIFIER_ALIAS) || rtt == VESK_T_NO_STORAGE ||
                rtt == VESK_T_GET_SET)
                continue;
            char *at = base + id->func.offset;
            if (rtt == VESK_T_MIXED) {
                svalue *s = reinterpret_cast<svalue *>(at);
                // A mixed variable carries its type in the value, so the self reference is
                // recognised from the value and not from the declared type.
                if (!((id->identifier_flags & IDENTIFIER_NO_THIS_REF) && is_uncounted_self_value(s, o))) full(s);
            } else if (refcounted_type(unsigned(rtt))) {
                short_svalue *s = reinterpret_cast<short_svalue *>(at);
                if (!is_uncounted_self(id, rtt, s->ptr, o)) slot(s, rtt);
            }
        }
        // The handler runs even when variables is false, as in a visit with VISIT_NO_REFS; the
        // routines of gc_native.cpp then drop the references it reports. It needs the context and
        // storage set above to find its data.
        if (ip->event_callback) ip->event_callback(event);
    }
    f->current_object = saved_object;
    f->current_program = saved_program;
    f->context = saved_context;
    f->current_storage = saved_storage;
}

// Destructs an object the collector found unreachable and drops the
// collector's reference.
void destruct_and_free(object *o) {
    // Destructing comes first, while the collector's reference still keeps the object's memory;
    // dropping that reference may free it.
    destruct_object(o, DESTRUCT_GC);
    do_free_object(o);
}

void move_in_front(object *o) {
    gc_move_in_front(o, first_object, gc_internal_object, gc_mark_object_pos);
}

// The cycle-check queue takes functions on untyped pointers, so this and the next function restore
// the type.
void cycle_check_program(void *p, int weak) {
    real_gc_cycle_check_program(static_cast<program *>(p), weak);
}
void cycle_check_object(void *o, int weak) {
    real_gc_cycle_check_object(static_cast<object *>(o), weak);
}

} // namespace

extern "C" {

object *gc_internal_object;
object *gc_mark_object_pos;

size_t gc_touch_all_objects(void) {
    size_t n = 0;
    if (first_object && first_object->prev) Vesk_fatal("Error in object link list.\n");
    for (object *o = first_object; o; o = o->next) {
        debug_gc_touch(o);
        n++;
        if (o->next && o->next->prev != o) Vesk_fatal("Error in object link list.\n");
    }
    // Objects waiting to be destructed are on a separate list and would be missing from the count
    // without this loop.
    for (object *o = objects_to_destruct; o; o = o->next) n++;
    return n;
}

void gc_check_object(object *o) {
    program *p = o->prog;
    if (!walkable(p)) return;
    real_gc_check(p);
    if (object *parent = parent_of(o)) real_gc_check(parent);
    walk_inherits(
        o, PROG_EVENT_GC_CHECK, true, [](svalue *s) { real_gc_check_svalues(s, 1); },
        [](short_svalue *s, int kind) { real_gc_check_short_svalue(s, kind); });
}

void gc_check_all_objects(void) {
    for (object *o = first_object; o; o = o->next) gc_check_object(o);
}

void gc_mark_all_objects(void) {
    gc_mark_object_pos = gc_internal_object;
    while (object *o = gc_mark_object_pos) {
        // Marking relinks the object at the front, so the cursor is advanced first.
        gc_mark_object_pos = o->next;
        if (o->refs <= 0) continue;
        gc_marker *m = find_gc_marker(o);
        // An object without a marker is treated as referenced from outside, and the lookup does
        // not create one.
        if (!m || !(m->flags & GC_NOT_REFERENCED)) gc_mark_object_as_referenced(o);
    }
}

void gc_mark_object_as_referenced(object *o) {
    // A stand-alone object still gets its mark, but it must not reach the list move below. An
    // object already marked ends the recursion, which is what stops a loop of parents.
    if (!gc_mark_thing(o) || stand_alone(o)) return;
    move_in_front(o);
    program *p = o->prog;
    // A destructed object has been marked and moved by now but has nothing left to walk.
    if (!walkable(p)) return;
    gc_mark_program_as_referenced(p);
    if (object *parent = parent_of(o)) gc_mark_object_as_referenced(parent);
    walk_inherits(
        o, PROG_EVENT_GC_RECURSE, true, [](svalue *s) { real_gc_mark_svalues(s, 1); },
        [](short_svalue *s, int kind) { gc_mark_short_value(s, kind); });
}

void gc_cycle_check_all_objects(void) {
    for (object *o = gc_internal_object; o; o = o->next) {
        real_gc_cycle_check_object(o, 0);
        gc_cycle_run_queue();
    }
}

void real_gc_cycle_check_object(object *o, int weak) {
    if (stand_alone(o)) return;
    gc_marker *m = get_gc_marker(o);
    if (m->flags & GC_MARKED) return;
    program *p = o->prog;
    // The live flags are set before gc_cycle_enter, so they are in the marker when the object
    // enters the cycle check, and they stay even if it is not walked this time.
    if (p && (p->flags & PROGRAM_LIVE_OBJ)) m->flags |= GC_LIVE | GC_LIVE_OBJ;
    if (!gc_cycle_enter(o, m, weak) || !walkable(p)) return;
    walk_inherits(
        o, PROG_EVENT_GC_RECURSE, true, [](svalue *s) { real_gc_cycle_check_svalues(s, 1); },
        [](short_svalue *s, int kind) { real_gc_cycle_check_short_svalue(s, kind); });
    // The program and the parent are queued instead of followed directly, which keeps long chains
    // of them off the native stack.
    gc_cycle_enqueue(cycle_check_program, p, 0);
    if (object *parent = parent_of(o)) gc_cycle_enqueue(cycle_check_object, parent, -1);
}

void gc_zap_weak_refs_in_objects(void) {
    // The walk runs from the list head to the boundary, where marking has put the objects that
    // survive, and ends early once gc_weak_ref_count reaches zero.
    gc_mark_object_pos = first_object;
    while (gc_weak_ref_count && gc_mark_object_pos != gc_internal_object) {
        object *o = gc_mark_object_pos;
        gc_mark_object_pos = o->next;
        if (o->refs > 0) gc_mark_object_as_referenced(o);
    }
    call_queue_discard(&gc_mark_queue);
}

size_t gc_free_unreferenced_objects(void) {
    size_t walked = 0;
    object *o = gc_internal_object;
    while (o) {
        walked++;
        if (!gc_is_garbage(o)) {
            o = o->next;
            continue;
        }
        // Destructing can change the list, so the next object comes from the helper and not from a
        // link read beforehand.
        o = gc_release_keeping_next<object, destruct_and_free, do_free_object>(o, &walked);
    }
    return walked;
}

void push_gc_frame(void) { push_native_frame(nullptr, nullptr); }

void pop_gc_frame(void) {
    pop_vesk_frame();
}

void visit_object(void *thing, int action, void *extra) {
    object *o = static_cast<object *>(thing);
    if (stand_alone(o)) return;
    program *p = o->prog;
    visit_enter(o, T_OBJECT, extra);
    // A destructed object has no program and counts its header alone.
    if ((action & VISIT_MODE_MASK) == VISIT_COUNT_BYTES)
        mc_counted_bytes += sizeof(object) + (p ? size_t(p->storage_size) : 0);
    if (walkable(p)) {
        visit_ref(p, 0, visit_program, extra);
        bool complex_only = action & VISIT_COMPLEX_ONLY;
        gc_native_visit visit = {action, extra};
        gc_native_visit *outer = gc_current_native_visit;
        // The record lives on this stack frame and is in place just while the handlers run. The
        // outer pointer is put back afterwards, so a visit nested in another leaves the outer one
        // intact.
        gc_current_native_visit = &visit;
        push_gc_frame();
        walk_inherits(
            o, PROG_EVENT_GC_RECURSE, !(action & VISIT_NO_REFS),
            [extra, complex_only](svalue *s) {
                if (complex_only && !(type_field_of(s->type) & BIT_CYCLIC)) return;
                real_visit_svalues(s, 1, 0, extra);
            },
            [extra, complex_only](short_svalue *s, int kind) {
                if (!s->ptr) return;
                if (complex_only && !(type_field_of(unsigned(kind)) & BIT_CYCLIC)) return;
                // The kind can index the table directly because walk_inherits passes on slots of
                // counted kinds alone.
                visit_ref(s->ptr, 0, visit_fn_from_type[kind], extra);
            });
        pop_gc_frame();
        gc_current_native_visit = outer;
    }
    if (object *parent = parent_of(o)) visit_ref(parent, REF_TYPE_STRONG, visit_object, extra);
    visit_leave(o, T_OBJECT, extra);
}
}
