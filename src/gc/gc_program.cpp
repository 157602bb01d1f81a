/*
 * Runs the collector's passes and the memory visit over programs, following constants, inherited
 * programs, the parent objects of inherits and the enclosing program. What the check pass counts
 * is what marking and cycle checking follow, so the three must stay in step. Marking recurses
 * directly into programs and parent objects, whereas the cycle check queues them. Garbage programs
 * are emptied before the collector drops its reference, which breaks the cycles between them.
 */
#include "gc/gc_program.h"

#include "runtime/error.h"
#include "gc/gc.h"
#include "gc/gc_cycle.h"
#include "gc/gc_lists_internal.h"
#include "gc/gc_object.h"
#include "gc/gc_svalue.h"
#include "gc/gc_visit.h"
#include "program/object.h"
#include "program/program.h"
#include "gc/gc_markers_internal.h"

namespace {
// While PROGRAM_AVOID_CHECK is set the passes that ask here leave the constant and inherit tables
// unread.
bool areas_valid(const program *p) {
    return !(p->flags & PROGRAM_AVOID_CHECK);
}

// The boundary and the cursor are handed over with the list head because the program being moved
// may be the one they point at.
void move_in_front(program *p) { gc_move_in_front(p, program_list, gc_internal_program, gc_program_cursor); }

void cycle_check_program(void *p, int weak) {
    real_gc_cycle_check_program(static_cast<program *>(p), weak);
}
void cycle_check_object(void *o, int weak) {
    real_gc_cycle_check_object(static_cast<object *>(o), weak);
}

// Releases what a garbage program refers to.
void empty_program(program *p) {
    if (p->enclosing_program) {
        do_free_program(p->enclosing_program);
        p->enclosing_program = nullptr;
    }
    for (uint16_t i = 0; i < p->num_constants; i++) {
        free_svalue(&p->constants[i].sval);
        // Each slot is reset once its reference is gone, so the program's final release does not
        // free the same value a second time.
        p->constants[i].sval = svalue_int_zero;
    }
    for (uint16_t i = 0; i < p->num_inherits; i++) {
        inherit *inh = &p->inherits[i];
        if (inh->parent) {
            do_free_object(inh->parent);
            inh->parent = nullptr;
        }
        // Inherit 0 is the program itself and holds no counted reference. Releasing it here would
        // take away a reference that belongs to someone else, so the other passes skip it too.
        if (i > 0 && inh->prog) {
            do_free_program(inh->prog);
            inh->prog = nullptr;
        }
    }
}

void visit_name(vesk_string *s, void *extra) {
    if (s) visit_ref(s, 0, visit_string, extra);
}
} // namespace

