// multiset_iterator: a node index held by a node reference, which keeps the
// node in place even when its element is deleted; such an element reads as
// absent, while stepping still reaches the live ones after it.
#include "gc/gc_native.h"
#include "classes/iterator_methods_internal.h"
#include "platform/port.h"
#include "program/program_registration.h"
#include "values/multiset.h"

// Walks a multiset in either direction by node index, and can lock the data block the multiset has
// at that moment. The position and the node reference go together: a position of 0 or more owns
// one reference, and -1 means past either end and owns none. Create, first and _random obtain a
// position, moves carry its reference along, and release_node gives it up. Most methods go through
// initialised, which raises an error before create has set the multiset.
void multiset_iterator_move(multiset_iterator_storage *st, INT_TYPE n) {
    if (st->position < 0 || n == 0) return;
    // Widened before the sign change, so that n = -2147483648 gives a count of 2147483648 instead
    // of overflowing 32 bits.
    int64_t count = n < 0 ? -int64_t(n) : n;
    for (; count > 0; count--) {
        st->position = n > 0 ? multiset_next(st->m, st->position) : multiset_prev(st->m, st->position);
        if (st->position < 0) {
            // Running off an end gives up the node reference here, as a negative position owns
            // none. Later moves in either direction then return at once, so stepping back from the
            // end is not possible.
            do_sub_msnode_ref(st->m);
            return;
        }
    }
}

