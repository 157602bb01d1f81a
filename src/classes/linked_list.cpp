/*
 * Implements a script-visible doubly linked list and its iterator on nodes that count their
 * holders. The two sentinels live inside the list's own storage, so a walk starts at start.next
 * and ends at the node whose next is null. Methods find their storage through the current frame
 * and change the chain through the node functions at the end, which leave list_storage::count
 * alone, so adjusting it is the caller's job. An iterator owns one reference on its node and
 * reaches the list's count through its parent object.
 */
#include "classes/linked_list.h"

#include "base/block_allocator.h"
#include "base/fatal.h"
#include "gc/gc.h"
#include "gc/gc_svalue.h"
#include "classes/builtin_classes_internal.h"
#include "library/memory_builtins.h"
#include "runtime/operators.h"
#include "library/sprintf.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_ids.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "values/array.h"
#include "values/mapping.h"

namespace {

constexpr int LIST_CLASS = 16;
constexpr int ITERATOR_CLASS = 17;

block_allocator list_node_allocator = BA_INIT(sizeof(vesk_list_node), 256);

list_storage *this_list() { return static_cast<list_storage *>(builtin_class_this_storage(LIST_CLASS)); }

list_iterator_storage *this_iterator() {
    return static_cast<list_iterator_storage *>(builtin_class_this_storage(ITERATOR_CLASS));
}

// Asks whether the previous node still points back here. With A, B, C linked and B detached,
// B.prev is still A but A.next is C, so B is out. The start sentinel has no prev and gives false.
bool in_list(const vesk_list_node *n) { return n->prev && n->prev->next == n; }

// A detached element keeps both links and so still counts as an element; a node cleared by
// unlink_list_node has none and is treated like a sentinel.
bool is_sentinel(const vesk_list_node *n) { return !n->next || !n->prev; }

void check_no_args(const char *name, int args) {
    if (args) wrong_number_of_args_error(name, args, 0);
}

// Takes a node out of the list as removing an element does: unlinked when
// only its neighbours hold it, detached when an iterator holds it as well.
void remove_node(list_storage *l, vesk_list_node *n) {
    // The 2 are the links from both neighbours. With a higher count an iterator stands here and
    // needs the node's own links to step on.
    if (n->refs == 2)
        unlink_list_node(n);
    else
        detach_list_node(n);
    l->count--;
}

// Moves the value out of the node (the caller pushes it) before removal.
void pop_node(list_storage *l, vesk_list_node *n) {
    // The stack takes its own reference first, since remove_node may free the node together with
    // its value.
    push_svalue(&n->value);
    remove_node(l, n);
}

void list_init(object *) {
    list_storage *l = this_list();
    // Each sentinel starts at 2: one for the link from the other and one that no link accounts
    // for. The extra one keeps the count above zero, so free_list_node does not hand this embedded
    // storage to the block allocator.
    l->start = {&l->end, 2, nullptr, {T_INT, UNDEFINED, {.integer = 0}}};
    l->end = {nullptr, 2, &l->start, {T_INT, UNDEFINED, {.integer = 0}}};
    l->count = 0;
}

void list_exit(object *) {
    // Unlinks rather than detaches, so a node taken out here that an iterator still holds has null
    // links and does not point into this storage.
    list_storage *l = this_list();
    while (l->start.next && l->start.next != &l->end) unlink_list_node(l->start.next);
}

void list_gc_check(object *) {
    list_storage *l = this_list();
    for (vesk_list_node *n = l->start.next; n && n->next; n = n->next) real_gc_check_svalues(&n->value, 1);
}

void follow_value(svalue *v) {
    if (Vesk_in_gc == GC_PASS_CYCLE)
        real_gc_cycle_check_svalues(v, 1);
    else
        real_gc_mark_svalues(v, 1);
}

bool following_pass() {
    return Vesk_in_gc == GC_PASS_MARK || Vesk_in_gc == GC_PASS_ZAP_WEAK || Vesk_in_gc == GC_PASS_CYCLE;
}

void list_gc_recurse(object *) {
    if (!following_pass()) return; // a memory visit hands the event no walker to report to
    list_storage *l = this_list();
    for (vesk_list_node *n = l->start.next; n && n->next; n = n->next) follow_value(&n->value);
}

// ---- List methods

void list_size_object(int args) {
    check_no_args("_size_object", args);
    list_storage *l = this_list();
    mapping *seen = debug_allocate_mapping(8);
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = seen}};
    size_t size = sizeof(vesk_list_node) * size_t(l->count);
    for (vesk_list_node *n = l->start.next; n->next; n = n->next) size += low_size_svalue(&n->value, seen);
    pop_stack();
    push_int(INT_TYPE(size > size_t(MAX_INT_TYPE) ? MAX_INT_TYPE : size));
}

