/*
 * Measures the memory held through the given things alone, and finds reference cycles. Visit
 * functions report references to the visit_ref hook; count_ref compares those seen with a thing's
 * reference count and queues what became internal or deserves a look. f_count_memory empties the
 * queue in rounds, between which end_round adds things held just by cycles. f_identify_cycle runs
 * the same markers and queue with other hooks. The state is static, so start_walk takes a mutex
 * and end_walk releases it, then raises an error stored by set_pending.
 */
#include "gc/count_memory.h"

#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "base/heap.h"
#include "base/pointer_hash_internal.h"
#include "program/builtin_constants.h"
#include "program/line_numbers.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program_lookup.h"
#include "program/program_relations.h"
#include "runtime/array_stack.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "threads/os_threads.h"
#include "threads/threads.h"
#include "values/array.h"
#include "strings/format.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"
#include "values/svalue_compare.h"

extern "C" {
// 0 outside a count, 1 while things are visited and counted, 2 during the sweep in end_round.
int mc_pass = 0;
}

namespace {

enum : uint16_t {
    MC_INTERNAL = 0x1,    // counted as held privately
    MC_INT_VISITED = 0x2, // visited as internal
    MC_LA_VISITED = 0x4,  // visited in the look-ahead
    MC_CANDIDATE = 0x8,   // reached, with every reference accounted for
    MC_REACHED = 0x10,    // reached by the look-ahead from an internal thing
    MC_DEPTH_FIXED = 0x20,
    // Compared with the global parity: a differing bit means that the sweep of end_round has
    // already dealt with this marker.
    MC_PARITY = 0x40,
};

// A thing is listed after its first look-ahead visit: INCOMPLETE while some of its references are
// unexplained, COMPLETE otherwise. EXTERNALLY_REACHED is in use just within end_round.
enum marker_list_id : uint8_t { NO_LIST, INCOMPLETE, COMPLETE, EXTERNALLY_REACHED };

struct mc_marker {
    mc_marker *next; // hash chain
    void *thing;
    mc_marker *list_prev, *list_next;
    visit_thing_fn *visit_fn;
    void *extra;
    // References met from things visited as internal and from things visited in the look-ahead. A
    // sum below the thing's own reference count means that some referrer has not been met.
    int32_t int_refs, la_refs;
    int32_t heap_index; // -1: not queued
    // How many steps the walk may still go outward from here; larger values leave the queue first.
    int32_t lookahead;
    uint16_t flags;
    uint8_t list;
    // The type tag of a value, or 16 and above for an internal part that is not a value.
    uint8_t kind;
    uint8_t parent_kind;
    void *parent; // identify_cycle: the first referrer found
};

block_allocator marker_allocator = BA_INIT(sizeof(mc_marker), 204);
pointer_hash<mc_marker> markers = {nullptr, 0, 0, &marker_allocator, true};
interleave_mutex count_memory_mutex;

// The work queue: a 1-based max-heap by lookahead.
mc_marker **heap;
int32_t heap_size, heap_capacity;

mc_marker *lists[4];

// The options of the running count.
int32_t option_lookahead;
uint32_t block_mask;
// Above 0, strings are ignored altogether; below 0, a string is counted at its first reference
// from an internal thing; at 0, its references are weighed as for other things.
INT_TYPE block_strings;
bool consult_cycle_depth;

// The thing whose visit function is running. The hooks are told just the target, so they take the
// source of a reference from here.
mc_marker *current;
uint16_t parity;
// Set when the look-ahead queues something, which makes another round worthwhile.
bool found_new;

struct {
    INT_TYPE internal, cyclic, external, visits, revisits, rounds;
} stats;

// The first error met inside the walk, raised after its cleanup.
char pending[512];
size_t pending_memory; // bytes wanted when the error is a failed allocation

void set_pending(const char *fmt, ...) {
    // The first error wins. Throwing from inside a visit would skip the frees and the unlock in
    // end_walk, so the text is kept and the loops stop when they see it. Text beyond 511
    // characters is cut.
    if (pending[0]) return;
    string_builder sb;
    init_string_builder(&sb, 0);
    va_list args;
    va_start(args, fmt);
    string_builder_vsprintf(&sb, fmt, args);
    va_end(args);
    vesk_string *s = finish_string_builder(&sb);
    snprintf(pending, sizeof pending, "%.*s", int(s->len), s->str);
    free_string(s);
}

// Relies on each visited thing starting with its 32-bit reference count; the code that builds the
// result arrays adds references in the same way.
int32_t thing_refs(const mc_marker *m) { return *static_cast<const int32_t *>(m->thing); }

bool kind_blocked(const mc_marker *m) { return m->kind < 16 && (block_mask & (1u << m->kind)); }

void list_unlink(mc_marker *m) {
    if (m->list == NO_LIST) return;
    if (m->list_prev) m->list_prev->list_next = m->list_next;
    else lists[m->list] = m->list_next;
    if (m->list_next) m->list_next->list_prev = m->list_prev;
    m->list_prev = m->list_next = nullptr;
    m->list = NO_LIST;
}

// Takes the marker off its former list first, so it is on one list at most.
void list_link(mc_marker *m, marker_list_id to) {
    list_unlink(m);
    m->list = to;
    m->list_prev = nullptr;
    m->list_next = lists[to];
    if (lists[to]) lists[to]->list_prev = m;
    lists[to] = m;
}

void sift_up(int32_t i) {
    mc_marker *m = heap[i];
    while (i > 1 && heap[i / 2]->lookahead < m->lookahead) {
        heap[i] = heap[i / 2];
        heap[i]->heap_index = i;
        i /= 2;
    }
    heap[i] = m;
    m->heap_index = i;
}

// Queues the marker, or raises it in the queue when it is there.
void queue(mc_marker *m) {
    // A queued marker is moved just towards the top, which fits a lookahead that has grown.
    if (m->heap_index >= 0) {
        sift_up(m->heap_index);
        return;
    }
    // Slot 0 is unused, so a capacity of 1024 holds 1023 markers and the next one doubles it. If
    // that fails, the old heap stays valid for end_walk to free, and the marker is left out.
    if (heap_size + 1 >= heap_capacity) {
        size_t bytes = sizeof(mc_marker *) * size_t(heap_capacity) * 2;
        mc_marker **bigger = static_cast<mc_marker **>(dlrealloc(heap, bytes));
        if (!bigger) {
            set_pending("Out of memory - failed to allocate %ld bytes.\n", long(bytes));
            pending_memory = bytes;
            return;
        }
        heap = bigger;
        heap_capacity *= 2;
    }
    heap[++heap_size] = m;
    sift_up(heap_size);
}

mc_marker *pop() {
    if (!heap_size) return nullptr;
    mc_marker *top = heap[1];
    // -1 lets the thing be queued again, even during the visit that follows.
    top->heap_index = -1;
    // The last marker fills the gap at the top: larger children move up until it is at least as
    // large as both below it. When the heap is now empty, it was the top itself and needs no
    // place.
    mc_marker *last = heap[heap_size--];
    if (heap_size) {
        int32_t i = 1;
        for (;;) {
            int32_t child = 2 * i;
            if (child > heap_size) break;
            if (child + 1 <= heap_size && heap[child + 1]->lookahead > heap[child]->lookahead) child++;
            if (heap[child]->lookahead <= last->lookahead) break;
            heap[i] = heap[child];
            heap[i]->heap_index = i;
            i = child;
        }
        heap[i] = last;
        last->heap_index = i;
    }
    return top;
}

mc_marker *marker_of(void *thing, visit_thing_fn *fn, void *extra) {
    mc_marker *m = markers.find(thing);
    if (m) return m;
    m = markers.make(thing);
    m->visit_fn = fn;
    m->extra = extra;
    m->heap_index = -1;
    // A new marker starts with the current parity, that is, as not yet moved in this round.
    m->flags = parity;
    m->kind = uint8_t(type_from_visit_fn(fn));
    return m;
}

// The object's vesk_cycle_depth when it has one and it is consulted: true
// and the value (at most 0xffff); a bad value leaves the pending error.
bool cycle_depth(const mc_marker *m, int32_t *depth) {
    if (!consult_cycle_depth || m->kind != T_OBJECT) return false;
    object *o = static_cast<object *>(m->thing);
    if (!o->prog) return false;
    int ref = find_identifier("vesk_cycle_depth", o->prog);
    if (ref < 0) return false;
    svalue v;
    low_object_index_no_free(&v, o, ref);
    INT_TYPE line = 0;
    vesk_string *file = get_identifier_line(o->prog, ref, &line);
    bool found = false;
    if (v.type != T_INT) {
        set_pending("Object got non-integer vesk_cycle_depth %O at %S:%ld.\n", &v, file, long(line));
    } else if (v.u.integer < 0) {
        set_pending("Object got negative vesk_cycle_depth at %S:%ld.\n", file, long(line));
    } else {
        *depth = v.u.integer > 0xffff ? 0xffff : v.u.integer;
        found = true;
    }
    // The value read from the object is released here on the bad-value paths as well; those return
    // false with the error pending.
    free_svalue(&v);
    return found;
}

// The lookahead a target takes from the current thing: one step less than
// the current's, the same through an internal part.
int32_t step_lookahead(int ref_type) {
    return (ref_type & REF_TYPE_INTERNAL) ? current->lookahead : current->lookahead - 1;
}

void make_internal(mc_marker *m, int ref_type) {
    m->flags |= MC_INTERNAL;
    int32_t depth;
    // The object's own depth replaces every other value. Otherwise the largest of the option, the
    // present value and the step from current is taken: with an option of 2 and a current of 5, a
    // plain reference gives 4 and an internal part 5.
    if (cycle_depth(m, &depth)) {
        m->lookahead = depth;
        m->flags |= MC_DEPTH_FIXED;
    } else {
        int32_t la = option_lookahead;
        if (m->lookahead > la) la = m->lookahead;
        if (step_lookahead(ref_type) > la) la = step_lookahead(ref_type);
        m->lookahead = la;
    }
    queue(m);
}

// What the walk reports of every reference while it counts.
void count_ref(void *thing, int ref_type, visit_thing_fn *fn, void *extra) {
    // Weighs one reference from current to this thing. An internal source may make the thing
    // internal at once; a look-ahead source can make it a candidate or pass on what is left of its
    // lookahead. A thing that is already internal needs no more counting and returns early.
    if (block_strings > 0 && fn == visit_string) return;
    mc_marker *ref = marker_of(thing, fn, extra);
    if (ref->flags & MC_INTERNAL) return;
    // MC_INT_VISITED is set after the visit has ended, so this holds during the one visit a thing
    // gets as internal.
    if ((current->flags & (MC_INTERNAL | MC_INT_VISITED)) == MC_INTERNAL) {
        ref->int_refs++;
        if (current->list != NO_LIST) ref->la_refs--;
        if (ref->int_refs + ref->la_refs >= thing_refs(ref) || (fn == visit_string && block_strings < 0)) {
            list_unlink(ref);
            make_internal(ref, ref_type);
            return;
        }
    }
    // Taken before the raise below, so that a raise through MC_REACHED also counts as growth in
    // the last test and queues the thing.
    int32_t before = ref->lookahead;
    // A target of the set or of a candidate gets at least the full lookahead instead of the
    // remainder: with an option of 2, the third candidate in a chain starts with 2 again.
    if ((current->flags & (MC_INTERNAL | MC_CANDIDATE)) && !(ref->flags & MC_REACHED)) {
        ref->flags |= MC_REACHED;
        int32_t la = option_lookahead;
        if (ref->lookahead > la) la = ref->lookahead;
        if (step_lookahead(ref_type) > la) la = step_lookahead(ref_type);
        ref->lookahead = la;
    }
    // A source without a list is on its first look-ahead visit. Later visits report the same
    // references again and must not add to the count.
    if (!(current->flags & MC_INTERNAL) && current->list == NO_LIST) ref->la_refs++;
    if (ref->int_refs + ref->la_refs >= thing_refs(ref)) {
        if (ref->list == INCOMPLETE) list_link(ref, COMPLETE);
        // A new candidate is queued even if it was visited before, since as a candidate it now
        // marks its own targets as reached.
        if ((ref->flags & MC_REACHED) && !(ref->flags & MC_CANDIDATE)) {
            ref->flags |= MC_CANDIDATE;
            if (!kind_blocked(ref) && ref->lookahead > 0) {
                queue(ref);
                found_new = true;
            }
            return;
        }
        if (ref->flags & MC_CANDIDATE) return;
    }
    if (kind_blocked(ref)) return;
    int32_t la = step_lookahead(ref_type);
    if (la < ref->lookahead) la = ref->lookahead;
    int32_t depth;
    if (cycle_depth(ref, &depth) && depth < la) {
        la = depth;
        ref->flags |= MC_DEPTH_FIXED;
    }
    ref->lookahead = la;
    // Coming back with an equal or smaller lookahead queues nothing, which keeps cycles from
    // running on without end.
    if (la > before && la > 0) {
        queue(ref);
        found_new = true;
    }
}

// The same with a negative lookahead: only internal parts are followed.
void internal_only_ref(void *thing, int ref_type, visit_thing_fn *fn, void *extra) {
    if (!(ref_type & REF_TYPE_INTERNAL)) return;
    mc_marker *ref = marker_of(thing, fn, extra);
    if (ref->flags & MC_INTERNAL) return;
    // A part with a reference count of 2 is queued at the second reference from the set. The
    // lookahead is left alone, as the order of visits does not matter in this mode.
    if (++ref->int_refs >= thing_refs(ref)) {
        ref->flags |= MC_INTERNAL;
        queue(ref);
    }
}

// The markers moved to the externally reached list and not yet visited.
mc_marker **moved;
size_t moved_count, moved_capacity;

// End of a round: what the incomplete things reach is outside.
void move_reached_ref(void *thing, int, visit_thing_fn *, void *) {
    mc_marker *ref = markers.find(thing);
    if (!ref || ref->list == NO_LIST || (ref->flags & MC_INT_VISITED)) return;
    if ((ref->flags & MC_PARITY) != parity) return; // flipped already
    if (moved_count == moved_capacity) {
        size_t n = moved_capacity ? moved_capacity * 2 : 64;
        mc_marker **bigger = static_cast<mc_marker **>(dlrealloc(moved, n * sizeof(mc_marker *)));
        if (!bigger) {
            set_pending("Out of memory - failed to allocate %ld bytes.\n", long(n * sizeof(mc_marker *)));
            pending_memory = n * sizeof(mc_marker *);
            return;
        }
        moved = bigger;
        moved_capacity = n;
    }
    // The flip makes later references to this thing return early, so it is moved and searched from
    // once per round.
    ref->flags ^= MC_PARITY;
    list_link(ref, EXTERNALLY_REACHED);
    moved[moved_count++] = ref;
}

void ignore_enter(void *, int, void *) {}

// Collected things, in visiting order, for the arrays the options ask for.
struct collected {
    // Borrowed pointers: collected_array adds the references when the walk is over.
    svalue *items;
    size_t count, capacity;
};

void collect(collected *c, const mc_marker *m) {
    // Internal parts cannot stand in an array but do count in the statistics, so an array may be
    // shorter than its number there.
    if (m->kind >= 16) return;
    if (c->count == c->capacity) {
        size_t n = c->capacity ? c->capacity * 2 : 64;
        svalue *bigger = static_cast<svalue *>(dlrealloc(c->items, n * sizeof(svalue)));
        if (!bigger) {
            set_pending("Out of memory - failed to allocate %ld bytes.\n", long(n * sizeof(svalue)));
            pending_memory = n * sizeof(svalue);
            return;
        }
        c->items = bigger;
        c->capacity = n;
    }
    c->items[c->count++] = {m->kind, 0, {.ptr = m->thing}};
}

// An array of the collected things (new references).
array *collected_array(const collected *c) {
    array *a = allocate_array(ptrdiff_t(c->count));
    for (size_t i = 0; i < c->count; i++) {
        a->item[i] = c->items[i];
        ++*static_cast<int32_t *>(c->items[i].u.ptr);
    }
    array_fix_type_field(a);
    return a;
}

void start_walk(const char *fname) {
    vesk_lock_imutex(&count_memory_mutex);
    markers.init(204);
    heap_capacity = 1024;
    heap = static_cast<mc_marker **>(dlmalloc(sizeof(mc_marker *) * size_t(heap_capacity)));
    // The table and the mutex are given back before the throw, since end_walk is not reached on
    // this path.
    if (!heap) {
        markers.free_all();
        vesk_unlock_imutex(&count_memory_mutex);
        resource_error(fname, Vesk_sp(), 0, "memory", 4096, "Out of memory - failed to allocate %d bytes.\n", 4096);
    }
    heap_size = 0;
    for (mc_marker *&l : lists) l = nullptr;
    pending[0] = 0;
    pending_memory = 0;
    parity = 0;
    current = nullptr;
    mc_counted_bytes = 0;
}

// Frees the walk and raises its pending error, if any.
void end_walk(const char *fname) {
    // Everything is released before an error is raised, because the throw does not come back. With
    // nothing pending this returns normally.
    markers.free_all();
    dlfree(heap);
    heap = nullptr;
    mc_pass = 0;
    current = nullptr;
    vesk_unlock_imutex(&count_memory_mutex);
    if (!pending[0]) return;
    char message[sizeof pending];
    memcpy(message, pending, sizeof message);
    if (pending_memory) resource_error(fname, Vesk_sp(), 0, "memory", pending_memory, "%s", message);
    Vesk_error("%s", message);
}

struct count_options {
    bool return_count, collect_internals, collect_externals, collect_direct_externals, collect_stats;
    mapping *options; // borrowed from the stack
};

VESK_NORETURN void bad_option(int args, const char *detail) {
    svalue *argv = Vesk_sp() - args;
    bad_arg_error("count_memory", argv, args, 1, nullptr, argv, "Bad argument %d to %s(). %s\n", 1, "count_memory",
                  detail);
}

// 0x10000 and above become 0xffff; each negative value becomes -1, which selects the mode that
// follows just internal parts.
int32_t clamped_lookahead(INT_TYPE v) { return v >= 0x10000 ? 0xffff : v < 0 ? -1 : int32_t(v); }

count_options read_options(int args) {
    count_options o = {};
    svalue *first = Vesk_sp() - args;
    option_lookahead = 0;
    // Blocked by default: the look-ahead does not go through these kinds, yet such a thing still
    // turns internal when its references are accounted for from the set.
    block_mask = (1u << T_PROGRAM) | (1u << T_STRING) | (1u << T_TYPE);
    block_strings = 0;
    consult_cycle_depth = true;
    if (first->type == T_INT) {
        option_lookahead = clamped_lookahead(first->u.integer);
        return o;
    }
    if (first->type != T_MAPPING) {
        bad_arg_error("count_memory", first, args, 1, "int|mapping(string:int)", first,
                      "Bad argument %d to %s(). Expected %s.\n", 1, "count_memory", "int|mapping(string:int)");
    }
    mapping *m = first->u.mapping;
    o.options = m;
    auto truth = [m](const char *key) {
        svalue *v = simple_mapping_string_lookup(m, key);
        return v && svalue_is_true(v);
    };
    if (svalue *v = simple_mapping_string_lookup(m, "lookahead")) {
        if (v->type != T_INT) bad_option(args, "\"lookahead\" must be an integer.");
        option_lookahead = clamped_lookahead(v->u.integer);
    }
    static const struct {
        const char *key;
        int kind;
    } blocks[] = {{"block_arrays", T_ARRAY},     {"block_mappings", T_MAPPING}, {"block_multisets", T_MULTISET},
                  {"block_objects", T_OBJECT},   {"block_programs", T_PROGRAM}};
    for (const auto &b : blocks) {
        // An absent key keeps the default, while a key that is present but false lifts the block:
        // "block_programs": 0 lets the look-ahead into programs.
        if (!simple_mapping_string_lookup(m, b.key)) continue;
        if (truth(b.key)) block_mask |= 1u << b.kind;
        else block_mask &= ~(1u << b.kind);
    }
    if (svalue *v = simple_mapping_string_lookup(m, "block_strings")) {
        if (v->type != T_INT) bad_option(args, "\"block_strings\" must be an integer.");
        block_strings = v->u.integer;
    }
    if (truth("block_vesk_cycle_depth")) consult_cycle_depth = false;
    o.return_count = truth("return_count");
    o.collect_internals = truth("collect_internals");
    o.collect_externals = truth("collect_externals");
    o.collect_direct_externals = truth("collect_direct_externals");
    o.collect_stats = truth("collect_stats");
    return o;
}

void store_int(mapping *m, const char *key, INT_TYPE v) {
    svalue value = {T_INT, 0, {.integer = v}};
    vesk_string *k = make_shared_string(key);
    mapping_string_insert(m, k, &value);
    free_string(k);
}

void store_array(mapping *m, const char *key, array *a) {
    svalue value = {T_ARRAY, 0, {.array = a}};
    vesk_string *k = make_shared_string(key);
    mapping_string_insert(m, k, &value);
    free_string(k);
    // The mapping holds the array by now; this gives up the reference the caller handed in.
    free_array(a);
}

// The end of a round: every thing on the complete list that the incomplete
// things cannot reach is held only through cycles back into the set.
void end_round() {
    mc_pass = 2;
    // Incomplete things have referrers nobody has met, so they are outside. Flipping them first
    // keeps move_reached_ref from relinking them while the loop below runs along their list.
    for (mc_marker *m = lists[INCOMPLETE]; m; m = m->list_next) m->flags ^= MC_PARITY;
    visit_enter = ignore_enter;
    visit_leave = ignore_enter;
    visit_ref = move_reached_ref;
    auto search_from = [](mc_marker *m) {
        if (kind_blocked(m)) return;
        current = m;
        m->visit_fn(m->thing, 0, m->extra);
        stats.visits++;
        stats.revisits++;
    };
    moved_count = 0;
    for (mc_marker *m = lists[INCOMPLETE]; m; m = m->list_next) search_from(m);
    // The list of moved things grows while it is searched, and may be reallocated, hence the index
    // and the test against the current count. In the end, whatever can be reached from outside
    // through listed things has been moved.
    for (size_t i = 0; i < moved_count; i++) search_from(moved[i]);
    // What stayed behind has all its references explained and none from an outside thing, so it
    // joins the set and is visited as internal in the next round.
    while (mc_marker *m = lists[COMPLETE]) {
        list_unlink(m);
        m->flags |= MC_INTERNAL;
        queue(m);
        stats.cyclic++;
    }
    // The moved things go back to being complete, as a later round may still free them of their
    // outside referrers. Flipping the global parity makes their flipped bits the normal state
    // again, without a pass to clear them.
    lists[COMPLETE] = lists[EXTERNALLY_REACHED];
    for (mc_marker *m = lists[COMPLETE]; m; m = m->list_next) m->list = COMPLETE;
    lists[EXTERNALLY_REACHED] = nullptr;
    parity ^= MC_PARITY;
}
// identify_cycle: the things being visited, innermost last.
struct entered_thing {
    void *thing;
    int kind;
};
entered_thing *entered;
size_t entered_count, entered_capacity;

void enter_for_cycle(void *thing, int kind, void *) {
    // Internal parts are not entered, so the innermost entry stays the value that contains them.
    // leave_for_cycle has to use the same test to stay balanced.
    if (kind > T_TYPE) return;
    if (entered_count == entered_capacity) {
        size_t n = entered_capacity ? entered_capacity * 2 : 64;
        entered_thing *bigger = static_cast<entered_thing *>(dlrealloc(entered, n * sizeof(entered_thing)));
        if (!bigger) {
            set_pending("Out of memory - failed to allocate %ld bytes.\n", long(n * sizeof(entered_thing)));
            pending_memory = n * sizeof(entered_thing);
            // Counted all the same, so that leaving stays balanced.
            entered_count++;
            return;
        }
        entered = bigger;
        entered_capacity = n;
    }
    entered[entered_count++] = {thing, kind};
}

void leave_for_cycle(void *, int kind, void *) {
    if (kind <= T_TYPE) entered_count--;
}

void cycle_ref(void *thing, int, visit_thing_fn *fn, void *extra) {
    // The first referrer is the one kept. The start gets no marker beforehand, so the first
    // reference back to it creates one and records where the cycle closes.
    if (markers.find(thing)) return;
    mc_marker *m = marker_of(thing, fn, extra);
    if (m->kind >= 16) {
        // An internal part: visited at once, as part of its referrer.
        m->flags |= MC_INT_VISITED;
        fn(thing, VISIT_COMPLEX_ONLY, extra);
        return;
    }
    // After a failed enlargement the count lies beyond the array, and the innermost entry cannot
    // be read.
    if (entered_count && entered_count <= entered_capacity) {
        m->parent = entered[entered_count - 1].thing;
        m->parent_kind = uint8_t(entered[entered_count - 1].kind);
    }
    queue(m);
}
} // namespace

