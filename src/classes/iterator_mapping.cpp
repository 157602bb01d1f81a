// mapping_iterator: walks the data block the mapping had at create, which
// it holds with a reference and a value reference, so that later changes
// of the mapping go to a copy and are not seen. The order is the block's
// bucket order, chain order within a bucket.
#include "gc/gc_native.h"
#include "classes/iterator_methods_internal.h"
#include "platform/port.h"
#include "program/program_registration.h"
#include "values/array.h"
#include "values/mapping.h"

// Steps through a mapping one key at a time, passing over keys that refer to destructed objects.
// The moves share one search: first puts the position before bucket 0, a step takes the next pair
// of the chain and _random draws a place, after which the seek goes on to the first usable pair or
// leaves current null at the end. Create takes the references that the exit handler gives back.
// Without a data block the seek returns 1 and finds nothing, so callers test current as well.
int mapping_iterator_seek(mapping_iterator_storage *st) {
    mapping_data *md = st->data;
    if (!md) return 1;
    for (;;) {
        for (; st->current; st->current = mapping_next(md, st->current))
            if (!svalue_refers_to_destructed(&st->current->ind)) return 1;
        // The bucket starts at -1, so a block of 4 buckets is taken as 0, 1, 2, 3. At 3 the test 3
        // + 1 >= 4 holds, and the bucket is left at 4 with current null.
        if (st->bucket + 1 >= md->hashsize) {
            st->bucket = md->hashsize;
            return 0;
        }
        st->bucket++;
        st->current = mapping_chain(md, st->bucket);
    }
}

// At the end current is null and a step changes nothing, so the iterator stays there until first
// or _random gives it a new place.
int mapping_iterator_step(mapping_iterator_storage *st) {
    if (!st->current) return 0;
    st->current = mapping_next(st->data, st->current);
    return mapping_iterator_seek(st) && st->current;
}