void list_is_empty(int args) {
    check_no_args("is_empty", args);
    push_int(this_list()->start.next == &this_list()->end);
}

void list_sizeof(int args) {
    check_no_args("_sizeof", args);
    push_int(this_list()->count);
}

void push_count_text(const char *one, const char *many, INT_TYPE count) {
    if (count == 1) {
        push_text(one);
        return;
    }
    push_text(many);
    push_int(count);
    f_sprintf(2);
}

void list_sprintf(int args) {
    if (args < 1 || args > 2) wrong_number_of_args_error("_sprintf", args, args < 1 ? 1 : 2);
    svalue *a = Vesk_sp() - args;
    if (a[0].type != T_INT) bad_argument("_sprintf", args, 1, "int");
    if (args == 2 && a[1].type != T_MAPPING && !(a[1].type == T_INT && a[1].u.integer == 0))
        bad_argument("_sprintf", args, 2, "mapping(string:mixed)|void");
    INT_TYPE conversion = a[0].u.integer;
    pop_n_elems(args);
    list_storage *l = this_list();
    if (!l->count) {
        push_text("ADT.List(/* empty */)");
        return;
    }
    if (conversion != 'O') {
        push_count_text("ADT.List(/* 1 element */)", "ADT.List(/* %d elements */)", l->count);
        return;
    }
    push_count_text("ADT.List(/* 1 element */\n", "ADT.List(/* %d elements */\n", l->count);
    // The heading is the first piece. Three elements bring pieces to 4, and the closing
    // parenthesis makes it f_add(5).
    int pieces = 1;
    for (vesk_list_node *n = l->start.next; n->next; n = n->next) {
        push_text(n->next->next ? "    %O,\n" : "    %O\n");
        push_svalue(&n->value);
        f_sprintf(2);
        pieces++;
    }
    push_text(")");
    f_add(pieces + 1);
}

// Callers test count before they touch an end node: in an empty list start.next is the end
// sentinel, so pop would otherwise try to remove a sentinel.
[[noreturn]] void empty_list() { Vesk_error("Empty list.\n"); }

void list_head(int args) {
    check_no_args("head", args);
    list_storage *l = this_list();
    if (!l->count) empty_list();
    push_svalue(&l->start.next->value);
}

void list_tail(int args) {
    check_no_args("tail", args);
    list_storage *l = this_list();
    if (!l->count) empty_list();
    push_svalue(&l->end.prev->value);
}

void list_pop(int args) {
    check_no_args("pop", args);
    list_storage *l = this_list();
    if (!l->count) empty_list();
    pop_node(l, l->start.next);
}

void list_pop_back(int args) {
    check_no_args("pop_back", args);
    list_storage *l = this_list();
    if (!l->count) empty_list();
    pop_node(l, l->end.prev);
}

void list_values(int args) {
    check_no_args("_values", args);
    list_storage *l = this_list();
    array *a = allocate_array(l->count);
    ptrdiff_t i = 0;
    for (vesk_list_node *n = l->start.next; n->next; n = n->next) {
        add_ref_svalue(&n->value);
        a->item[i++] = n->value;
    }
    array_fix_type_field(a);
    push_array(a);
}

void list_cast(int args) {
    if (args != 1) wrong_number_of_args_error("cast", args, 1);
    if (Vesk_sp()[-1].type != T_STRING) bad_argument("cast", args, 1, "string");
    // Shared strings with equal text are one object, so comparing pointers is enough. It must
    // happen before pop_stack releases the argument.
    bool to_array = Vesk_sp()[-1].u.string == find_shared_cstring("array");
    pop_stack();
    if (!to_array) {
        push_undefined();
        return;
    }
    object *self = Vesk_interpreter_pointer->frame_pointer->current_object;
    mega_apply(APPLY_LOW, 0, self, lookup_lfun(self->prog, LFUN__VALUES));
}

