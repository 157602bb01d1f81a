/*
 * Interns type nodes and builds types on a process-wide stack. intern_type_node looks (kind, car,
 * cdr) up in a hash table and either returns the existing node or links a new one, so comparing
 * two types is comparing two pointers. The push functions take entries off the stack, pass their
 * references into a node and put the node back; marks record stack positions so that a builder can
 * pop its result or discard a failed attempt. Releasing the last reference unlinks the node and
 * then releases its operands. Nodes are shared, so their kind and operands must not change after
 * interning.
 */
#include "types/vesk_types.h"

#include "base/block_allocator.h"
#include "base/fatal.h"
#include "base/vesk_memory.h"
#include "gc/gc_visit.h"
#include "types/literal_types.h"
#include "strings/stralloc.h"
#include "types/type_union.h"

namespace {
constexpr size_t node_table_first_size = 1024; // a power of two
constexpr size_t type_stack_size = 100000;
constexpr size_t type_mark_stack_size = 6250;

block_allocator type_allocator = BA_INIT(sizeof(vesk_type), 128);
// The interned nodes, in chains by hash. The table doubles when the nodes
// outnumber its buckets, so that a small program touches a small table.
vesk_type **node_table;
// A power of two lets hash & (size - 1) choose the bucket; with 1024 buckets that is the low ten
// bits.
size_t node_table_size; // 0 before the first node, then a power of two
size_t node_count;
// Grows with each new node and is not wound back on release, so a type that is freed and built
// again gets a later serial.
uint64_t next_serial;

// The stacks are process-wide; their positions (entries in use) belong to
// the compilation in progress.
vesk_type *type_stack[type_stack_size];
size_t type_mark_stack[type_mark_stack_size];
size_t type_stack_top;
size_t type_mark_top;

// While this is null, object types keep the program id they are given.
program_id_translator *translate_program_id;

// Kinds whose car is a name or a number and whose cdr is their one child.
bool names_cdr(type_kind kind) { return kind == T_ATTRIBUTE || kind == T_NAME; }
bool numbers_cdr(type_kind kind) { return kind == T_SCOPE || kind == T_ASSIGN; }

// Operands enter the hash as their low 32 bits.
uint32_t type_hash(type_kind kind, type_operand car, type_operand cdr) {
    // Pointers that differ above bit 31 can collide here, which is harmless because
    // intern_type_node also compares the whole operands. The shifts below fold high bits into the
    // low ones that select the bucket.
    uint32_t h = ~(uint32_t(cdr.number) * 65537u) ^ (uint32_t(kind) * 270549121u) ^
                 (uint32_t(car.number) * 32771u);
    h ^= (h ^ (h >> 8)) >> 12;
    h ^= (h ^ (h >> 3)) >> 4;
    return h;
}

// Releases what a node of the kind owns through its operands, except the
// last child node, which it returns (null when there is none).
vesk_type *release_all_but_last_child(type_kind kind, type_operand car, type_operand cdr) {
    // The last child is handed back with its reference still held, so that drop_type_ref can go on
    // with it in its loop. Numbers own nothing and give null.
    if (has_one_child(kind)) return car.type;
    if (has_two_children(kind)) {
        drop_type_ref(car.type);
        return cdr.type;
    }
    if (names_cdr(kind)) {
        debug_free_string(car.name);
        return cdr.type;
    }
    return numbers_cdr(kind) ? cdr.type : nullptr;
}

// Drops the caller's references to the operands of a node that already
// exists: that node holds references to them too, so nothing is freed.
void drop_shared_operands(type_kind kind, type_operand car, type_operand cdr) {
    if (has_one_child(kind)) {
        car.type->refs--;
    } else if (has_two_children(kind)) {
        car.type->refs--;
        cdr.type->refs--;
    } else if (names_cdr(kind)) {
        // A name may have other holders or none, so it goes through the ordinary string release,
        // unlike the child nodes, whose counts can just be lowered.
        debug_free_string(car.name);
        cdr.type->refs--;
    } else if (numbers_cdr(kind)) {
        cdr.type->refs--;
    }
}

uint32_t new_node_flags(type_kind kind, type_operand car, type_operand cdr, type_flag_source source) {
    // The source says where marker bits come from. Marker '3' gives 1 << 3 = 8, and an array of it
    // inherits the 8 through its car. Assigning to marker 2 adds 1 << 14 to the flags of the
    // assigned type.
    uint32_t flags = 0;
    switch (source) {
    case TYPE_FLAGS_NONE: break;
    case TYPE_FLAGS_OF_CAR: flags = car.type->flags; break;
    case TYPE_FLAGS_OF_CDR: flags = cdr.type->flags; break;
    case TYPE_FLAGS_OF_BOTH: flags = car.type->flags | cdr.type->flags; break;
    case TYPE_FLAGS_OF_MARKER:
        if (is_marker_kind(kind)) flags = 1u << (kind - T_MARKER_0);
        break;
    }
    if (kind == T_SCOPE) return 0; // markers inside a scope are invisible outside it
    if (kind == T_ASSIGN && car.number >= 0 && car.number <= 9)
        flags |= TYPE_FLAG_ASSIGNED_0 << car.number;
    return flags;
}

// The stored hash finds the bucket, so it must still be the one the node was linked under. Walking
// with a pointer to the link makes the head of a chain no special case.
void unlink_node(vesk_type *t) {
    for (vesk_type **p = &node_table[t->hash & (node_table_size - 1)]; *p; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            node_count--;
            return;
        }
    }
}

