/*
 * Creates, destructs and frees objects. A live object sits in the doubly linked list at
 * first_object; when its last reference goes, it normally moves to the objects_to_destruct queue,
 * which an evaluator callback drains later. Destructing runs destroy, then the exit events and the
 * release of variables, and leaves an object with a null prog whose memory goes once its
 * references are gone. Cloning takes storage first, then runs the native initializers, then the
 * script ones. Big integers bypass the queue and are recycled through a small stock.
 */
#include "program/object.h"

#include <cstring>

#include "runtime/apply.h"
#include "base/block_allocator.h"
#include "threads/compiler_lock.h"
#include "runtime/error.h"
#include "runtime/evaluator_callbacks.h"
#include "gc/gc.h"
#include "gc/gc_alloc.h"
#include "base/heap.h"
#include "runtime/interpret.h"
#include "program/lfuns.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/bignum.h"
#include "strings/stralloc.h"
#include "base/vesk_memory.h"

object *first_object = nullptr;
object *objects_to_destruct = nullptr;
// Nonzero while a batch of the queue is being destructed; a drain started from within another
// raises it further.
int destructing_queued_objects;

namespace {
block_allocator object_allocator = BA_INIT(sizeof(object), 341);

// The marks of objects being destructed after their destroy ran: the object
// and the program it had, kept in a chained hash over the object's address.
struct destroy_called_mark {
    destroy_called_mark *next;
    object *data;
    program *p;
};
block_allocator mark_allocator = BA_INIT(sizeof(destroy_called_mark), 128);
// Stays null until the first mark is made, so lookups test mark_bucket_count before they hash.
destroy_called_mark **mark_buckets = nullptr;
size_t mark_bucket_count = 0;
size_t mark_count = 0;

// The bucket count must be a power of two, as the mask keeps just the low bits. With 128 buckets,
// address 0x12340 gives 0x1234 ^ 0x12 = 0x1226, masked to bucket 0x26.
size_t mark_hash(const object *o, size_t buckets) {
    uintptr_t a = reinterpret_cast<uintptr_t>(o);
    return size_t((a >> 4) ^ (a >> 12)) & (buckets - 1);
}

destroy_called_mark *find_mark(const object *o) {
    if (!mark_bucket_count) return nullptr;
    for (destroy_called_mark *m = mark_buckets[mark_hash(o, mark_bucket_count)]; m; m = m->next)
        if (m->data == o) return m;
    return nullptr;
}

// Relinks the existing marks into the new table instead of copying them, so pointers to marks stay
// valid. The first call finds no old buckets and merely installs the table.
void rehash_marks(size_t buckets) {
    destroy_called_mark **fresh =
        static_cast<destroy_called_mark **>(debug_xcalloc(buckets, sizeof *fresh));
    for (size_t i = 0; i < mark_bucket_count; i++) {
        for (destroy_called_mark *m = mark_buckets[i], *next; m; m = next) {
            next = m->next;
            size_t h = mark_hash(m->data, buckets);
            m->next = fresh[h];
            fresh[h] = m;
        }
    }
    dlfree(mark_buckets);
    mark_buckets = fresh;
    mark_bucket_count = buckets;
}

// Keeps at most one mark per object: a second call just replaces the program. The table starts
// with 128 buckets and doubles at an average chain of four, so it grows to 256 when a mark is
// added to 512 existing ones.
destroy_called_mark *make_mark(object *o, program *p) {
    if (destroy_called_mark *m = find_mark(o)) {
        m->p = p;
        return m;
    }
    if (!mark_bucket_count)
        rehash_marks(128);
    else if (mark_count >= 4 * mark_bucket_count)
        rehash_marks(2 * mark_bucket_count);
    destroy_called_mark *m = static_cast<destroy_called_mark *>(ba_alloc(&mark_allocator));
    size_t h = mark_hash(o, mark_bucket_count);
    m->next = mark_buckets[h];
    m->data = o;
    m->p = p;
    mark_buckets[h] = m;
    mark_count++;
    return m;
}

void remove_mark(const object *o) {
    if (!mark_bucket_count) return;
    // Walks the links rather than the marks, so that the head of a chain and a later entry are
    // taken out the same way.
    for (destroy_called_mark **at = &mark_buckets[mark_hash(o, mark_bucket_count)]; *at;
         at = &(*at)->next) {
        if ((*at)->data == o) {
            destroy_called_mark *m = *at;
            *at = m->next;
            ba_free(&mark_allocator, m);
            mark_count--;
            return;
        }
    }
}

// An object outside the list points to itself through next; a listed one has null or another
// object there.
bool stand_alone(const object *o) { return o->next == o; }

void link_object(object *o) {
    o->prev = nullptr;
    o->next = first_object;
    if (first_object) first_object->prev = o;
    first_object = o;
}

// Must not be called for a stand-alone object: its prev is null, so first_object would be set to
// the object itself and the rest of the list would be lost.
void unlink_object(object *o) {
    if (o->prev)
        o->prev->next = o->next;
    else
        first_object = o->next;
    if (o->next) o->next->prev = o->prev;
    o->next = o->prev = nullptr;
}

// Takes the program separately because destruct_object needs the parent after it has cleared
// o->prog.
parent_info *parent_info_of(object *o, const program *p) {
    return reinterpret_cast<parent_info *>(o->storage + p->parent_info_offset);
}

// A new clone of p records its parent (a reference) when p uses one.
void set_parent(object *o, program *p, object *parent, ptrdiff_t parent_identifier) {
    if (!parent || !(p->flags & PROGRAM_USES_PARENT)) return;
    parent_info *info = parent_info_of(o, p);
    // This reference is given back by destruct_object when the program has PROGRAM_USES_PARENT.
    parent->refs++;
    info->parent = parent;
    info->parent_identifier = int16_t(parent_identifier);
}

// The reference number of an lfun that is a method, or -1.
int method_reference(const program *p, int lfun) {
    int ref = lookup_lfun(p, lfun);
    if (ref < 0) return -1;
    // An lfun name may also belong to an identifier that is no function, such as a constant; that
    // counts as not having the method.
    uint8_t kind = ID_FROM_INT(p, ref)->identifier_flags & IDENTIFIER_KIND_MASK;
    return kind == IDENTIFIER_C_FUNCTION || kind == IDENTIFIER_VESK_FUNCTION ? ref : -1;
}

void queue_drain(callback *, void *, void *);
callback *drain_callback = nullptr;

void queue_drain(callback *record, void *, void *) {
    // The drain comes before the reset: while drain_callback is still set, objects queued by
    // running destroy methods add no second callback, and the loop of the drain picks them up.
    low_destruct_objects_to_destruct();
    drain_callback = nullptr;
    remove_callback(record);
}

// Runs the event on each inherit's event handler, from the last inherit back
// to the program itself, under one lazily pushed event frame; with
// release_variables also releases each inherit's variables after its event.
void run_event(object *o, program *p, int event, bool release_variables) {
    vesk_frame *f = nullptr;
    for (int e = p->num_inherits - 1; e >= 0; e--) {
        inherit *inh = &p->inherits[e];
        program *ip = inh->prog;
        if (ip->event_callback) {
            // The program is passed along with the object because o->prog is already null when
            // destruct_object runs the exit event.
            if (!f) f = push_native_frame(o, p);
            f->context = inh;
            f->current_storage = o->storage + inh->storage_offset;
            ip->event_callback(event);
        }
        if (!release_variables) continue;
        char *base = o->storage + inh->storage_offset;
        for (uint16_t v = 0; v < ip->num_variable_index; v++) {
            identifier *id = &ip->identifiers[ip->variable_index[v]];
            if (id->identifier_flags & IDENTIFIER_ALIAS) continue;
            int rtt = id->run_time_type;
            if (rtt == VESK_T_NO_STORAGE || rtt == VESK_T_GET_SET) continue;
            char *slot = base + id->func.offset;
            if (rtt == VESK_T_MIXED) {
                svalue *s = reinterpret_cast<svalue *>(slot);
                // A variable with this flag may refer to its own object without holding a counted
                // reference. Freeing it would drop a reference that was not taken.
                if ((id->identifier_flags & IDENTIFIER_NO_THIS_REF) && is_uncounted_self_value(s, o)) continue;
                free_svalue(s);
                *s = svalue_int_zero;
            } else if (refcounted_type(unsigned(rtt))) {
                short_svalue *s = reinterpret_cast<short_svalue *>(slot);
                if (!s->ptr) continue;
                if ((id->identifier_flags & IDENTIFIER_NO_THIS_REF) && rtt == T_OBJECT && s->object == o)
                    continue;
                if (--*s->refs <= 0) really_free_short_svalue_ptr(s, rtt);
                // Clearing the slot keeps a later reader of the storage from following a pointer
                // whose reference is gone.
                s->ptr = nullptr;
            }
        }
    }
    if (f) pop_vesk_frame();
}

// A program that another thread is still compiling is waited for: taking
// the compiler lock waits until that compilation ends.
void require_cloneable(program *p) {
    if (p->flags & PROGRAM_PASS_1_DONE) return;
    lock_vesk_compiler();
    unlock_vesk_compiler();
    // The flag is tested again since the other compilation may have ended without completing its
    // first pass.
    if (!(p->flags & PROGRAM_PASS_1_DONE)) Vesk_error("Attempting to clone an unfinished program\n");
}

void free_object_on_error(void *o) { do_free_object(static_cast<object *>(o)); }

// Freed objects of the installed big-integer class kept for the next new
// one with their storage and native data (a GMP integer 0 with room for any
// 64-bit value): out of every list and count, with no program.
constexpr int KEPT_BIGNUMS = 16;
object *kept_bignums[KEPT_BIGNUMS];
int kept_bignum_count = 0;

// Outside a collector run, an object of the installed big-integer class is
// destructed at once, without the queue or an event frame (the class has no
// destroy method and its exit work needs no frame), and kept for reuse or
// freed. Steps and their order are those of destruct_object.
// (The object to keep needs no call, so that its path saves no registers.)
[[gnu::noinline]] void release_bignum_not_kept(object *o) {
    // The caller has already cleared o->prog, so queue_object_destruct frees the object here
    // instead of queueing it.
    release_bignum_storage(o, 0);
    queue_object_destruct(o);
}

// Returns false when the general path has to handle the object, and true when it has been kept or
// freed and must not be touched by the caller.
bool released_at_once(object *o) {
    program *p = o->prog;
    if (!release_bignum_storage || Vesk_in_gc || p != auto_bignum_program.u.program) return false;
    o->prog = nullptr;
    // The installed class is referred to by auto_bignum_program, so this is
    // never its last reference.
    p->refs--;
    if (kept_bignum_count < KEPT_BIGNUMS) {
        // Kept objects belong to no list or count, so a listed one is taken out of both; a
        // stand-alone one was in neither.
        if (!stand_alone(o)) {
            unlink_object(o);
            count_collectable_release();
        }
        kept_bignums[kept_bignum_count++] = o;
        keep_bignum_storage(o);
    } else {
        release_bignum_not_kept(o);
    }
    return true;
}

// The release of any other object: destructed now when its program asks for
// that, else queued.
[[gnu::noinline]] void schedule_general_release(object *o) {
    if (o->prog && (o->prog->flags & PROGRAM_DESTRUCT_IMMEDIATE)) {
        // Guards against a second release while destructing: the count goes from 0 to 1,
        // destruct_object raises it to 2 and back to 1, and the decrement below brings it to 0. If
        // destroy stored the object somewhere, the count stays above 0 and the destructed object
        // lives on until that reference goes.
        o->refs++;
        destruct_object(o, DESTRUCT_NO_REFS);
        if (--o->refs > 0) return;
    }
    queue_object_destruct(o);
}

// Makes o, with its storage in place, a new listed object of p with one
// reference.
void start_object(object *o, program *p) {
    static uint64_t next_serial = 0;
    count_collectable_allocation(o);
    o->flags = p->flags & PROGRAM_CLEAR_STORAGE ? OBJECT_CLEAR_ON_EXIT : 0;
    // Listed objects get serials from 1 upward; stand-alone objects have 0. A reused big integer
    // gets a new serial too.
    o->serial = ++next_serial;
    p->refs++;
    o->prog = p;
    if (p->flags & PROGRAM_USES_PARENT) {
        // Destructing releases the parent whenever the program has this flag, so the field must
        // hold null until set_parent fills it.
        parent_info *info = parent_info_of(o, p);
        info->parent = nullptr;
        info->parent_identifier = 0;
    }
    link_object(o);
    o->refs = 1;
}
} // namespace