extern "C" {
int mc_count_bytes(void *thing) {
    // True while an internal thing is being visited or still waits for that visit; afterwards
    // MC_INT_VISITED keeps its bytes from counting twice.
    if (mc_pass != 1) return 0;
    mc_marker *m = markers.find(thing);
    return m && (m->flags & (MC_INTERNAL | MC_INT_VISITED)) == MC_INTERNAL;
}

void f_count_memory(int args) {
    if (args < 1) wrong_number_of_args_error("count_memory", args, 1);
    // Read before start_walk, so that a bad option throws while no mutex is held.
    count_options o = read_options(args);
    svalue *argv = Vesk_sp() - args;
    start_walk("Vesk.count_memory");
    stats = {};
    collected internals = {}, externals = {}, direct_externals = {};
    for (int i = 1; i < args; i++) {
        svalue *s = &argv[i];
        void *thing = nullptr;
        int kind = s->type;
        // A function counts as the program it stands for, if any, or else as its object; a
        // callable is skipped. Integers and floats leave thing null, and a duplicate argument
        // already has a marker.
        if (s->type == T_FUNCTION) {
            if (program *p = program_from_function(s)) thing = p, kind = T_PROGRAM;
            else if (s->subtype != SUBTYPE_CALLABLE) thing = s->u.object, kind = T_OBJECT;
        } else if (s->type >= T_ARRAY && s->type <= T_TYPE) {
            thing = s->u.ptr;
        }
        if (!thing || !visit_fn_from_type[kind] || markers.find(thing)) continue;
        mc_marker *m = marker_of(thing, visit_fn_from_type[kind], nullptr);
        // Internal from the outset, whatever other references exist, the one on the stack among
        // them.
        m->flags |= MC_INTERNAL;
        m->lookahead = option_lookahead;
        int32_t depth;
        if (cycle_depth(m, &depth)) m->lookahead = depth;
        queue(m);
    }
    // Take arrays S holding A, with A and B holding each other, and a lookahead of 2. S gives A
    // one of its two references; looking through A and B finds the other, and both end up
    // complete. end_round finds no incomplete thing that reaches them and makes both internal, so
    // the next round counts them: 3 internal, 2 cyclic, 2 rounds.
    for (;;) {
        mc_pass = 1;
        found_new = false;
        visit_enter = ignore_enter;
        visit_leave = ignore_enter;
        visit_ref = option_lookahead < 0 ? internal_only_ref : count_ref;
        while (!pending[0]) {
            mc_marker *m = pop();
            if (!m) break;
            current = m;
            if (m->flags & MC_INTERNAL) {
                m->visit_fn(m->thing, option_lookahead < 0 ? VISIT_COUNT_BYTES | VISIT_NO_REFS : VISIT_COUNT_BYTES,
                            m->extra);
                if (m->list != NO_LIST) {
                    list_unlink(m);
                    stats.revisits++;
                }
                m->flags |= MC_INT_VISITED;
                stats.internal++;
                if (o.collect_internals) collect(&internals, m);
            } else {
                m->visit_fn(m->thing, 0, m->extra);
                // Listed after the visit, because count_ref recognises a first visit by the
                // missing list, and so that references from the thing to itself are in the sum.
                if (!(m->flags & MC_LA_VISITED)) {
                    m->flags |= MC_LA_VISITED;
                    list_link(m, m->int_refs + m->la_refs >= thing_refs(m) ? COMPLETE : INCOMPLETE);
                }
            }
            stats.visits++;
        }
        if (pending[0] || !found_new || option_lookahead < 0) break;
        end_round();
        stats.rounds++;
    }
    // The last round leaves the loop before it is counted there; a count without end_round has 1.
    stats.rounds++;
    if (!pending[0]) {
        // Just listed things appear as external, so those never visited, for being blocked or out
        // of reach of the lookahead, are not included. Incomplete ones are the direct externals.
        for (int l : {int(INCOMPLETE), int(COMPLETE)})
            for (mc_marker *m = lists[l]; m; m = m->list_next) {
                stats.external++;
                if (o.collect_externals) collect(&externals, m);
                if (l == INCOMPLETE && o.collect_direct_externals) collect(&direct_externals, m);
            }
    }
    INT_TYPE capacity = heap_capacity;
    size_t bytes = mc_counted_bytes;
    mc_counted_bytes = 0;
    dlfree(moved);
    moved = nullptr;
    moved_capacity = moved_count = 0;
    // end_walk throws here, so the collections are freed first and results are built just from a
    // completed walk.
    if (pending[0]) {
        dlfree(internals.items);
        dlfree(externals.items);
        dlfree(direct_externals.items);
        end_walk("Vesk.count_memory");
    }
    // The mapping belongs to the stack, so results are stored before the arguments are popped.
    // Each array replaces the flag that asked for it, under the same key.
    if (o.options) {
        if (o.collect_internals) store_array(o.options, "collect_internals", collected_array(&internals));
        if (o.collect_externals) store_array(o.options, "collect_externals", collected_array(&externals));
        if (o.collect_direct_externals)
            store_array(o.options, "collect_direct_externals", collected_array(&direct_externals));
        if (o.collect_stats) {
            store_int(o.options, "internal", stats.internal);
            store_int(o.options, "cyclic", stats.cyclic);
            store_int(o.options, "external", stats.external);
            store_int(o.options, "visits", stats.visits);
            store_int(o.options, "revisits", stats.revisits);
            store_int(o.options, "rounds", stats.rounds);
            store_int(o.options, "work_queue_alloc", capacity);
            store_int(o.options, "size", INT_TYPE(bytes));
        }
    }
    dlfree(internals.items);
    dlfree(externals.items);
    dlfree(direct_externals.items);
    end_walk("Vesk.count_memory");
    pop_n_elems(args);
    push_int(o.return_count ? stats.internal : INT_TYPE(bytes));
}
}