void grow_node_table() {
    size_t size = node_table_size ? 2 * node_table_size : node_table_first_size;
    vesk_type **table = static_cast<vesk_type **>(debug_xcalloc(size, sizeof(vesk_type *)));
    for (size_t i = 0; i < node_table_size; i++) {
        for (vesk_type *t = node_table[i], *next; t; t = next) {
            // The next link is saved first, because relinking t into the new bucket overwrites it.
            next = t->next;
            // The bucket is chosen from the stored hash with the new mask, so growing needs no
            // look at the operands, and references are not touched.
            vesk_type **bucket = &table[t->hash & (size - 1)];
            t->next = *bucket;
            *bucket = t;
        }
    }
    debug_xfree(node_table);
    node_table = table;
    node_table_size = size;
}

// Takes over the caller's reference to t.
void push_entry(vesk_type *t) {
    if (type_stack_top == type_stack_size) Vesk_fatal("Type stack overflow.\n");
    type_stack[type_stack_top++] = t;
}

void require_entries(size_t n) {
    if (type_stack_top < n) Vesk_fatal("Type stack underflow\n");
}

// The stack's reference passes to the caller, who must store or drop it.
vesk_type *pop_entry() {
    require_entries(1);
    return type_stack[--type_stack_top];
}

size_t pop_mark() {
    if (!type_mark_top) Vesk_fatal("Type mark stack underflow\n");
    return type_mark_stack[--type_mark_top];
}

// Entries go from the top down, and the position is lowered before the drop, so a released entry
// is already off the stack.
void release_entries_above(size_t mark) {
    while (type_stack_top > mark) drop_type_ref(type_stack[--type_stack_top]);
}

// Replace the top entry T by kind(T) and by kind(car, T).
void wrap_top_as_car(type_kind kind) {
    require_entries(1);
    vesk_type *&top = type_stack[type_stack_top - 1];
    // The slot is overwritten in place: the reference it held to the old type passes into the
    // node, and the node's own reference takes the slot.
    top = intern_type_node(kind, {.type = top}, {}, TYPE_FLAGS_OF_CAR);
}

void wrap_top_as_cdr(type_kind kind, type_operand car) {
    require_entries(1);
    vesk_type *&top = type_stack[type_stack_top - 1];
    top = intern_type_node(kind, car, {.type = top}, TYPE_FLAGS_OF_CDR);
}

// and / or of the top entry T and the one below it, S.
void join_top_two(type_kind kind) {
    require_entries(2);
    vesk_type *t = type_stack[type_stack_top - 1];
    vesk_type *s = type_stack[type_stack_top - 2];
    // Since equal types are one node, this test catches X or X and X and X; dropping the duplicate
    // leaves the single entry as the result.
    if (s == t) {
        drop_type_ref(pop_entry());
        return;
    }
    if (t->kind == kind) {
        // Join the members of the chain one by one.
        pop_entry();
        // For t = or(A, B) above S, this pushes B and joins it with S, then pushes A and joins it
        // with that result. The popped reference to t is kept until the end because it keeps A and
        // B alive meanwhile.
        push_existing_type(t->cdr.type);
        push_type(kind);
        push_existing_type(t->car.type);
        push_type(kind);
        drop_type_ref(t);
        return;
    }
    type_stack_top -= 2;
    if (kind == T_OR) {
        // The union is built with both operands still owned here, so their references are dropped
        // afterwards.
        push_or_of_types(t, s, UNION_KEEPS_ZERO);
        drop_type_ref(s);
        drop_type_ref(t);
        return;
    }
    // Interning consumes both references, which is why this path drops neither s nor t.
    push_entry(intern_type_node(T_AND, {.type = t}, {.type = s}, TYPE_FLAGS_OF_BOTH));
}

