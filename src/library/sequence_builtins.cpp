/*
 * Compares two arrays by their longest common subsequence, finds ordered subsequences within one
 * array, and packs integer-keyed mappings into one index space. For a diff, a table first lists
 * where each element of a occurs in b, a search then picks ascending positions from it, and
 * diff_parts cuts both arrays at those positions. Candidate sequences share their tails through
 * counted links from a pool. Work memory is registered with set_onerror before it is allocated,
 * and the same cleanup runs on success and on error. The result must be built before that cleanup,
 * as it is read from the work memory.
 */
#include "library/sequence_builtins.h"

#include <cstring>

#include "base/fsort.h"
#include "base/heap.h"
#include "library/value_builtins.h"
#include "program/module_support.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/svalue_compare.h"

namespace {

constexpr const char *OUT_OF_MEMORY = "Out of memory - failed to allocate %d bytes.\n";

// A link of a chain of positions in b; read from its head, a chain lists
// the positions of a common subsequence from the last to the first.
struct diff_link {
    // A position in b.
    ptrdiff_t x;
    // Counts the links whose prev is this one, plus the table slots or cells that hold it.
    ptrdiff_t refs;
    // On the free list this field joins the unused links instead.
    diff_link *prev;
};

constexpr int LINKS_PER_BLOCK = 16384;

struct diff_link_block {
    diff_link *free_list;
    diff_link_block *next;
    // The number of links handed out from the array at least once; links given back are found
    // through free_list and do not lower it.
    ptrdiff_t used;
    diff_link links[LINKS_PER_BLOCK];
};

// The links of one search: blocks headed by the newest, all freed at the
// end of the search (also when an error passes, through an onerror entry).
struct link_pool {
    diff_link_block *blocks;
    const char *function; // named by the out-of-memory error
};

void free_link_pool(void *arg) {
    link_pool *pool = static_cast<link_pool *>(arg);
    // The head moves on before its block is freed and ends as null, so a second run does nothing.
    // That matters because new_link empties the pool before raising its error, and the registered
    // cleanup then runs on it again.
    while (diff_link_block *b = pool->blocks) {
        pool->blocks = b->next;
        dlfree(b);
    }
}

// The new link starts with one reference, which belongs to the caller, and adds one to prev. Given
// back links are reused first, then unused places in the blocks, and a new block comes last.
diff_link *new_link(link_pool *pool, ptrdiff_t x, diff_link *prev) {
    diff_link *link = nullptr;
    diff_link_block *first = pool->blocks;
    // Looking at the newest block is enough: release_link puts links on that list alone, and
    // another block is added only once the list is empty.
    if (first && first->free_list) {
        link = first->free_list;
        first->free_list = link->prev;
    } else {
        for (diff_link_block *b = first; b && !link; b = b->next)
            if (b->used < LINKS_PER_BLOCK) link = &b->links[b->used++];
        if (!link) {
            diff_link_block *b = static_cast<diff_link_block *>(dlmalloc(sizeof(diff_link_block)));
            if (!b) {
                free_link_pool(pool);
                resource_error(pool->function, nullptr, 0, "memory", sizeof(diff_link_block), OUT_OF_MEMORY,
                               int(sizeof(diff_link_block)));
            }
            b->free_list = nullptr;
            b->next = pool->blocks;
            b->used = 1;
            pool->blocks = b;
            link = &b->links[0];
        }
    }
    link->x = x;
    link->refs = 1;
    link->prev = prev;
    if (prev) prev->refs++;
    return link;
}

// Drops one reference; a link that loses its last goes to the free list,
// and so on down its chain until a link that is still referenced.
void release_link(link_pool *pool, diff_link *link) {
    while (link && --link->refs == 0) {
        diff_link *prev = link->prev;
        // The field is about to be reused for the free list, which is why the next link of the
        // chain was saved above.
        link->prev = pool->blocks->free_list;
        pool->blocks->free_list = link;
        link = prev;
    }
}

// The positions of a chain, ascending, as a new array of n integers.
array *chain_positions(diff_link *head, ptrdiff_t n) {
    array *result = allocate_array(n);
    // The head is the last position, so the array is filled from its end. n has to be the length
    // of the chain.
    for (ptrdiff_t i = n; i-- > 0 && head; head = head->prev)
        result->item[i] = svalue{T_INT, SUBTYPE_NUMBER, {.integer = INT_TYPE(head->x)}};
    result->type_field = n ? BIT_INT : 0;
    return result;
}

void *checked_alloc(size_t bytes, const char *function) {
    // A request for zero bytes still asks for one, so null can only mean failure. The zero filling
    // is relied on: marks start unset and cells start with length 0 and no link.
    void *p = dlcalloc(1, bytes ? bytes : 1);
    if (!p) resource_error(function, nullptr, 0, "memory", bytes, OUT_OF_MEMORY, int(bytes));
    return p;
}

// The comparison table of a and b.
array *compare_table(array *a, array *b) {
    // Row i lists, in ascending order, the positions in b that hold a value equal to a[i]. For a =
    // ({ "x", "y" }) and b = ({ "y", "x", "y" }) the table is ({ ({ 1 }), ({ 0, 2 }) }). The
    // result carries a reference for the caller.
    mapping *places = allocate_mapping(256);
    *Vesk_sp()++ = svalue{T_MAPPING, 0, {.mapping = places}}; // freed by the stack if a key raises
    for (ptrdiff_t i = 0; i < b->size; i++) {
        svalue position{T_INT, SUBTYPE_NUMBER, {.integer = INT_TYPE(i)}};
        if (svalue *known = low_mapping_lookup(places, &b->item[i])) {
            // The lookup points at the value inside the mapping, so the array that array_insert
            // returns, which may be a different one, is stored straight back.
            known->u.array = array_insert(known->u.array, &position, known->u.array->size);
            known->u.array->type_field = BIT_INT;
        } else {
            array *first = allocate_array(1);
            first->item[0] = position;
            first->type_field = BIT_INT;
            svalue v{T_ARRAY, 0, {.array = first}};
            mapping_insert(places, &b->item[i], &v);
            // The mapping has its own reference by now; this drops the one from the allocation.
            free_array(first);
        }
    }
    array *table = allocate_array(a->size);
    push_array(table);
    for (ptrdiff_t i = 0; i < a->size; i++) {
        svalue *known = low_mapping_lookup(places, &a->item[i]);
        // Equal elements of a share one row, and elements absent from b share the global empty
        // array, so rows must be treated as read-only.
        array *row = known ? known->u.array : &empty_array;
        row->refs++;
        table->item[i] = svalue{T_ARRAY, 0, {.array = row}};
    }
    table->type_field = a->size ? BIT_ARRAY : 0;
    // Keeps the table alive while the mapping and the table's stack slot are popped.
    table->refs++;
    pop_n_elems(2);
    return table;
}

INT_TYPE row_item(array *row, ptrdiff_t i) { return row->item[i].u.integer; }

struct threshold_work {
    link_pool pool;
    // Entry k heads the chain of a common subsequence of length k + 1, the one with the smallest
    // last position found so far. The positions therefore ascend with k.
    diff_link **thresholds;
    // One byte per position in b, set while that position is the x of a threshold.
    char *marked;
};

void free_threshold_work(void *arg) {
    threshold_work *w = static_cast<threshold_work *>(arg);
    free_link_pool(&w->pool);
    dlfree(w->thresholds);
    dlfree(w->marked);
}

// The threshold method over a comparison table; blen is the size of b.
array *longest_sequence(array *table, ptrdiff_t blen) {
    if (table->size == 0) return allocate_array(0);
    threshold_work w{{nullptr, "diff_longest_sequence"}, nullptr, nullptr};
    onerror_entry cleanup;
    // The pointers are still null at this point, so an error in either allocation below frees just
    // what already exists.
    set_onerror(&cleanup, free_threshold_work, &w);
    w.thresholds = static_cast<diff_link **>(checked_alloc(sizeof(diff_link *) * table->size, w.pool.function));
    w.marked = static_cast<char *>(checked_alloc(size_t(blen), w.pool.function));
    diff_link **t = w.thresholds;
    ptrdiff_t top = 0;
    for (ptrdiff_t i = 0; i < table->size; i++) {
        array *row = table->item[i].u.array;
        ptrdiff_t index = row->size;
        // Positions are taken from the highest down, so that an element of a cannot extend a
        // sequence it has itself just formed. For the rows ({ 1 }) and ({ 0, 2 }), 1 fills slot 0,
        // then 2 fills slot 1 with a link back to 1, and finally 0 takes over slot 0. The chain
        // from slot 1 still reads 1, 2.
        while (index > 0) {
            INT_TYPE p = row_item(row, index - 1);
            // A position that is already a threshold cannot improve on itself.
            if (w.marked[p]) {
                index--;
                continue;
            }
            ptrdiff_t slot;
            if (top == 0 || t[top - 1]->x < p) {
                slot = top;
            } else {
                ptrdiff_t lo = 0, hi = top - 1; // the first threshold not below p
                while (lo < hi) {
                    ptrdiff_t mid = (lo + hi) / 2;
                    if (t[mid]->x < p) lo = mid + 1;
                    else hi = mid;
                }
                slot = lo;
                // The link in this slot is about to be replaced or overwritten, so its position
                // loses the mark first.
                w.marked[t[slot]->x] = 0;
            }
            INT_TYPE chosen;
            bool row_done = false;
            // For slot 0 the smallest position of the row is the best possible, and with index 1
            // it is the one candidate left. Either way the row is finished.
            if (top == 0 || slot == 0 || index == 1) {
                chosen = row_item(row, 0);
                row_done = true;
            } else if (!w.marked[row_item(row, index - 2)]) {
                // The smallest candidate up to p above the previous threshold.
                ptrdiff_t bound = t[slot - 1]->x;
                // p itself lies above bound, so the search ends on a valid candidate. Setting
                // index to it skips the positions between it and p, which compete for the same
                // slot and are larger.
                ptrdiff_t lo = 0, hi = index - 1;
                while (lo < hi) {
                    ptrdiff_t mid = (lo + hi) / 2;
                    if (row_item(row, mid) <= bound) lo = mid + 1;
                    else hi = mid;
                }
                chosen = row_item(row, lo);
                index = lo;
            } else {
                // The next lower candidate is already a threshold, so p is taken as it is.
                chosen = p;
                index--;
            }
            w.marked[chosen] = 1;
            diff_link *previous = slot > 0 ? t[slot - 1] : nullptr;
            if (slot == top) {
                t[top++] = new_link(&w.pool, chosen, previous);
            } else if (slot > 0 && t[slot]->refs == 1 && t[slot]->prev == previous) {
                // The link may be changed in place because this slot is its sole holder and its
                // predecessor stays the same. With another holder, a longer chain would have its
                // position altered.
                t[slot]->x = chosen;
            } else {
                // The old link may still be part of a longer chain, so it is given up by reference
                // count and not reused directly.
                diff_link *link = new_link(&w.pool, chosen, previous);
                release_link(&w.pool, t[slot]);
                t[slot] = link;
            }
            if (row_done) break;
        }
    }
    array *result = chain_positions(top ? t[top - 1] : nullptr, top);
    // Runs the cleanup and removes the entry, which would otherwise point to locals of a finished
    // call.
    call_and_unset_onerror(&cleanup);
    return result;
}

struct dyn_cell {
    // Cell k describes the best common subsequence of a suffix of a and of b from k on; link is
    // its first position, so chains here run forwards.
    ptrdiff_t length;
    diff_link *link;
};

struct dyn_work {
    link_pool pool;
    dyn_cell *rows;
};

void free_dyn_work(void *arg) {
    dyn_work *w = static_cast<dyn_work *>(arg);
    free_link_pool(&w->pool);
    dlfree(w->rows);
}

// Dynamic programming over suffixes of a, two rows of cells over b.
array *dyn_longest_sequence(array *table, ptrdiff_t blen) {
    // previous belongs to the later elements of a, current to the one being handled. The cells at
    // index blen stay zero, which lets [k + 1] and [d + 1] be read at the end of b.
    dyn_work w{{nullptr, "diff_dyn_longest_sequence"}, nullptr};
    onerror_entry cleanup;
    set_onerror(&cleanup, free_dyn_work, &w);
    w.rows = static_cast<dyn_cell *>(checked_alloc(2 * sizeof(dyn_cell) * size_t(blen + 1), w.pool.function));
    dyn_cell *previous = w.rows, *current = w.rows + blen + 1;
    // The longer of previous[k] and current[k + 1], the latter on a tie.
    auto fill = [&](ptrdiff_t k) {
        const dyn_cell &from = previous[k].length > current[k + 1].length ? previous[k] : current[k + 1];
        // The reference is added before the old one is released, since both cells may hold the
        // same link and it could otherwise be given back while in use.
        if (from.link) from.link->refs++;
        if (current[k].link) release_link(&w.pool, current[k].link);
        current[k] = from;
    };
    bool filled = false;
    for (ptrdiff_t i = table->size; i-- > 0;) {
        array *row = table->item[i].u.array;
        // An element without a match in b changes no cell, so the previous row simply stays
        // current.
        if (row->size == 0) continue;
        ptrdiff_t e = blen;
        for (ptrdiff_t c = row->size; c-- > 0;) {
            ptrdiff_t d = row_item(row, c);
            for (ptrdiff_t k = e - 1; k > d; k--) fill(k);
            // A match at d goes in front of the best sequence after d, which is at least as long
            // as skipping either element. With rows ({ 1 }) and ({ 0, 2 }), the second row leaves
            // length 1 with position 2 in cell 2, and the first then builds 1, 2 in cell 1.
            diff_link *link = new_link(&w.pool, d, previous[d + 1].link);
            if (current[d].link) release_link(&w.pool, current[d].link);
            current[d] = dyn_cell{previous[d + 1].length + 1, link};
            e = d;
        }
        for (ptrdiff_t k = e - 1; k >= 0; k--) fill(k);
        // The older row is not cleared; its cells give up their links as they are overwritten.
        dyn_cell *swap = previous;
        previous = current;
        current = swap;
        filled = true;
    }
    // The chain of the last row filled starts at the first position.
    ptrdiff_t n = filled ? previous[0].length : 0;
    array *result = allocate_array(n);
    diff_link *link = filled ? previous[0].link : nullptr;
    for (ptrdiff_t i = 0; i < n && link; i++, link = link->prev)
        result->item[i] = svalue{T_INT, SUBTYPE_NUMBER, {.integer = INT_TYPE(link->x)}};
    result->type_field = n ? BIT_INT : 0;
    call_and_unset_onerror(&cleanup);
    return result;
}

void return_array(int args, array *a) {
    pop_n_elems(args);
    push_array(a);
}

void push_slice(array *a, ptrdiff_t start, ptrdiff_t end) { push_array(slice_array(a, start, end)); }

// The runs of diff of two non-empty arrays, pushed as pairs (a's run, then
// b's) and gathered into ({ a_parts, b_parts }).
array *diff_parts(array *a, array *b) {
    push_array(compare_table(a, b));
    array *seq = longest_sequence(Vesk_sp()[-1].u.array, b->size);
    pop_stack();
    // The sequence stays beneath the pairs that follow and is popped once they have been moved.
    push_array(seq);
    ptrdiff_t pairs = 0;
    // last_a and last_b are the last indices already consumed, and start is where the current
    // common run begins in b. For ({ 1, 2, 3 }) and ({ 1, 4, 3 }) the sequence is 0, 2 and the
    // pairs are 1 with 1, 2 with 4, and 3 with 3.
    ptrdiff_t start = 0, last_a = -1, last_b = -1;
    for (ptrdiff_t i = 0; i < seq->size; i++) {
        ptrdiff_t p = seq->item[i].u.integer;
        // A common run goes on only while the next position adjoins the last one and the next
        // element of a equals it.
        if (p != last_b + 1 || !is_equal(&a->item[last_a + 1], &b->item[p])) {
            // Before the first match last_b is -1, so no empty common run is pushed.
            if (last_b >= start) {
                push_slice(b, start, last_b + 1);
                // Both sides of a common run share one slice, which is pushed a second time.
                push_svalue(Vesk_sp() - 1);
                pairs++;
            }
            // Elements of a before the next match differ from b and form the left side of the
            // pair; the elements of b that were passed over form the right side.
            ptrdiff_t f = array_search(a, &b->item[p], last_a + 1);
            push_slice(a, last_a + 1, f);
            push_slice(b, last_b + 1, p);
            pairs++;
            start = p;
            last_a = f - 1;
        }
        last_a++;
        last_b = p;
    }
    if (seq->size) {
        push_slice(b, start, last_b + 1);
        push_svalue(Vesk_sp() - 1);
        pairs++;
    }
    // Whatever follows the last match forms a closing pair, of which one side may be empty.
    if (last_b + 1 < b->size || last_a + 1 < a->size) {
        push_slice(a, last_a + 1, a->size);
        push_slice(b, last_b + 1, b->size);
        pairs++;
    }
    array *a_parts = allocate_array(pairs), *b_parts = allocate_array(pairs);
    svalue *from = Vesk_sp() - 2 * pairs;
    for (ptrdiff_t i = 0; i < pairs; i++) {
        a_parts->item[i] = from[2 * i];
        b_parts->item[i] = from[2 * i + 1];
    }
    a_parts->type_field = b_parts->type_field = pairs ? BIT_ARRAY : 0;
    // The references of the slices have moved into the two arrays, so the stack pointer is set
    // back without freeing them.
    Vesk_sp() = from;
    pop_stack(); // the sequence
    push_array(a_parts);
    push_array(b_parts);
    debug_f_aggregate(2);
    array *result = Vesk_sp()[-1].u.array;
    result->refs++;
    pop_stack();
    return result;
}

// Adds its own references and leaves those of the caller alone. x and y may be the same array,
// which is then counted twice.
array *pair_of(array *x, array *y) {
    array *result = allocate_array(2);
    x->refs++;
    y->refs++;
    result->item[0] = svalue{T_ARRAY, 0, {.array = x}};
    result->item[1] = svalue{T_ARRAY, 0, {.array = y}};
    result->type_field = BIT_ARRAY;
    return result;
}

array *singleton_of(array *x) {
    array *result = allocate_array(1);
    x->refs++;
    result->item[0] = svalue{T_ARRAY, 0, {.array = x}};
    result->type_field = BIT_ARRAY;
    return result;
}

struct order_work {
    // Entry k is the index of the element that ends the best sequence of length k + 1.
    INT_TYPE *tails;
    // The index of the element before this one in its sequence, or -1 for the first.
    INT_TYPE *previous;
};

void free_order_work(void *arg) {
    order_work *w = static_cast<order_work *>(arg);
    dlfree(w->tails); // previous shares the block
}

struct mapping_order {
    INT_TYPE least;
    INT_TYPE position;
};

// Mappings with the same least key are ordered by their place in the array, so the result does not
// depend on how the sort treats ties.
int compare_mapping_order(const void *x, const void *y) {
    const mapping_order *a = static_cast<const mapping_order *>(x), *b = static_cast<const mapping_order *>(y);
    if (a->least != b->least) return a->least < b->least ? -1 : 1;
    return a->position < b->position ? -1 : a->position > b->position;
}

struct interleave_work {
    mapping_order *order;
    unsigned char *taken;
};

void free_interleave_work(void *arg) {
    interleave_work *w = static_cast<interleave_work *>(arg);
    dlfree(w->order);
    dlfree(w->taken);
}

} // namespace