void list_index(int args) {
    if (args != 1) wrong_number_of_args_error("`[]", args, 1);
    if (Vesk_sp()[-1].type != T_INT) bad_argument("`[]", args, 1, "int");
    INT_TYPE i = Vesk_sp()[-1].u.integer;
    list_storage *l = this_list();
    bool from_start = i >= 0;
    // Turns a negative index into a distance from the back: -1 becomes 0, -2 becomes 1.
    INT_TYPE n = from_start ? i : -i - 1;
    if (n >= l->count) Vesk_error("out of bounds");
    // Walks from the nearer end. With 5 elements, index 3 gives n = 3, which is at least 2, so the
    // direction flips and n becomes 5 - 3 - 1 = 1: one step back from the last element. An empty
    // list has already failed, as 0 >= 0.
    if (n >= l->count / 2) {
        from_start = !from_start;
        n = l->count - n - 1;
    }
    vesk_list_node *node = from_start ? l->start.next : l->end.prev;
    while (n--) node = from_start ? node->next : node->prev;
    pop_stack();
    push_svalue(&node->value);
}

vesk_list_node *new_node(const svalue *v) {
    vesk_list_node *n = alloc_list_node();
    add_ref_svalue(v);
    n->value = *v;
    return n;
}

// Puts the arguments, from the last to the first, each in front of the node
// placed before, starting in front of first: so they keep their order.
void add_in_front(list_storage *l, vesk_list_node *first, int args) {
    svalue *a = Vesk_sp() - args;
    for (int i = args - 1; i >= 0; i--) {
        vesk_list_node *n = new_node(a + i);
        prepend_list_node(first, n);
        first = n;
        l->count++;
    }
    pop_n_elems(args);
}

void list_append(int args) {
    list_storage *l = this_list();
    add_in_front(l, &l->end, args);
}

void list_insert(int args) {
    list_storage *l = this_list();
    // Inserting 1, 2 into a list holding 3 gives 1, 2, 3. In an empty list start.next is the end
    // sentinel, so this does the same as append.
    add_in_front(l, l->start.next, args);
}

void list_flush(int args) {
    check_no_args("flush", args);
    list_storage *l = this_list();
    while (l->count) remove_node(l, l->start.next);
}

void list_create(int args) {
    object *self = Vesk_interpreter_pointer->frame_pointer->current_object;
    // Calling create on a filled list replaces its contents. Both steps are looked up by name in
    // the object's program, so an inheriting class's flush and append are used; flush's result is
    // popped, append's is left as the result.
    if (this_list()->count) {
        mega_apply(APPLY_LOW, 0, self, find_identifier("flush", self->prog));
        pop_stack();
    }
    mega_apply(APPLY_LOW, args, self, find_identifier("append", self->prog));
}

// ---- Iterator

// The storage of the iterator's list, also when a script class inherits
// List; null once the list is destructed.
list_storage *parent_list() {
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    const program *p = builtin_class_program(ITERATOR_CLASS);
    // Only an iterator that is the object's own program has a parent record.
    object *o = f->current_object;
    object *parent = o->prog == p ? reinterpret_cast<parent_info *>(o->storage + p->parent_info_offset)->parent : nullptr;
    const program *list = builtin_class_program(LIST_CLASS);
    if (!parent || !parent->prog) return nullptr;
    // In a class that inherits List, List's storage sits at an offset of its own, so the matching
    // inherit is searched for and its offset added.
    for (int i = 0; i < parent->prog->num_inherits; i++) {
        const inherit &inh = parent->prog->inherits[i];
        if (inh.prog == list)
            return reinterpret_cast<list_storage *>(parent->storage + inh.storage_offset +
                                                    builtin_class_storage_offset(LIST_CLASS));
    }
    return nullptr;
}

void count_one_more() {
    if (list_storage *l = parent_list()) l->count++;
}

void iterator_init(object *) {
    list_iterator_storage *it = this_iterator();
    it->current = parent_list()->start.next;
    it->current->refs++;
    it->index = 0;
}

void iterator_exit(object *) {
    list_iterator_storage *it = this_iterator();
    if (it->current) free_list_node(it->current);
    it->current = nullptr;
}

// Removed elements that an iterator holds stay alive: the values of the
// detached nodes reachable from its node, up to the nodes still in the list.
void iterator_gc_recurse(object *) {
    if (!following_pass()) return;
    vesk_list_node *cur = this_iterator()->current;
    // A node still linked is covered by the list's own walk, and the sentinels hold no element, so
    // just a detached node goes on.
    if (!cur || !cur->next || !cur->prev || cur->next->prev == cur) return;
    follow_value(&cur->value);
    for (vesk_list_node *n = cur->next; n->next && !in_list(n); n = n->next) follow_value(&n->value);
    for (vesk_list_node *n = cur->prev; n->prev && !in_list(n); n = n->prev) follow_value(&n->value);
}

void move_to(list_iterator_storage *it, vesk_list_node *n) {
    // Takes the new reference first: the old node may be detached and hold the last reference on
    // n, which would then be freed with it.
    n->refs++;
    free_list_node(it->current);
    it->current = n;
}