extern "C" {

// Returns an object with zeroed storage and one reference owned by the caller. No initializer has
// run yet; the callers add the parent and the initializers.
object *low_clone(program *p) {
    require_cloneable(p);
    object *o = static_cast<object *>(ba_alloc(&object_allocator));
    o->storage = p->storage_size
                     ? static_cast<char *>(debug_xcalloc(1, size_t(p->storage_size)))
                     : nullptr;
    start_object(o, p);
    return o;
}

// Returns null when nothing is kept, and the caller must then allocate. The storage is used as it
// was left and no initializer runs; start_object takes back the program reference dropped on
// release.
object *reuse_kept_bignum(void) {
    if (!kept_bignum_count) return nullptr;
    object *o = kept_bignums[--kept_bignum_count];
    start_object(o, auto_bignum_program.u.program);
    return o;
}

void free_kept_bignums(void) {
    while (kept_bignum_count) {
        object *o = kept_bignums[--kept_bignum_count];
        release_bignum_storage(o, 0);
        // Freed directly, because queue_object_destruct would unlink and count the object a second
        // time; with its links already null, that would also empty the object list.
        dlfree(o->storage);
        ba_free(&object_allocator, o);
    }
}

// The storage size comes from the caller, not from the program. The object is neither listed nor
// counted as collectable, and no initializer runs.
object *alloc_stand_alone_object(program *p, size_t storage_bytes) {
    object *o = static_cast<object *>(ba_alloc(&object_allocator));
    drop_gc_marker(o);
    o->refs = 1;
    o->flags = 0;
    o->serial = 0;
    o->storage = storage_bytes ? static_cast<char *>(debug_xcalloc(1, storage_bytes)) : nullptr;
    p->refs++;
    o->prog = p;
    o->next = o;
    o->prev = nullptr;
    return o;
}

void call_c_initializers(object *o) { run_event(o, o->prog, PROG_EVENT_INIT, false); }

void call_prog_event(object *o, int event) { run_event(o, o->prog, event, false); }

// Consumes the args arguments on the stack whether or not there is a create method, so the stack
// is balanced for the caller.
void run_script_initializers(object *o, int args) {
    program *p = o->prog;
    if (p) {
        int init = method_reference(p, LFUN___INIT);
        if (init >= 0) {
            mega_apply(APPLY_LOW, 0, o, init);
            pop_stack();
        }
        // __INIT may have destructed the object, so the program is read again; create is then
        // skipped and its arguments are just popped.
        p = o->prog;
    }
    int create = p ? method_reference(p, LFUN_CREATE) : -1;
    if (create >= 0) {
        mega_apply(APPLY_LOW, args, o, create);
        pop_stack();
        return;
    }
    if (args > 0x20000) Vesk_fatal("Popping too much!\n");
    pop_n_elems(args);
}

object *debug_clone_object(program *p, int args) {
    require_cloneable(p);
    if (p->flags & PROGRAM_NEEDS_PARENT) Vesk_error("Parent lost, cannot clone program.\n");
    // The identifier -1 is not stored, since set_parent returns early for a null parent.
    return parent_clone_object(p, nullptr, -1, args);
}

object *parent_clone_object(program *p, object *parent, ptrdiff_t parent_identifier, int args) {
    object *o = low_clone(p);
    onerror_entry guard;
    // The new object must be released if an initializer raises an error. With arguments on the
    // stack it cannot be pushed, as create expects them on top, so an error handler holds it;
    // without arguments a plain stack slot does the job.
    if (args > 0) {
        set_onerror(&guard, free_object_on_error, o);
    } else {
        svalue *s = Vesk_sp()++;
        s->type = T_OBJECT;
        s->subtype = 0;
        s->u.object = o;
    }
    set_parent(o, p, parent, parent_identifier);
    call_c_initializers(o);
    run_script_initializers(o, args);
    if (args > 0)
        unset_onerror(&guard);
    else
        Vesk_sp()--;
    return o;
}

object *clone_object_from_object(object *o, int args) {
    program *p = o->prog;
    if (!p) Vesk_error("Attempting to clone an unfinished program\n");
    if (!(p->flags & PROGRAM_USES_PARENT)) return debug_clone_object(p, args);
    parent_info *info = parent_info_of(o, p);
    // The new object becomes a sibling: it shares the parent of o and does not get o as its
    // parent.
    return parent_clone_object(p, info->parent, info->parent_identifier, args);
}

// Runs the native initializers but neither __INIT nor create.
object *fast_clone_object(program *p) {
    object *o = low_clone(p);
    svalue *s = Vesk_sp()++;
    s->type = T_OBJECT;
    s->subtype = 0;
    s->u.object = o;
    call_c_initializers(o);
    Vesk_sp()--;
    return o;
}

// Accepts a program, or a function whose identifier is a constant holding a program; the object of
// that function becomes the parent. Returns null for other values, including a function whose
// object is destructed. Script initializers are not run.
object *clone_with_c_initializers(const svalue *value) {
    program *p;
    object *parent = nullptr;
    int parent_identifier = 0;
    if (value->type == T_PROGRAM) {
        p = value->u.program;
    } else if (value->type == T_FUNCTION && value->subtype != SUBTYPE_CALLABLE && value->u.object->prog) {
        parent = value->u.object;
        parent_identifier = value->subtype;
        identifier *id = ID_FROM_INT(parent->prog, parent_identifier);
        if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_CONSTANT || id->func.offset < 0)
            return nullptr;
        // The offset indexes the constants of the inherited program that defines the identifier,
        // not those of the parent's own program.
        const svalue *c = &INHERIT_FROM_INT(parent->prog, parent_identifier)
                               ->prog->constants[id->func.offset].sval;
        if (c->type != T_PROGRAM) return nullptr;
        p = c->u.program;
    } else {
        return nullptr;
    }
    object *o = low_clone(p);
    onerror_entry guard;
    set_onerror(&guard, free_object_on_error, o);
    set_parent(o, p, parent, parent_identifier);
    call_c_initializers(o);
    unset_onerror(&guard);
    return o;
}