extern "C" {

void f_diff_compare_table(int args) {
    array *a, *b;
    get_all_args("diff_compare_table", args, "%a%a", &a, &b);
    return_array(args, compare_table(a, b));
}

void f_diff_longest_sequence(int args) {
    array *a, *b;
    get_all_args("diff_longest_sequence", args, "%a%a", &a, &b);
    push_array(compare_table(a, b));
    array *result = longest_sequence(Vesk_sp()[-1].u.array, b->size);
    // The table lies on top of the arguments and is popped with them, hence args + 1.
    return_array(args + 1, result);
}

void f_diff_dyn_longest_sequence(int args) {
    array *a, *b;
    get_all_args("diff_dyn_longest_sequence", args, "%a%a", &a, &b);
    push_array(compare_table(a, b));
    array *result = dyn_longest_sequence(Vesk_sp()[-1].u.array, b->size);
    return_array(args + 1, result);
}

void f_diff(int args) {
    array *a, *b;
    get_all_args("diff", args, "%a%a", &a, &b);
    array *result;
    // An array compared with itself is one common run, so no table is needed.
    if (a == b && a->size) {
        array *one = singleton_of(a);
        result = pair_of(one, one);
        free_array(one);
    } else if (a->size == 0 && b->size == 0) {
        // Two empty arrays give two empty lists of parts. When just one is empty, the branch below
        // pairs the whole other array with it as a single difference.
        result = pair_of(a, b);
    } else if (a->size == 0 || b->size == 0) {
        array *x = singleton_of(a), *y = singleton_of(b);
        result = pair_of(x, y);
        free_array(x);
        free_array(y);
    } else {
        result = diff_parts(a, b);
    }
    return_array(args, result);
}

// Finds the indices of a longest sequence that does not decrease. For ({ 3, 1, 2, 2 }) index 1
// replaces index 0 as the tail of length 1, indices 2 and 3 extend it, and the result is ({ 1, 2,
// 3 }).
void f_longest_ordered_sequence(int args) {
    array *a;
    get_all_args("longest_ordered_sequence", args, "%a", &a);
    ptrdiff_t n = a->size;
    order_work w{nullptr, nullptr};
    onerror_entry cleanup;
    set_onerror(&cleanup, free_order_work, &w);
    size_t bytes = 2 * sizeof(INT_TYPE) * size_t(n);
    w.tails = static_cast<INT_TYPE *>(dlmalloc(bytes ? bytes : 1));
    if (!w.tails)
        resource_error("longest_ordered_sequence", nullptr, 0, "memory", size_t(8 * n), OUT_OF_MEMORY, int(8 * n));
    w.previous = w.tails + n;
    ptrdiff_t top = 0;
    for (ptrdiff_t j = 0; j < n; j++) {
        ptrdiff_t place;
        // An element equal to the last tail is not less than it, so it extends the sequence.
        if (top == 0 || !is_lt(&a->item[j], &a->item[w.tails[top - 1]])) {
            place = top++;
        } else {
            ptrdiff_t lo = 0, hi = top - 1; // the first tail greater than a[j]
            while (lo < hi) {
                ptrdiff_t mid = (lo + hi) / 2;
                if (is_lt(&a->item[j], &a->item[w.tails[mid]])) hi = mid;
                else lo = mid + 1;
            }
            place = lo;
        }
        w.tails[place] = INT_TYPE(j);
        w.previous[j] = place ? w.tails[place - 1] : -1;
    }
    array *result = allocate_array(top);
    // Walks back from the end of the longest sequence and fills the array from its end.
    for (ptrdiff_t i = top, k = top ? w.tails[top - 1] : -1; i-- > 0; k = w.previous[k])
        result->item[i] = svalue{T_INT, SUBTYPE_NUMBER, {.integer = INT_TYPE(k)}};
    result->type_field = top ? BIT_INT : 0;
    call_and_unset_onerror(&cleanup);
    return_array(args, result);
}

// Finds for each mapping an offset such that no two mappings use the same key plus offset. Keys 0,
// 2 and keys 0, 1 give ({ 0, 3 }): the second mapping collides at 1 and 2 and fits at 3.
void f_interleave_array(int args) {
    array *arr;
    get_all_args("interleave_array", args, "%a", &arr);
    if (args > 1) pop_n_elems(args - 1);
    args = 1;
    if (arr->size && (array_fix_type_field(arr) & ~BIT_MAPPING)) {
        svalue *base = Vesk_sp() - 1;
        bad_arg_error("interleave_array", base, 1, 1, "array(mapping(int:mixed))", base,
                      "Bad argument %d to %s(). Expected %s.\n", 1, "interleave_array",
                      "array(mapping(int:mixed))");
    }
    ptrdiff_t n = arr->size;
    interleave_work w{nullptr, nullptr};
    onerror_entry cleanup;
    set_onerror(&cleanup, free_interleave_work, &w);
    w.order = static_cast<mapping_order *>(checked_alloc(sizeof(mapping_order) * size_t(n), "interleave_array"));
    INT_TYPE largest = 0;
    ptrdiff_t total = 0;
    for (ptrdiff_t i = 0; i < n; i++) {
        mapping *m = arr->item[i].u.mapping;
        // An empty mapping keeps this largest value and so sorts to the end.
        INT_TYPE least = MAX_INT_TYPE;
        array *keys = mapping_indices(m);
        for (ptrdiff_t k = 0; k < keys->size; k++) {
            const svalue &key = keys->item[k];
            if (key.type != T_INT) {
                // The key list is not on the stack, so it has to be freed by hand before an error
                // is raised.
                free_array(keys);
                Vesk_error("Index not an integer in mapping %d!\n", int(i));
            }
            if (key.u.integer < 0) {
                INT_TYPE bad = key.u.integer;
                free_array(keys);
                Vesk_error("Index %ld in mapping %d is negative!\n", long(bad), int(i));
            }
            if (key.u.integer < least) least = key.u.integer;
            if (key.u.integer > largest) largest = key.u.integer;
        }
        total += keys->size;
        free_array(keys);
        w.order[i] = mapping_order{least, INT_TYPE(i)};
    }
    fsort(w.order, n, sizeof(mapping_order), compare_mapping_order);
    // The extra room lets the largest key be added to an offset below length and still fall inside
    // the table. With largest 3 and total 5, length is 104 and margin 8.
    size_t margin = 2 * size_t(largest) + 2;
    size_t length = size_t(largest) * 16 + size_t(total) * 8 + 16;
    w.taken = static_cast<unsigned char *>(checked_alloc(length + margin, "interleave_array"));
    array *offsets = allocate_array(n);
    push_array(offsets);
    size_t first_free = 0;
    for (ptrdiff_t s = 0; s < n; s++) {
        INT_TYPE position = w.order[s].position, least = w.order[s].least;
        mapping *m = arr->item[position].u.mapping;
        INT_TYPE offset = -1;
        if (m->data->size) {
            array *keys = mapping_indices(m);
            // The places before first_free are taken, so the search can begin with the offset that
            // puts the least key right there. A mapping whose least key is not below it starts at
            // offset 0.
            bool below = size_t(least) < first_free;
            size_t at = below ? first_free - size_t(least) : 0;
            for (bool collided = true; collided;) {
                collided = false;
                for (ptrdiff_t k = 0; k < keys->size && !collided; k++)
                    if (w.taken[size_t(keys->item[k].u.integer) + at]) collided = true;
                if (collided) at++;
            }
            for (ptrdiff_t k = 0; k < keys->size; k++) w.taken[size_t(keys->item[k].u.integer) + at] = 1;
            free_array(keys);
            // Places are not given up again, so the search for the lowest free one may resume from
            // the old value.
            size_t next = below ? first_free : 0;
            while (w.taken[next]) next++;
            first_free = next;
            offset = INT_TYPE(at);
            if (at >= length) {
                size_t grown = 2 * length;
                unsigned char *t = static_cast<unsigned char *>(dlrealloc(w.taken, grown + margin));
                if (!t) Vesk_error("Couldn't extend table!\n");
                // The added bytes are undefined after the reallocation and must read as free. They
                // begin after the old margin, which may already hold marks.
                memset(t + length + margin, 0, grown - length);
                w.taken = t;
                length = grown;
            }
        }
        // Stored under the mapping's original place, although the mappings are handled in sorted
        // order. An empty mapping gets -1.
        offsets->item[position] = svalue{T_INT, SUBTYPE_NUMBER, {.integer = offset}};
    }
    offsets->type_field = n ? BIT_INT : 0;
    offsets->refs++;
    pop_stack();
    call_and_unset_onerror(&cleanup);
    return_array(args, offsets);
}
}