// A new node for (kind, car, cdr), which the table does not hold; kept out
// of intern_type_node, so that finding an existing node stays a short call.
[[gnu::noinline]] vesk_type *make_type_node(uint32_t hash, type_kind kind, type_operand car,
                                            type_operand cdr, type_flag_source flags) {
    // Growth comes before the bucket is computed, since it replaces the table and changes the
    // mask. The first node also passes here, with count and size both 0, and gets the initial
    // table.
    if (node_count >= node_table_size) grow_node_table();
    vesk_type **bucket = &node_table[hash & (node_table_size - 1)];
    vesk_type *t = alloc_vesk_type();
    t->refs = 1;
    t->hash = hash;
    t->flags = new_node_flags(kind, car, cdr, flags);
    t->kind = kind;
    t->car = car;
    t->cdr = cdr;
    t->serial = next_serial++;
    t->next = *bucket;
    *bucket = t;
    node_count++;
    return t;
}

// A program type is built over object types (through names and attributes);
// over anything else the node is a type type.
type_kind program_or_type_kind(const vesk_type *t) {
    while (names_cdr(t->kind)) t = t->cdr.type;
    return t->kind == T_OBJECT ? T_PROGRAM : T_TYPE;
}
} // namespace

extern "C" {

vesk_type *intern_type_node(type_kind kind, type_operand car, type_operand cdr,
                            type_flag_source flags) {
    // Operands are themselves interned, so comparing them as words compares whole subtrees. This
    // relies on unused operands being zero and on numbers being sign-extended.
    uint32_t hash = type_hash(kind, car, cdr);
    if (node_table_size) {
        for (vesk_type *t = node_table[hash & (node_table_size - 1)]; t; t = t->next) {
            if (t->hash == hash && t->kind == kind && t->car.number == car.number &&
                t->cdr.number == cdr.number) {
                // On a hit the caller's operand references are surplus, as the node found holds
                // its own.
                drop_shared_operands(kind, car, cdr);
                ++t->refs;
                return t;
            }
        }
    }
    return make_type_node(hash, kind, car, cdr, flags);
}

void drop_type_ref(vesk_type *t) {
    // Long chains through the cdr (function arguments, alternatives) are
    // released by looping, not by recursion.
    while (--t->refs <= 0) {
        // The node leaves the table before its operands are released, so a lookup cannot return a
        // node that is being taken apart.
        unlink_node(t);
        vesk_type *node = t;
        // Other children are released by recursion inside this call. The operands are read before
        // the record goes back to the allocator, and the last child carries the loop on.
        t = release_all_but_last_child(node->kind, node->car, node->cdr);
        really_free_vesk_type(node);
        if (!t) return;
    }
}

vesk_type *alloc_vesk_type(void) { return static_cast<vesk_type *>(ba_alloc(&type_allocator)); }

void really_free_vesk_type(vesk_type *t) { ba_free(&type_allocator, t); }

void count_memory_in_vesk_types(size_t *num, size_t *bytes) {
    ba_count_all(&type_allocator, num, bytes);
}

void visit_type(void *thing, int action, void *extra) {
    vesk_type *t = static_cast<vesk_type *>(thing);
    visit_enter(t, T_TYPE, extra);
    if (!(action & VISIT_COMPLEX_ONLY)) {
        if ((action & VISIT_MODE_MASK) == VISIT_COUNT_BYTES) mc_counted_bytes += sizeof(vesk_type);
        if (!(action & VISIT_NO_REFS)) {
            if (has_one_child(t->kind) || has_two_children(t->kind))
                visit_ref(t->car.type, REF_TYPE_INTERNAL, visit_type, extra);
            else if (names_cdr(t->kind))
                visit_ref(t->car.name, REF_TYPE_INTERNAL, visit_string, extra);
            if (has_two_children(t->kind) || names_cdr(t->kind) || numbers_cdr(t->kind))
                visit_ref(t->cdr.type, REF_TYPE_INTERNAL, visit_type, extra);
        }
    }
    visit_leave(t, T_TYPE, extra);
}

// The node itself is tested before its children. Only the car of a two-child node recurses, so a
// long chain of arguments or alternatives costs no stack depth.
vesk_type *find_type(vesk_type *t, find_type_predicate *predicate) {
    for (;;) {
        if (vesk_type *found = predicate(t)) return found;
        if (has_two_children(t->kind)) {
            if (vesk_type *found = find_type(t->car.type, predicate)) return found;
            t = t->cdr.type;
        } else if (has_one_child(t->kind)) {
            t = t->car.type;
        } else if (names_cdr(t->kind) || numbers_cdr(t->kind)) {
            t = t->cdr.type;
        } else {
            return nullptr;
        }
    }
}

void push_type_mark(void) {
    if (type_mark_top == type_mark_stack_size) Vesk_fatal("Type mark stack overflow.\n");
    type_mark_stack[type_mark_top++] = type_stack_top;
}

INT_TYPE pop_type_mark(void) {
    size_t mark = pop_mark();
    // The result can be negative when entries below the mark were popped, hence the signed
    // subtraction.
    return INT_TYPE(ptrdiff_t(type_stack_top) - ptrdiff_t(mark));
}

void type_stack_pop_to_mark(void) { release_entries_above(pop_mark()); }

size_t type_mark_count(void) { return type_mark_top; }

// With marks at 0, 2 and 5 and seven entries, a count of 2 keeps the first two marks and releases
// entries down to position 2. A count of 0 empties both stacks.
void type_stack_pop_to_mark_count(size_t marks) {
    if (marks > type_mark_top) Vesk_fatal("Type mark stack underflow\n");
    type_mark_top = marks;
    release_entries_above(marks ? type_mark_stack[marks - 1] : 0);
}

// Lets a builder start over: the mark is popped with its entries and set again at the same
// position.
void discard_types_and_remark(void) {
    type_stack_pop_to_mark();
    push_type_mark();
}

vesk_type *pop_unfinished_type(void) {
    INT_TYPE len = pop_type_mark();
    // Exactly one entry must lie above the mark; any other number means that a builder's pushes
    // and pops do not balance, and the stack cannot be relied on any more.
    if (len != 1) Vesk_fatal("pop_unfinished_type(): Unexpected len: %d\n", len);
    return pop_entry();
}

vesk_type *peek_type_stack(void) {
    return type_stack_top ? type_stack[type_stack_top - 1] : nullptr;
}

// The stack gets a reference of its own, so the caller keeps the one it has.
void push_existing_type(vesk_type *t) {
    add_type_ref(t);
    push_entry(t);
}

// Integer ranges, object types and the wrappers carrying a name or number need operands that a
// kind alone cannot supply, so they have their own push functions and end in the fatal call here.
void push_type(type_kind kind) {
    switch (kind) {
    case T_FLOAT: case T_ZERO: case T_VOID: case T_UNKNOWN: case T_MIXED:
        push_entry(intern_type_node(kind, {}, {}, TYPE_FLAGS_NONE));
        return;
    case T_ARRAY: case T_MULTISET: case T_STRING: case T_TYPE: case T_NOT:
        wrap_top_as_car(kind);
        return;
    case T_PROGRAM:
        require_entries(1);
        // The kind depends on the entry: an object type, even below names or attributes, makes a
        // program type, and anything else makes a type type.
        wrap_top_as_car(program_or_type_kind(type_stack[type_stack_top - 1]));
        return;
    case T_MAPPING: case T_FUNCTION: case T_MANY: case T_RING: case T_TUPLE: {
        require_entries(2);
        // The top entry becomes the car, so operands are pushed in reverse: for a mapping, first
        // the values and then the indices.
        vesk_type *car = pop_entry();
        vesk_type *cdr = pop_entry();
        push_entry(intern_type_node(kind, {.type = car}, {.type = cdr}, TYPE_FLAGS_OF_BOTH));
        return;
    }
    case T_AND: case T_OR:
        join_top_two(kind);
        return;
    }
    if (is_marker_kind(kind)) {
        push_entry(intern_type_node(kind, {}, {}, TYPE_FLAGS_OF_MARKER));
        return;
    }
    Vesk_fatal("Unsupported argument to push_type(): %d\n", kind);
}

void push_reverse_type(type_kind kind) {
    // Swapping the two slots moves pointers only; each slot still owns one reference. One-operand
    // kinds and leaves have no order to reverse and go straight to push_type.
    if (has_two_children(kind)) {
        require_entries(2);
        vesk_type **top = &type_stack[type_stack_top - 1];
        vesk_type *t = top[0];
        top[0] = top[-1];
        top[-1] = t;
    }
    push_type(kind);
}

void push_int_range_type(INT_TYPE min, INT_TYPE max) {
    // The range 0..0 and zero would otherwise be two nodes for the same type, and pointer
    // comparison would tell them apart.
    if (min == 0 && max == 0) {
        push_type(T_ZERO);
        return;
    }
    push_entry(intern_type_node(T_INT, {.number = min}, {.number = max}, TYPE_FLAGS_NONE));
}

void set_program_id_to_id(program_id_translator *translate) { translate_program_id = translate; }

void push_object_type_node(int is, int32_t id) {
    if (translate_program_id) id = translate_program_id(id);
    // is is reduced to 0 or 1, since two different non-zero values would otherwise make two nodes
    // for one type.
    push_entry(intern_type_node(T_OBJECT, {.number = is != 0}, {.number = id}, TYPE_FLAGS_NONE));
}

void push_object_type(int is, int32_t id) { push_object_type_node(is, id); }

void push_scope_type_node(INT_TYPE level) {
    wrap_top_as_cdr(T_SCOPE, {.number = level});
}

void push_assign_type_node(int marker) {
    // The character becomes a number here, so '3' is stored as 3, the value from which
    // new_node_flags derives the assigned bit.
    wrap_top_as_cdr(T_ASSIGN, {.number = marker - '0'});
}

void push_attribute_type_node(vesk_string *name) {
    // Interning consumes a reference to the name, so one is added first and the caller's stays
    // untouched.
    add_ref(name);
    wrap_top_as_cdr(T_ATTRIBUTE, {.name = name});
}

void push_name_type_node(vesk_string *name) {
    add_ref(name);
    wrap_top_as_cdr(T_NAME, {.name = name});
}

// Taking an entry apart is the reverse of push_type. The popped reference to t is held while its
// children are pushed, because it may be what keeps them alive; it is dropped last.
void pop_type_stack(type_kind expected) {
    if (!type_stack_top) Vesk_fatal("Type stack underflow\n");
    vesk_type *t = type_stack[type_stack_top - 1];
    if (t->kind == T_MIXED) return;
    if (t == any_type_string && expected != T_OR) return;
    switch (t->kind) {
    case T_INT: case T_FLOAT: case T_ZERO: case T_OBJECT: case T_VOID: case T_UNKNOWN:
        pop_entry();
        break;
    case T_ARRAY: case T_MULTISET: case T_PROGRAM: case T_STRING: case T_TYPE: case T_NOT:
        pop_entry();
        push_existing_type(t->car.type);
        break;
    case T_MAPPING: case T_FUNCTION: case T_MANY: case T_RING: case T_TUPLE: case T_AND: case T_OR:
        pop_entry();
        // Cdr before car, so that the car ends on top, as it was before the node was built.
        push_existing_type(t->cdr.type);
        push_existing_type(t->car.type);
        break;
    case T_ATTRIBUTE: case T_NAME:
        pop_entry();
        push_existing_type(t->cdr.type);
        // Names and attributes are transparent: the type beneath is taken apart too, so array(int)
        // under a name leaves int. Scope and assign nodes lose just their wrapper.
        pop_type_stack(expected);
        break;
    case T_SCOPE: case T_ASSIGN:
        pop_entry();
        push_existing_type(t->cdr.type);
        break;
    default:
        // The entry is still on the stack when this raises, so whoever handles the error can
        // release it through the marks.
        if (!is_marker_kind(t->kind))
            Vesk_error("pop_type_stack(): Unhandled node type: %d\n", t->kind);
        // A marker has no operands, so it disappears without a replacement.
        pop_entry();
        break;
    }
    drop_type_ref(t);
}

const char *get_name_of_type(int tag) {
    switch (tag) {
    case T_INT: return "int";
    case T_FLOAT: return "float";
    case T_ZERO: return "zero";
    case T_ARRAY: return "array";
    case T_MAPPING: return "mapping";
    case T_MULTISET: return "multiset";
    case T_OBJECT: return "object";
    case T_FUNCTION: return "function";
    case T_PROGRAM: return "program";
    case T_STRING: return "string";
    case T_TYPE: return "type";
    case T_VOID: return "void";
    case T_MIXED: return "mixed";
    }
    return "unknown";
}
}

vesk_type *pop_type_entry() { return pop_entry(); }
