/*
 * Keeps timed calls in an array heap, the earliest due at index 0, and in two kinds of hash chain,
 * and makes the calls that have come due. add_call_out enters a record in all of these; take_out
 * and unlink_chains undo that and belong together, because grow rebuilds the chains from the heap
 * alone. run_due_call_outs detaches a record before calling its function, so the function can
 * itself add or remove call-outs. The heap's object reference is dropped after the last use of the
 * record, since that may destroy it.
 */
#include "io/call_outs.h"

#include <cmath>

#include "base/hash_prime_table.h"
#include "base/heap.h"
#include "platform/clocks.h"
#include "program/callable.h"
#include "program/object.h"
#include "runtime/apply.h"
#include "runtime/array_stack.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/svalue_compare.h"

namespace {

bool earlier(const call_out_storage *a, const call_out_storage *b) {
    return a->due.tv_sec < b->due.tv_sec ||
           (a->due.tv_sec == b->due.tv_sec && a->due.tv_usec < b->due.tv_usec);
}

void place(call_out_heap *h, int at, call_out_storage *co) {
    h->heap[at] = co;
    co->heap_index = at;
}

// Shifts later-due parents down into the gap and stores co once at the end. From index 5 the
// parents are 2 and then 0. A parent due at the same time stays above.
void move_up(call_out_heap *h, int at) {
    call_out_storage *co = h->heap[at];
    while (at > 0) {
        int parent = (at - 1) / 2;
        if (!earlier(co, h->heap[parent])) break;
        place(h, at, h->heap[parent]);
        at = parent;
    }
    place(h, at, co);
}

// Shifts the earlier child up until co is due before it; the children of index 2 are 5 and 6. On
// equal times co sinks below the child.
void move_down(call_out_heap *h, int at) {
    call_out_storage *co = h->heap[at];
    for (;;) {
        int child = 2 * at + 1;
        if (child >= h->count) break;
        if (child + 1 < h->count && earlier(h->heap[child + 1], h->heap[child])) child++;
        if (earlier(co, h->heap[child])) break;
        place(h, at, h->heap[child]);
        at = child;
    }
    place(h, at, co);
}

// Takes the entry at a place out of the heap; the last entry fills the gap.
void take_out(call_out_heap *h, int at) {
    call_out_storage *co = h->heap[at];
    int last = --h->count;
    if (at != last) {
        place(h, at, h->heap[last]);
        // The filler may come from another branch, so it can be due before its new parent;
        // otherwise it can only need to sink.
        if (at > 0 && earlier(h->heap[at], h->heap[(at - 1) / 2]))
            move_up(h, at);
        else
            move_down(h, at);
    }
    h->heap[last] = nullptr;
    co->heap_index = -1;
}

// Hashes the address, not the contents, so the record is still found after the array's items
// change.
call_out_bucket &array_bucket(call_out_heap *h, const array *a) {
    return h->hash[reinterpret_cast<uintptr_t>(a) % uintptr_t(h->hash_size)];
}

call_out_bucket &function_bucket(call_out_heap *h, uint32_t hash) {
    return h->hash[hash % uint32_t(h->hash_size)];
}

// Puts co at the head of a chain; the field pointers let one routine serve both kinds. prev is the
// address of the link that points to co, a bucket head or a neighbour's next field, so unchain
// needs neither a search nor the bucket.
void chain(call_out_storage *co, call_out_storage **head, call_out_storage *&next,
           call_out_storage **&prev, call_out_storage *call_out_storage::*next_field,
           call_out_storage **call_out_storage::*prev_field) {
    next = *head;
    if (*head) (*head)->*prev_field = &(co->*next_field);
    *head = co;
    prev = head;
}

void link(call_out_heap *h, call_out_storage *co) {
    chain(co, &array_bucket(h, co->args).arr, co->next_arr, co->prev_arr,
          &call_out_storage::next_arr, &call_out_storage::prev_arr);
    chain(co, &function_bucket(h, co->fun_hash).fun, co->next_fun, co->prev_fun,
          &call_out_storage::next_fun, &call_out_storage::prev_fun);
}

void unchain(call_out_storage *&next, call_out_storage **&prev,
             call_out_storage **call_out_storage::*prev_field) {
    // A null prev means the record is not in this chain, so unlinking it twice does nothing.
    if (!prev) return;
    *prev = next;
    if (next) next->*prev_field = prev;
    next = nullptr;
    prev = nullptr;
}

void unlink_chains(call_out_storage *co) {
    unchain(co->next_arr, co->prev_arr, &call_out_storage::prev_arr);
    unchain(co->next_fun, co->prev_fun, &call_out_storage::prev_fun);
}

call_out_bucket *new_table(int size) {
    return static_cast<call_out_bucket *>(dlcalloc(size_t(size), sizeof(call_out_bucket)));
}

// Makes room for one more call-out; the hash table grows with the heap.
void grow(call_out_heap *h) {
    if (!h->heap) {
        h->heap = static_cast<call_out_storage **>(
            dlcalloc(CALL_OUT_FIRST_CAPACITY, sizeof(call_out_storage *)));
        if (!h->heap) Vesk_error("Not enough memory for another call_out\n");
        h->capacity = CALL_OUT_FIRST_CAPACITY;
        if (!h->hash) {
            h->hash_size = int(hash_prime_table[h->hash_order]);
            h->hash = new_table(h->hash_size);
            if (!h->hash) Vesk_error("Not enough memory for another call_out\n");
        }
        return;
    }
    void *bigger = dlrealloc(h->heap, sizeof(call_out_storage *) * size_t(h->capacity) * 2);
    if (!bigger) Vesk_error("Not enough memory for another call_out\n");
    h->heap = static_cast<call_out_storage **>(bigger);
    h->capacity *= 2;
    int size = int(hash_prime_table[h->hash_order + 1]);
    call_out_bucket *table = new_table(size);
    if (!table) return; // the old table stays
    dlfree(h->hash);
    h->hash = table;
    h->hash_size = size;
    h->hash_order++;
    // A record's bucket depends on hash_size, so the records are linked afresh.
    for (int i = 0; i < h->count; i++) {
        h->heap[i]->prev_arr = h->heap[i]->prev_fun = nullptr;
        link(h, h->heap[i]);
    }
}

vesk_timeval delay_to_due(const svalue *delay) {
    int32_t seconds = 0, micro = 0;
    if (delay->type == T_INT) {
        seconds = int32_t(delay->u.integer);
    } else if (delay->type == T_FLOAT) {
        // Rounding down keeps micro from going negative: a delay of -0.25 becomes -1 second and
        // 750000 microseconds, so the sum below can need a carry in one direction only.
        double whole = std::floor(double(delay->u.float_number));
        seconds = int32_t(whole);
        micro = int32_t((double(delay->u.float_number) - whole) * 1000000);
    } else {
        debug_fatal("Bad timeout to new_call_out!\n");
    }
    GETTIMEOFDAY(&current_time);
    vesk_timeval due{current_time.tv_sec + seconds, current_time.tv_usec + micro};
    // A delay of 1.5 at 700000 microseconds past the second gives 1200000, which becomes one more
    // second and 200000.
    if (due.tv_usec > 999999) {
        due.tv_sec++;
        due.tv_usec -= 1000000;
    }
    return due;
}

bool is_gone(const svalue &f) {
    // A destructed object has no prog. A function value is tested through its object too, except
    // for the callable subtype, which is not read as one.
    if (f.type == T_OBJECT) return !f.u.object->prog;
    if (f.type == T_FUNCTION && f.subtype != SUBTYPE_CALLABLE) return !f.u.object->prog;
    return false;
}

// Pushes the call-out's function and arguments and leaves the record
// spent: a shared array is emptied in place so that its holders see it
// cleared.
int push_call(call_out_storage *co) {
    array *a = co->args;
    empty_array.refs++;
    // The record gets the empty array before the old one is given away, so it never refers to a
    // freed array.
    co->args = &empty_array;
    int n = a->size;
    if (a->refs == 1) {
        push_array_items(a);
    } else {
        // Pushing comes before clearing, so that the stack holds its own references to the values.
        for (int i = 0; i < n; i++) push_svalue(a->item + i);
        clear_array(a);
        free_array(a);
    }
    return n;
}

} // namespace