extern "C" {

program *gc_internal_program;
program *gc_program_cursor;

size_t gc_touch_all_programs(void) {
    if (program_list && program_list->prev) Vesk_fatal("Error in program link list.\n");
    size_t n = 0;
    for (program *p = program_list; p; p = p->next) {
        debug_gc_touch(p);
        n++;
        // The back link of the following program is compared before the walk steps onto it, so a
        // break is reported at the first bad pair.
        if (p->next && p->next->prev != p) Vesk_fatal("Error in program link list.\n");
    }
    return n;
}

void gc_check_all_programs(void) {
    for (program *p = program_list; p; p = p->next) {
        if (!areas_valid(p)) continue;
        if (p->enclosing_program) real_gc_check(p->enclosing_program);
        // Every reference counted here is one that p->refs of the target includes; counting one
        // too many would make a target held from outside look like garbage.
        for (uint16_t i = 0; i < p->num_constants; i++) real_gc_check_svalues(&p->constants[i].sval, 1);
        for (uint16_t i = 0; i < p->num_inherits; i++) {
            if (p->inherits[i].parent) real_gc_check(p->inherits[i].parent);
            if (i > 0 && p->inherits[i].prog) real_gc_check(p->inherits[i].prog);
        }
    }
}

void gc_mark_all_programs(void) {
    gc_program_cursor = gc_internal_program;
    while (program *p = gc_program_cursor) {
        // The cursor moves on before marking, since marking takes the program out of its place in
        // the list.
        gc_program_cursor = p->next;
        gc_marker *m = find_gc_marker(p);
        if (!m || !(m->flags & GC_NOT_REFERENCED)) gc_mark_program_as_referenced(p);
    }
}

void gc_mark_program_as_referenced(program *p) {
    // A program reached a second time returns here. This ends the recursion when, for example, an
    // inherit's parent object is an instance of this same program.
    if (!gc_mark_thing(p)) return;
    move_in_front(p);
    // A program without valid areas is still marked and moved, so it survives; just its references
    // are left unfollowed.
    if (!areas_valid(p)) return;
    if (p->enclosing_program) gc_mark_program_as_referenced(p->enclosing_program);
    for (uint16_t i = 0; i < p->num_constants; i++) real_gc_mark_svalues(&p->constants[i].sval, 1);
    for (uint16_t i = 0; i < p->num_inherits; i++) {
        if (p->inherits[i].parent) gc_mark_object_as_referenced(p->inherits[i].parent);
        if (i > 0 && p->inherits[i].prog) gc_mark_program_as_referenced(p->inherits[i].prog);
    }
}

void gc_cycle_check_all_programs(void) {
    for (program *p = gc_internal_program; p; p = p->next) {
        real_gc_cycle_check_program(p, 0);
        gc_cycle_run_queue();
    }
}

void real_gc_cycle_check_program(program *p, int weak) {
    gc_marker *m = get_gc_marker(p);
    // The areas are tested last, so a program that cannot be walked still enters the cycle check.
    if ((m->flags & GC_MARKED) || !gc_cycle_enter(p, m, weak) || !areas_valid(p)) return;
    for (uint16_t i = 0; i < p->num_constants; i++)
        real_gc_cycle_check_svalues(&p->constants[i].sval, 1);
    for (uint16_t i = 0; i < p->num_inherits; i++) {
        // These links wait in the queue until the caller runs it, so deep inheritance does not
        // nest calls here.
        if (p->inherits[i].parent) gc_cycle_enqueue(cycle_check_object, p->inherits[i].parent, 0);
        if (i > 0 && p->inherits[i].prog)
            gc_cycle_enqueue(cycle_check_program, p->inherits[i].prog, 0);
    }
    if (p->enclosing_program) gc_cycle_enqueue(cycle_check_program, p->enclosing_program, 0);
}

void gc_zap_weak_refs_in_programs(void) {
    gc_program_cursor = program_list;
    // Both conditions can end the walk: the boundary, behind which nothing was marked, or a zero
    // gc_weak_ref_count, after which there is nothing left to account for.
    while (gc_weak_ref_count && gc_program_cursor != gc_internal_program) {
        program *p = gc_program_cursor;
        gc_program_cursor = p->next;
        gc_mark_program_as_referenced(p);
    }
    call_queue_run(&gc_mark_queue);
}

size_t gc_free_unreferenced_programs(void) {
    size_t walked = 0;
    program *p = gc_internal_program;
    while (p) {
        walked++;
        if (!gc_is_garbage(p)) {
            p = p->next;
            continue;
        }
        // The collector's own reference keeps p valid while it is emptied, even if the things
        // released here held the other references to it. Its next link is used only after that, as
        // emptying can free neighbours in the list.
        empty_program(p);
        p = gc_release_keeping_next<program, do_free_program, do_free_program>(p, &walked);
    }
    return walked;
}

void visit_program(void *thing, int action, void *extra) {
    program *p = static_cast<program *>(thing);
    visit_enter(p, T_PROGRAM, extra);
    if ((action & VISIT_MODE_MASK) == VISIT_COUNT_BYTES) mc_counted_bytes += size_t(p->packed_size);
    if (areas_valid(p) && !(action & VISIT_NO_REFS)) {
        type_field followed = (action & VISIT_COMPLEX_ONLY) ? BIT_CYCLIC : BIT_COUNTED;
        // The counter is unsigned, so it is tested before it is lowered: 3 constants give indexes
        // 2, 1 and 0, and none at all gives no pass through the loop.
        for (uint16_t i = p->num_constants; i-- > 0;) {
            svalue *c = &p->constants[i].sval;
            if (type_field_of(c->type) & followed) real_visit_svalues(c, 1, 0, extra);
        }
        for (uint16_t i = p->num_inherits; i-- > 0;) {
            if (p->inherits[i].parent) visit_ref(p->inherits[i].parent, 0, visit_object, extra);
            if (i > 0 && p->inherits[i].prog) visit_ref(p->inherits[i].prog, 0, visit_program, extra);
        }
        // Names, types and the string table are left out of a complex-only visit, which follows
        // kinds that can take part in cycles.
        if (!(action & VISIT_COMPLEX_ONLY)) {
            for (uint16_t i = p->num_inherits; i-- > 0;) visit_name(p->inherits[i].name, extra);
            for (uint16_t i = p->num_identifiers; i-- > 0;) {
                visit_name(p->identifiers[i].name, extra);
                if (p->identifiers[i].type) visit_ref(p->identifiers[i].type, 0, visit_type, extra);
            }
            for (uint16_t i = p->num_strings; i-- > 0;) visit_name(p->strings[i], extra);
        }
        if (p->enclosing_program)
            visit_ref(p->enclosing_program, REF_TYPE_STRONG, visit_program, extra);
    }
    visit_leave(p, T_PROGRAM, extra);
}
}