void iterator_not(int args) {
    check_no_args("`!", args);
    push_int(is_sentinel(this_iterator()->current));
}

void iterator_index(int args) {
    check_no_args("index", args);
    list_iterator_storage *it = this_iterator();
    // The counter is not tied to the list: an element removed elsewhere in front of this node
    // leaves it unchanged. Insert and delete leave it too, because the node they make current
    // takes over the same position.
    if (is_sentinel(it->current))
        push_undefined();
    else
        push_int(it->index);
}

void iterator_value(int args) {
    check_no_args("value", args);
    list_iterator_storage *it = this_iterator();
    if (is_sentinel(it->current))
        push_undefined();
    else
        push_svalue(&it->current->value);
}

void iterator_first(int args) {
    check_no_args("first", args);
    list_iterator_storage *it = this_iterator();
    list_storage *l = parent_list();
    if (!l) {
        push_undefined();
        return;
    }
    move_to(it, l->start.next);
    it->index = 0;
    if (l->start.next != &l->end)
        push_int(1);
    else
        push_undefined();
}

void iterator_next(int args) {
    check_no_args("next", args);
    list_iterator_storage *it = this_iterator();
    vesk_list_node *n = it->current->next;
    // At the end sentinel nothing moves. Otherwise the step may land on it: with two elements,
    // from index 0, the first call gives 1, the second lands on the sentinel with index 2 and
    // gives 0, and a third gives 0 with index still 2.
    if (!n) {
        push_int(0);
        return;
    }
    move_to(it, n);
    it->index++;
    push_int(n->next != nullptr);
}

void iterator_prev(int args) {
    check_no_args("prev", args);
    list_iterator_storage *it = this_iterator();
    vesk_list_node *n = it->current->prev;
    if (!n) {
        push_int(0);
        return;
    }
    move_to(it, n);
    it->index--;
    push_int(n->prev != nullptr);
}

void iterator_add_eq(int args) {
    if (args != 1) wrong_number_of_args_error("`+=", args, 1);
    if (Vesk_sp()[-1].type != T_INT) bad_argument("`+=", args, 1, "int");
    INT_TYPE steps = Vesk_sp()[-1].u.integer;
    pop_stack();
    object *self = Vesk_interpreter_pointer->frame_pointer->current_object;
    // Looked up by name so that a next or prev of an inheriting class is used. For 0 steps prev is
    // chosen but the loop does not run.
    int ref = find_identifier(steps > 0 ? "next" : "prev", self->prog);
    for (INT64 i = steps > 0 ? INT64(steps) : -INT64(steps); i > 0; i--) {
        mega_apply(APPLY_LOW, 0, self, ref);
        pop_stack();
    }
    self->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = self}};
}

void iterator_insert(int args) {
    if (args != 1) wrong_number_of_args_error("insert", args, 1);
    list_iterator_storage *it = this_iterator();
    // prepend_list_node writes through node->prev, which the start sentinel lacks. Standing on the
    // end sentinel is allowed and adds a last element.
    if (!it->current->prev) Vesk_error("Attempt to insert before the start sentinel.\n");
    vesk_list_node *n = new_node(Vesk_sp() - 1);
    prepend_list_node(it->current, n);
    count_one_more();
    move_to(it, n);
    pop_stack();
}

void iterator_append(int args) {
    if (args != 1) wrong_number_of_args_error("append", args, 1);
    list_iterator_storage *it = this_iterator();
    if (!it->current->next) Vesk_error("Attempt to append after the end sentinel.\n");
    // The iterator stays where it is, unlike insert. On the start sentinel this adds a new first
    // element.
    append_list_node(it->current, new_node(Vesk_sp() - 1));
    count_one_more();
    pop_stack();
}

void iterator_delete(int args) {
    check_no_args("delete", args);
    list_iterator_storage *it = this_iterator();
    vesk_list_node *cur = it->current;
    if (is_sentinel(cur)) Vesk_error("Attempt to delete a sentinel.\n");
    vesk_list_node *next = cur->next;
    // This reference becomes the iterator's own when current is set below, so there is no second
    // increment.
    next->refs++; // kept while cur goes
    // An element already taken out is not subtracted from the count a second time.
    if (in_list(cur)) {
        // The 3 are both neighbours and this iterator: unlinking leaves 1 and the free_list_node
        // below brings it to 0. A higher count means another iterator is here and needs the links.
        if (cur->refs == 3)
            unlink_list_node(cur);
        else
            detach_list_node(cur);
        if (list_storage *l = parent_list()) l->count--;
    }
    free_list_node(cur);
    it->current = next;
}