namespace {
using MS = multiset_iterator_storage;

// The storage of a created iterator.
MS *initialised() {
    MS *st = this_iterator<MS>();
    if (!st->m) Vesk_error("Iterator not initialized.\n");
    return st;
}

// The sign is tested first because -1 is no index into the nodes. A deleted node fails the second
// test although the iterator still has a position.
bool is_live(MS *st) { return st->position >= 0 && !msnode_is_deleted(st->m, st->position); }

// Leaves -1 behind, so a second call gives nothing back twice.
void release_node(MS *st) {
    if (st->position >= 0) do_sub_msnode_ref(st->m);
    st->position = -1;
}

void multiset_value(int args) {
    iterator_no_args("value", args);
    MS *st = initialised();
    if (is_live(st)) push_int(1);
    else push_undefined();
}

void multiset_index(int args) {
    iterator_no_args("index", args);
    MS *st = initialised();
    if (is_live(st)) {
        svalue element = msnode_element(&multiset_nodes(st->m->msd)[st->position]);
        push_svalue(&element);
    } else {
        push_undefined();
    }
}

// Reads the storage directly, so before create the result is undefined rather than an error. The
// size is that of the whole multiset now, not of the part still ahead.
void multiset_iterator_sizeof(int args) {
    iterator_no_args("_sizeof", args);
    MS *st = this_iterator<MS>();
    if (st->m) push_int(multiset_sizeof(st->m));
    else push_undefined();
}

void multiset_add_eq(int args) {
    INT_TYPE n = signed_steps("`+=", args);
    multiset_iterator_move(initialised(), n);
    return_this_iterator(args);
}

// A copy with its own references (the multiset, the node, the lock) moved n.
void push_moved_copy(INT_TYPE n) {
    // Checked before the clone is made, so the error for an uncreated iterator leaves no new
    // object behind.
    MS *st = initialised();
    object *o = fast_clone_object(this_iterator_object()->prog);
    MS *copy = storage_in_copy<MS>(o);
    *copy = *st;
    // The assignment duplicated pointers without counting them. Each one the exit handler will
    // release is counted here, before the copy is moved or can be destroyed.
    copy->m->refs++;
    if (copy->position >= 0) copy->m->node_refs++;
    if (copy->locked_data) copy->locked_data->refs++;
    push_iterator_object(o);
    multiset_iterator_move(copy, n);
}

void multiset_add(int args) {
    INT_TYPE n = signed_steps("`+", args);
    pop_n_elems(args);
    push_moved_copy(n);
}

void multiset_subtract(int args) {
    INT_TYPE n = signed_steps("`-", args);
    pop_n_elems(args);
    push_moved_copy(-int64_t(n));
}

void multiset_iterator_first(int args) {
    iterator_no_args("first", args);
    MS *st = initialised();
    // The old node's reference must go before the position is overwritten, or nothing would ever
    // give it back.
    release_node(st);
    st->position = multiset_first(st->m);
    push_int(st->position >= 0);
}

void multiset_iterator_next(int args) {
    iterator_no_args("next", args);
    MS *st = initialised();
    if (st->position < 0) {
        push_int(0);
        return;
    }
    multiset_iterator_move(st, 1);
    push_int(st->position >= 0);
}

void multiset_not(int args) {
    iterator_no_args("`!", args);
    push_int(!is_live(initialised()));
}

void multiset_random(int args) {
    iterator_no_args("_random", args);
    MS *st = initialised();
    release_node(st);
    int32_t size = multiset_sizeof(st->m);
    // A size of 5 draws from 0 to 4. An empty multiset would mean a remainder by 0, so it is left
    // at -1 and reads as being at the end.
    if (size > 0) st->position = multiset_get_nth(st->m, int32_t(my_rand() % uint32_t(size)));
    return_this_iterator(0);
}

// The lock holds the block the multiset had when it was taken, and lets
// that very block go again, even when the multiset has moved to a copy.
void multiset_lock_index(int args) {
    iterator_no_args("lock_index", args);
    MS *st = initialised();
    // Locks do not nest: a second call takes no further reference, and one unlock_index undoes any
    // number of calls.
    if (st->locked) return;
    st->locked_data = st->m->msd;
    st->locked_data->refs++;
    st->locked = 1;
}

// Without a lock there is no block to give back and only the fields are cleared, so the exit
// handler calls this unconditionally.
void release_lock(MS *st) {
    if (st->locked_data) unref_multiset_data_on_error(st->locked_data);
    st->locked_data = nullptr;
    st->locked = 0;
}

void multiset_unlock_index(int args) {
    iterator_no_args("unlock_index", args);
    release_lock(initialised());
}

void multiset_create(int args) {
    iterator_one_arg("create", args);
    if (Vesk_sp()[-1].type != T_MULTISET) bad_argument("create", args, 1, "multiset");
    MS *st = this_iterator<MS>();
    if (st->m) Vesk_error("Multiset iterators cannot be reused.\n");
    st->m = Vesk_sp()[-1].u.multiset;
    // Counted before the pop, which may drop the last other reference to the multiset.
    st->m->refs++;
    st->locked = 0;
    st->position = multiset_first(st->m);
    pop_n_elems(args);
}

void exit_multiset_iterator(object *) {
    MS *st = this_iterator<MS>();
    // An iterator that was never created owns nothing, and its position has not been set, so it
    // must not reach release_node.
    if (!st->m) return;
    // The node reference is counted in the multiset, so it has to be given back before the
    // multiset is freed.
    release_node(st);
    release_lock(st);
    free_multiset(st->m);
    st->m = nullptr;
}

// The collector sees the multiset iterated over.
void multiset_iterator_gc_event(object *) {
    if (multiset *m = this_iterator<MS>()->m) gc_report_thing(m, T_MULTISET);
}

void add(const char *name, identifier_native_function *f, const char *type, int flags = 0) {
    vesk_add_function2(name, f, type, flags, ITERATOR_METHOD_FLAGS);
}
} // namespace

void add_multiset_iterator_methods() {
    set_exit_callback(exit_multiset_iterator);
    set_gc_check_callback(multiset_iterator_gc_event);
    set_gc_recurse_callback(multiset_iterator_gc_event);
    add("value", multiset_value, "function(:int)");
    add("index", multiset_index, "function(:mixed)");
    add("_sizeof", multiset_iterator_sizeof, "function(:int)", ID_PROTECTED);
    add("`+=", multiset_add_eq, "function(int:object)");
    add("`+", multiset_add, "function(int:object)");
    add("`-", multiset_subtract, "function(int:object)");
    add("first", multiset_iterator_first, "function(:int(0..1))");
    add("next", multiset_iterator_next, "function(:int(0..1))");
    add("`!", multiset_not, "function(:int(0..1))");
    add("_random", multiset_random, "function(:object)");
    add("lock_index", multiset_lock_index, "function(:void)");
    add("unlock_index", multiset_unlock_index, "function(:void)");
    add("create", multiset_create, "function(multiset(mixed):void)");
}