extern "C" {
void f_identify_cycle(int args) {
    if (args < 1) wrong_number_of_args_error("identify_loops", args, 1);
    svalue *arg = Vesk_sp() - args;
    if (arg->type < T_ARRAY || arg->type > T_TYPE || (arg->type == T_FUNCTION && arg->subtype == SUBTYPE_CALLABLE))
        bad_arg_error("identify_loops", arg, args, 1, "array|multiset|mapping|object|program|string|type", arg,
                      "Bad argument %d to %s(). Expected %s.\n", 1, "identify_loops",
                      "array|multiset|mapping|object|program|string|type");
    int kind = arg->type == T_FUNCTION ? int(T_OBJECT) : int(arg->type);
    void *start = arg->u.ptr;
    // The first argument stays on the stack, where its reference keeps the start alive during the
    // walk.
    pop_n_elems(args - 1);
    start_walk("identify_loops");
    option_lookahead = -1;
    entered_count = 0;
    visit_enter = enter_for_cycle;
    visit_leave = leave_for_cycle;
    visit_ref = cycle_ref;
    visit_fn_from_type[kind](start, VISIT_COMPLEX_ONLY, nullptr);
    while (!pending[0]) {
        mc_marker *m = pop();
        if (!m) break;
        if (m->flags & MC_INT_VISITED) continue;
        m->flags |= MC_INT_VISITED;
        m->visit_fn(m->thing, VISIT_COMPLEX_ONLY, m->extra);
    }
    dlfree(entered);
    entered = nullptr;
    entered_capacity = entered_count = 0;
    // The first referrers from the start back to itself: P1 refers to the
    // start, P2 to P1 and so on until the start; the cycle is the start
    // followed by them in reverse.
    array *cycle = nullptr;
    // With A to B to C and back to A, the referrers are C for A, B for C and A for B: three steps
    // until the start appears. Filling from the end puts C at index 2 and B at 1, giving ({ A, B,
    // C }). An array that holds itself has length 1, and the filling loop does not run. A chain
    // that never starts, for lack of a marker, means no cycle.
    mc_marker *m = pending[0] ? nullptr : markers.find(start);
    size_t length = 0;
    bool closed = false;
    for (mc_marker *q = m; q && q->parent && !closed; q = markers.find(q->parent)) {
        length++;
        closed = q->parent == start;
    }
    if (closed) {
        cycle = allocate_array(ptrdiff_t(length));
        cycle->item[0] = {uint16_t(kind), 0, {.ptr = start}};
        mc_marker *q = m;
        for (size_t i = length - 1; i >= 1; i--) {
            cycle->item[i] = {q->parent_kind, 0, {.ptr = q->parent}};
            q = markers.find(q->parent);
        }
        // The array needs its own references before end_walk drops the markers and the argument is
        // popped.
        for (size_t i = 0; i < length; i++) ++*static_cast<int32_t *>(cycle->item[i].u.ptr);
        array_fix_type_field(cycle);
    }
    end_walk("identify_loops");
    pop_stack();
    if (cycle) push_array(cycle);
    else push_undefined();
}

// Has to run before the first walk, since start_walk locks this mutex.
void init_count_memory(void) {
    init_interleave_mutex(&count_memory_mutex);
}

void exit_count_memory(void) {
    exit_interleave_mutex(&count_memory_mutex);
    mt_destroy(&count_memory_mutex.lock);
}
}