void iterator_set(int args) {
    if (args != 1) wrong_number_of_args_error("set", args, 1);
    list_iterator_storage *it = this_iterator();
    if (is_sentinel(it->current)) Vesk_error("Attempt to set a sentinel.\n");
    // The old value is released last, when the node already holds the new one and the stack is
    // popped.
    svalue old = it->current->value;
    it->current->value = *--Vesk_sp(); // the argument's reference moves into the node
    free_svalue(&old);
}

const builtin_function_row list_methods[] = {
#include "classes/list_methods.inc"
};

const builtin_function_row iterator_methods[] = {
#include "classes/list_iterator_methods.inc"
};

void define_list_iterator_class() {
    set_init_callback(iterator_init);
    set_exit_callback(iterator_exit);
    set_gc_recurse_callback(iterator_gc_recurse);
    add_builtin_methods(iterator_methods, sizeof iterator_methods / sizeof iterator_methods[0]);
}

const builtin_class_row iterator_row = {ITERATOR_CLASS,
                                        "_get_iterator",
                                        0,
                                        sizeof(list_iterator_storage),
                                        alignof(list_iterator_storage),
                                        define_list_iterator_class,
                                        PROGRAM_USES_PARENT,
                                        ID_PROTECTED};

} // namespace

void define_list_class(void) {
    set_init_callback(list_init);
    set_exit_callback(list_exit);
    set_gc_check_callback(list_gc_check);
    set_gc_recurse_callback(list_gc_recurse);
    create_builtin_class(iterator_row);
    add_builtin_methods(list_methods, sizeof list_methods / sizeof list_methods[0]);
}

extern "C" {

vesk_list_node *alloc_list_node(void) {
    vesk_list_node *n = static_cast<vesk_list_node *>(ba_alloc(&list_node_allocator));
    *n = {nullptr, 0, nullptr, {T_INT, UNDEFINED, {.integer = 0}}};
    return n;
}

// Nodes whose count reaches zero wait in a stack threaded through their
// value slots (each value is released first), so that a long chain of
// detached nodes is freed without a recursion as deep as the chain.
void free_list_node(vesk_list_node *node) {
    vesk_list_node *dead = nullptr;
    auto drop = [&dead](vesk_list_node *n) {
        if (!n || --n->refs) return;
        free_svalue(&n->value);
        n->value = {T_INT, 0, {.ptr = dead}};
        dead = n;
    };
    drop(node);
    while (dead) {
        vesk_list_node *n = dead;
        dead = static_cast<vesk_list_node *>(n->value.u.ptr);
        // The links are copied out before ba_free ends the record. A detached node gives up its
        // references on both old neighbours here, which may put them on the dead stack in turn.
        vesk_list_node *prev = n->prev, *next = n->next;
        ba_free(&list_node_allocator, n);
        drop(prev);
        drop(next);
    }
}

void unlink_list_node(vesk_list_node *node) {
    if (in_list(node)) {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        node->prev = node->next = nullptr;
        // One neighbour's reference goes here and the other's in free_list_node, which frees the
        // record at 0. The neighbours' own counts stay as they were: each lost this node's link
        // and gained the other's.
        node->refs--;
        free_list_node(node);
        return;
    }
    node->prev = node->next = nullptr;
}

void detach_list_node(vesk_list_node *node) {
    if (!in_list(node)) return;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    // With A, B, C at 2 and an iterator on B, B is at 3. Detaching makes A and C 3 and B 1; when
    // the iterator leaves, B is freed and A and C return to 2. The increments come first, because
    // the final free_list_node may drop these very references.
    node->next->refs++;
    node->prev->refs++;
    node->refs--;
    free_list_node(node);
}

void prepend_list_node(vesk_list_node *node, vesk_list_node *fresh) {
    fresh->next = node;
    // node->prev must not be null and is read before it is overwritten. The old neighbours keep
    // their counts, as fresh's links replace the ones they had on each other.
    fresh->prev = node->prev;
    node->prev->next = fresh;
    node->prev = fresh;
    fresh->refs += 2;
}

void append_list_node(vesk_list_node *node, vesk_list_node *fresh) {
    fresh->prev = node;
    fresh->next = node->next;
    node->next->prev = fresh;
    node->next = fresh;
    fresh->refs += 2;
}

void count_memory_in_vesk_list_nodes(size_t *num, size_t *bytes) { ba_count_all(&list_node_allocator, num, bytes); }
}