namespace {
using M = mapping_iterator_storage;

M *this_mapping_iterator() { return this_iterator<M>(); }

// Takes the three counts that exit_mapping_iterator gives back. Every storage pointing at the
// block needs its own set, so both create and `+ call this.
void hold(M *st) {
    st->map->refs++;
    st->data->refs++;
    st->data->valrefs++;
}

void mapping_value(int args) {
    iterator_no_args("value", args);
    M *st = this_mapping_iterator();
    if (st->current) push_svalue(&st->current->val);
    else push_undefined();
}

void mapping_index(int args) {
    iterator_no_args("index", args);
    M *st = this_mapping_iterator();
    if (st->current) push_svalue(&st->current->ind);
    else push_undefined();
}

// The size of the held block wherever the iterator stands, not the number of keys still to come.
void mapping_sizeof(int args) {
    iterator_no_args("_sizeof", args);
    M *st = this_mapping_iterator();
    if (st->data) push_int(st->data->size);
    else push_undefined();
}

// Stops at the end whatever the count: with 3 pairs left, the current one included, n = 1000 makes
// 3 step calls.
void steps(M *st, INT_TYPE n) {
    while (n-- > 0 && mapping_iterator_step(st)) {
    }
}

void mapping_add(int args) {
    INT_TYPE n = forward_steps("`+", args);
    pop_n_elems(args);
    object *o = fast_clone_object(this_iterator_object()->prog);
    M *copy = storage_in_copy<M>(o);
    *copy = *this_mapping_iterator();
    // The assignment copied bare pointers, so the copy needs its own counts before it can be
    // destroyed. An iterator without a mapping has nothing to hold.
    if (copy->map) hold(copy);
    push_iterator_object(o);
    steps(copy, n);
}

void mapping_add_eq(int args) {
    INT_TYPE n = forward_steps("`+=", args);
    steps(this_mapping_iterator(), n);
    return_this_iterator(args);
}

void mapping_first(int args) {
    iterator_no_args("first", args);
    M *st = this_mapping_iterator();
    // Bucket -1 with no current pair makes the seek start with the chain of bucket 0.
    st->bucket = -1;
    st->current = nullptr;
    mapping_iterator_seek(st);
    push_int(st->current != nullptr);
}

// A random bucket, a random place in its chain, then the seek; a seek that
// passes the last bucket goes on from the first, so that a mapping with
// keys always gives one of them.
void mapping_random(int args) {
    iterator_no_args("_random", args);
    M *st = this_mapping_iterator();
    mapping_data *md = st->data;
    if (md && md->hashsize > 0) {
        st->bucket = int32_t(my_rand() % uint32_t(md->hashsize));
        keypair *head = mapping_chain(md, st->bucket);
        uint32_t length = 0;
        for (keypair *k = head; k; k = mapping_next(md, k)) length++;
        st->current = head;
        // An empty chain must not reach the remainder, which would divide by 0. A chain of 3 gives
        // a skip of 0 to 2.
        if (length) {
            for (uint32_t skip = my_rand() % length; skip > 0; skip--)
                st->current = mapping_next(md, st->current);
        }
        // With 8 buckets, a draw of bucket 6 and the only key in bucket 2, the first seek fails
        // after bucket 7 and the second finds the key. Without a usable key both fail and the
        // iterator stands at the end.
        if (!mapping_iterator_seek(st)) {
            st->bucket = 0;
            st->current = mapping_chain(md, 0);
            mapping_iterator_seek(st);
        }
    }
    return_this_iterator(0);
}

void mapping_next(int args) {
    iterator_no_args("next", args);
    push_int(mapping_iterator_step(this_mapping_iterator()));
}

void mapping_not(int args) {
    iterator_no_args("`!", args);
    push_int(this_mapping_iterator()->current == nullptr);
}

void mapping_create(int args) {
    iterator_one_arg("create", args);
    if (Vesk_sp()[-1].type != T_MAPPING) bad_argument("create", args, 1, "mapping(mixed:mixed)");
    M *st = this_mapping_iterator();
    if (st->map) Vesk_error("Mapping iterators cannot be reused.\n");
    st->map = Vesk_sp()[-1].u.mapping;
    st->data = st->map->data;
    // Must come before the pop, which may drop the last other reference to the mapping.
    hold(st);
    st->current = nullptr;
    st->bucket = -1;
    mapping_iterator_seek(st);
    pop_n_elems(args);
}

void exit_mapping_iterator(object *) {
    M *st = this_iterator<M>();
    if (st->data) {
        // The value reference is given back first, while the block still exists; the next call may
        // free it.
        st->data->valrefs--;
        free_mapping_data(st->data);
    }
    if (st->map) free_mapping(st->map);
    st->data = nullptr;
    st->map = nullptr;
    st->current = nullptr;
}

// The collector sees the mapping iterated over.
void mapping_iterator_gc_event(object *) {
    if (mapping *m = this_iterator<mapping_iterator_storage>()->map) gc_report_thing(m, T_MAPPING);
}

void add(const char *name, identifier_native_function *f, const char *type, int flags = 0) {
    vesk_add_function2(name, f, type, flags, ITERATOR_METHOD_FLAGS);
}
} // namespace

void add_mapping_iterator_methods() {
    set_exit_callback(exit_mapping_iterator);
    set_gc_check_callback(mapping_iterator_gc_event);
    set_gc_recurse_callback(mapping_iterator_gc_event);
    add("value", mapping_value, "function(:mixed)");
    add("index", mapping_index, "function(:mixed)");
    add("_sizeof", mapping_sizeof, "function(:int)", ID_PROTECTED);
    add("`+", mapping_add, "function(int(0..):object)");
    add("`+=", mapping_add_eq, "function(int(0..):object)");
    add("first", mapping_first, "function(:int(0..1))");
    add("_random", mapping_random, "function(:object)");
    add("next", mapping_next, "function(:int(0..1))");
    add("`!", mapping_not, "function(:int(0..1))");
    add("create", mapping_create, "function(mapping(mixed:mixed):void)");
}