// Accepts null. The object may be gone on return.
void do_free_object(object *o) {
    if (o && --o->refs <= 0) schedule_really_free_object(o);
}

void schedule_really_free_object(object *o) {
    if (!released_at_once(o)) schedule_general_release(o);
}

// Has two outcomes: an object that still has a program is queued for destruction, and one without
// is freed on the spot. This is how an object comes here twice, once to be destructed and once to
// be freed.
void queue_object_destruct(object *o) {
    bool alone = stand_alone(o);
    if (!alone) unlink_object(o);
    if (o->prog) {
        // The next field now links the queue, so a stand-alone object loses its self link and is
        // treated as a listed one when the queue is drained.
        o->next = objects_to_destruct;
        o->prev = nullptr;
        objects_to_destruct = o;
        // A collector run drains the queue in its last pass itself.
        bool collector_drains = Vesk_in_gc > GC_PASS_PREPARE && Vesk_in_gc < GC_PASS_DESTRUCT;
        if (!drain_callback && !collector_drains)
            drain_callback = debug_add_to_callback(&evaluator_callbacks, queue_drain, nullptr, nullptr);
        return;
    }
    if (!alone) count_collectable_release();
    dlfree(o->storage);
    ba_free(&object_allocator, o);
}

void low_destruct_objects_to_destruct(void) {
    while (objects_to_destruct) {
        destructing_queued_objects++;
        object *queue = objects_to_destruct;
        // The batch is detached first because destroy methods may queue more objects; these form a
        // new batch for the outer loop. Within a batch the object queued last is destructed first.
        objects_to_destruct = nullptr;
        while (queue) {
            object *o = queue;
            // Read before link_object overwrites next.
            queue = o->next;
            link_object(o);
            // Queued objects have no references left. This one keeps the object alive through
            // destruct_object, and dropping it afterwards frees the object unless destroy stored a
            // new reference.
            o->refs++;
            destruct_object(o, DESTRUCT_NO_REFS);
            do_free_object(o);
        }
        destructing_queued_objects--;
    }
}