extern "C" {

void init_call_out_heap(call_out_heap *h) {
    *h = {};
    h->hash_order = CALL_OUT_FIRST_HASH_ORDER;
}

void exit_call_out_heap(call_out_heap *h) {
    while (h->count) {
        call_out_storage *co = h->heap[h->count - 1];
        // Taking out the last place moves no other entry.
        take_out(h, h->count - 1);
        unlink_chains(co);
        if (co->self) do_free_object(co->self);
    }
    dlfree(h->heap);
    dlfree(h->hash);
    init_call_out_heap(h);
}

void add_call_out(call_out_heap *h, call_out_storage *co, array *args, const svalue *delay) {
    if (h->count == h->capacity) {
        // grow raises an error instead of returning a failure; the handler then frees args, whose
        // reference was handed over. The record is still untouched at that point.
        onerror_entry release;
        set_onerror(&release, do_free_array, args);
        grow(h);
        unset_onerror(&release);
    }
    co->heap = h;
    co->fun_hash = hash_svalue(args->item);
    co->args = args;
    co->due = delay_to_due(delay);
    place(h, h->count++, co);
    if (co->self) co->self->refs++;
    link(h, co);
    move_up(h, co->heap_index);
}

call_out_storage *find_call_out_record(call_out_heap *h, const svalue *key) {
    // This also guards the lookups below: before the first call-out there is no table and
    // hash_size is 0.
    if (!h->count) return nullptr;
    if (key->type == T_ARRAY)
        for (call_out_storage *co = array_bucket(h, key->u.array).arr; co; co = co->next_arr)
            if (co->args == key->u.array) return co;
    // The chain keeps the latest first: the earliest added equal one is the
    // last equal one met.
    call_out_storage *found = nullptr;
    uint32_t hash = hash_svalue(key);
    // Comparing the stored hash first spares calls of is_eq, and the size test passes over
    // argument arrays that have been emptied.
    for (call_out_storage *co = function_bucket(h, hash).fun; co; co = co->next_fun)
        if (co->fun_hash == hash && co->args->size && is_eq(key, co->args->item)) found = co;
    return found;
}

void remove_call_out_record(call_out_heap *h, call_out_storage *co) {
    // Noted first because take_out sets the index to -1; the heap has a reference to release just
    // when the record was in it.
    bool in_heap = co->heap_index >= 0;
    if (in_heap) take_out(h, co->heap_index);
    unlink_chains(co);
    if (in_heap && co->self) do_free_object(co->self);
}

void unlink_call_out(call_out_storage *co) {
    if (co->heap_index >= 0) take_out(co->heap, co->heap_index);
    unlink_chains(co);
}

INT_TYPE call_out_heap_bytes(const call_out_heap *h) {
    // Three call-outs at a capacity of 128 give 512 + 120 = 632.
    return INT_TYPE(h->capacity) * 4 + INT_TYPE(h->count) * 40;
}

INT_TYPE call_out_seconds_left(const call_out_storage *co) {
    GETTIMEOFDAY(&current_time);
    // Microseconds are ignored: due at 10.1 and asked at 9.9 gives 1, due at 10.9 and asked at
    // 10.1 gives 0.
    return INT_TYPE(co->due.tv_sec - current_time.tv_sec);
}

int run_due_call_outs(call_out_heap *h) {
    GETTIMEOFDAY(&current_time);
    // Due times are compared with this fixed start, so a call-out falling due later in the run
    // waits for the next one.
    vesk_timeval start = current_time;
    int count = 0;
    while (h->count) {
        call_out_storage *co = h->heap[0];
        if (co->due.tv_sec > start.tv_sec ||
            (co->due.tv_sec == start.tv_sec && co->due.tv_usec > start.tv_usec))
            break;
        take_out(h, 0);
        unlink_chains(co);
        int n = push_call(co);
        if (co->self) do_free_object(co->self);
        svalue *fn = Vesk_sp() - n;
        // A function whose object is gone becomes the integer 0; such an entry is dropped with its
        // arguments and not counted.
        if (is_gone(*fn)) {
            free_svalue(fn);
            *fn = {T_INT, 0, {.integer = 0}};
        }
        if (fn->type == T_INT) {
            pop_n_elems(n);
        } else {
            call_function(n); // the function and its arguments
            bool stop = Vesk_sp()[-1].type == T_INT && Vesk_sp()[-1].u.integer == -1;
            pop_stack();
            // The complement tells a stop from a normal end even when nothing was counted: 0 gives
            // -1, 3 gives -4. The call that returned -1 is not in the count.
            if (stop) return ~count;
            count++;
        }
        GETTIMEOFDAY(&current_time);
        // Tested after a call, so one slow function can overrun the limit. A run started at 10.4
        // goes on up to 11.4 and ends at the first test past it.
        int32_t apart = current_time.tv_sec - start.tv_sec;
        if (apart > 1 || (apart == 1 && current_time.tv_usec > start.tv_usec)) break;
    }
    return count;
}
}