void call_destroy_once(object *o, int reason) {
    program *p = o->prog;
    if (!p || !(p->flags & PROGRAM_FINISHED)) return;
    int destroy = method_reference(p, LFUN_DESTROY);
    if (destroy < 0 || find_mark(o)) return;
    // Marked before the call, so that a destroy method that destructs its own object does not run
    // again.
    make_mark(o, p);
    free_svalue(&throw_value);
    throw_value.type = T_FREE;
    recovery_context r;
    // An error in destroy is reported and dropped so that destruction can go on. The inner context
    // likewise catches an error raised by the handler itself.
    if (SETJMP_SP(r, 0)) {
        recovery_context inner;
        if (!SETJMP(inner)) call_handle_error();
        UNSETJMP(inner);
        free_svalue(&throw_value);
        throw_value.type = T_FREE;
    } else {
        push_int(reason);
        mega_apply(APPLY_LOW, 1, o, destroy);
        pop_stack();
    }
    UNSETJMP(r);
}

void destruct_object(object *o, int reason) {
    program *p = o->prog;
    if (!p) return;
    // Keeps the memory valid while destroy and the exit events run, even if they drop the other
    // references.
    o->refs++;
    bool marked = false;
    if (method_reference(p, LFUN_DESTROY) >= 0) {
        call_destroy_once(o, reason);
        // The destroy method destructed the object itself, and that nested call has done the
        // remaining work.
        if (!o->prog) {
            do_free_object(o);
            return;
        }
        p = o->prog;
        make_mark(o, p);
        marked = true;
    } else if ((p->flags & (PROGRAM_HAS_C_METHODS | PROGRAM_NEEDS_PARENT)) ==
               (PROGRAM_HAS_C_METHODS | PROGRAM_NEEDS_PARENT)) {
        make_mark(o, p);
        marked = true;
    }
    // From here on the object counts as destructed, and a nested destruct_object returns at once.
    // The program reference held by the object is now held by p until do_free_program; the mark
    // lets others still find the program.
    o->prog = nullptr;
    run_event(o, p, PROG_EVENT_EXIT, true);
    if (p->flags & PROGRAM_USES_PARENT) {
        parent_info *info = parent_info_of(o, p);
        // Released after the exit events, which may still use the parent.
        do_free_object(info->parent);
        info->parent = nullptr;
    }
    if ((o->flags & OBJECT_CLEAR_ON_EXIT) && o->storage) memset(o->storage, 0, size_t(p->storage_size));
    do_free_object(o);
    do_free_program(p);
    // The object may already be freed here; its address serves merely as the key.
    if (marked) remove_mark(o);
}

program *get_program_for_object_being_destructed(object *o) {
    destroy_called_mark *m = find_mark(o);
    return m ? m->p : nullptr;
}

void count_memory_in_objects(size_t *num, size_t *bytes) {
    ba_count_all(&object_allocator, num, bytes);
    *num -= size_t(kept_bignum_count);
    // The allocator knows just the object headers, so storage is added from the program's size.
    // Queued objects need the second loop because queueing unlinks them from this list.
    for (object *o = first_object; o; o = o->next)
        if (o->prog) *bytes += size_t(o->prog->storage_size);
    for (object *o = objects_to_destruct; o; o = o->next)
        if (o->prog) *bytes += size_t(o->prog->storage_size);
}

void count_memory_in_destroy_called_marks(size_t *num, size_t *bytes) {
    ba_count_all(&mark_allocator, num, bytes);
}
}
