#include "values/svalue_compare.h"

#include <bit>
#include <cstring>

#include "runtime/apply.h"
#include "values/array.h"
#include "values/array_sets.h"
#include "values/comparison_path_internal.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "values/multiset_sets.h"
#include "program/callable.h"
#include "program/lfuns.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "program/object.h"
#include "program/object_index.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_relations.h"
#include "types/subtype.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"
#include "base/vesk_memory.h"
#include "types/vesk_types.h"

namespace {
// Objects and functions take part in equality, truth and order through
// their operator methods, and destructed ones read as the integer 0.
bool has_operator_methods(int type) { return type == T_OBJECT || type == T_FUNCTION; }

// The kinds ordered by the subtype relation of their types.
bool is_type_like(int type) { return type == T_FUNCTION || type == T_PROGRAM || type == T_TYPE; }

// Calls the method of the object with the values pushed as arguments; the
// result is left on the stack.
void call_lfun(object *o, int ref, const svalue *arg) {
    int args = 0;
    if (arg) {
        push_svalue(arg);
        args = 1;
    }
    mega_apply(APPLY_LOW, args, o, ref);
}

// The truth of a method's result, which is popped.
bool pop_result_truth() {
    bool truth = svalue_is_true(Vesk_sp() - 1);
    pop_stack();
    return truth;
}

// Destructed objects and functions of destructed objects read as 0.
const svalue *undestructed(const svalue *v) {
    if (v->type == T_OBJECT && !v->u.object->prog) return &svalue_int_zero;
    if (v->type == T_FUNCTION && v->subtype != SUBTYPE_CALLABLE && !v->u.object->prog)
        return &svalue_int_zero;
    return v;
}

// The truth of a's operator method lfun called with b; -1 without one.
int object_lfun_answer(const svalue *a, int lfun, const svalue *b) {
    int ref = object_value_lfun(a, lfun);
    if (ref < 0) return -1;
    call_lfun(a->u.object, ref, b);
    return pop_result_truth();
}

// a's `== called with b, by the truth of its result; false without one.
bool object_eq(const svalue *a, const svalue *b) { return object_lfun_answer(a, LFUN_EQ, b) > 0; }

bool is_int_and_float(int a, int b) {
    return (a == T_INT && b == T_FLOAT) || (a == T_FLOAT && b == T_INT);
}

// An integer or a float as a double, which holds either exactly.
double numeric_value(const svalue *s) {
    return s->type == T_INT ? double(s->u.integer) : double(s->u.float_number);
}

// The type a value stands for in an order of types: a type itself, or the
// object type of the value's program (a new reference).
vesk_type *comparison_type(const svalue *v, program *p) {
    if (v->type == T_TYPE) {
        add_type_ref(v->u.type);
        return v->u.type;
    }
    push_type_mark();
    push_object_type(1, p->id);
    return pop_unfinished_type();
}

// Whether the types a and b stand for are ordered as the subtype relation
// says: strictly (a < b) or not (a <= b).
int types_ordered(const svalue *a, const svalue *b, bool strict) {
    program *pa = a->type == T_TYPE ? nullptr : program_from_svalue(a);
    program *pb = b->type == T_TYPE ? nullptr : program_from_svalue(b);
    if ((a->type != T_TYPE && !pa) || (b->type != T_TYPE && !pb))
        Vesk_error("Bad argument to comparison.\n");
    vesk_type *ta = comparison_type(a, pa), *tb = comparison_type(b, pb);
    int ordered = type_is_subtype(ta, tb) && !(strict && type_is_subtype(tb, ta));
    drop_type_ref(ta);
    drop_type_ref(tb);
    return ordered;
}

uint32_t serial_hash(uint64_t serial) { return uint32_t(serial) ^ uint32_t(serial >> 32); }

// The result of an order method, popped: 1 true, 0 false, -1 false with a
// subtype other than 0 (such as UNDEFINED), which leaves the order open.
int pop_order_answer() {
    svalue *r = Vesk_sp() - 1;
    int answer = svalue_is_true(r) ? 1 : r->subtype == 0 ? 0 : -1;
    pop_stack();
    return answer;
}

[[noreturn]] void no_object_b(bool a_lacks) {
    if (a_lacks) Vesk_error("Object a lacks `< in comparison on the form a < b.\n");
    Vesk_error("Cannot compare different types.\n");
}

// a < b through b's `> when a has no answer: a_lacks tells that a had no
// `< at all, which the errors name.
int reversed_object_lt(const svalue *a, const svalue *b, bool a_lacks) {
    if (b->type != T_OBJECT) no_object_b(a_lacks);
    int ref = object_value_lfun(b, LFUN_GT);
    if (ref < 0)
        Vesk_error(a_lacks ? "Object a lacks `< and object b lacks `> in comparison on the form a < b.\n"
                           : "Object b lacks `> in comparison on the form a < b.\n");
    call_lfun(b->u.object, ref, a);
    int answer = pop_order_answer();
    if (answer < 0) no_object_b(a_lacks);
    return answer;
}

// a < b for an object a: its `<, else b's `>.
int object_lt(const svalue *a, const svalue *b) {
    int ref = object_value_lfun(a, LFUN_LT);
    if (ref < 0) return reversed_object_lt(a, b, true);
    call_lfun(a->u.object, ref, b);
    int answer = pop_order_answer();
    return answer >= 0 ? answer : reversed_object_lt(a, b, false);
}

// a < b for every pair of values but two integers.
int compare_values_lt(const svalue *a, const svalue *b) {
    a = undestructed(a);
    b = undestructed(b);
    if (a->type == T_OBJECT) return object_lt(a, b);
    if (a->type == b->type) {
        switch (a->type) {
            case T_INT: return a->u.integer < b->u.integer;
            case T_FLOAT: return a->u.float_number < b->u.float_number;
            case T_STRING: return my_quick_strcmp(a->u.string, b->u.string) < 0;
            case T_TYPE:
            case T_PROGRAM:
            case T_FUNCTION: return types_ordered(a, b, true);
        }
        Vesk_error("Cannot compare values of type %s.\n", get_name_of_type(a->type));
    }
    if (is_int_and_float(a->type, b->type)) return numeric_value(a) < numeric_value(b);
    if (is_type_like(a->type) && is_type_like(b->type)) return types_ordered(a, b, true);
    return reversed_object_lt(a, b, false);
}

// Deep equality walks. Each container comparison searches the chain it gets
// for its own pair, after its quick checks (a pair found counts as equal),
// and puts its pair in front of the chain for the comparisons of its
// contents. Near the top of a walk, that chain is its path. Deeper, a
// comparison_path takes the path over, so that a nesting d deep costs O(d)
// time, not O(d^2), and no level keeps a frame more than the container
// comparison's own.
int contents_equal(const svalue *a, const svalue *b, const comparison_chain *chain) {
    switch (a->type) {
        case T_OBJECT: return object_equal_p(a->u.object, b->u.object, chain);
        case T_ARRAY: return array_equal_p(a->u.array, b->u.array, chain);
        case T_MAPPING: return mapping_equal_p(a->u.mapping, b->u.mapping, chain);
    }
    return multiset_equal_p(a->u.multiset, b->u.multiset, chain);
}

// The frame of the outermost step of the thread's walk. A step whose chain
// (the record of the container comparison further out, on the stack) lies
// more than shallow_walk_stack bytes deeper hands the path over. The point
// only decides the speed, so a walk that a throw ended without restoring
// it changes nothing else.
thread_local const char *walk_start;
constexpr intptr_t shallow_walk_stack = 4096;

[[gnu::noinline]] int first_walk_step(const svalue *a, const svalue *b) {
    const char *outer = walk_start;
    walk_start = static_cast<const char *>(__builtin_frame_address(0));
    int equal = contents_equal(a, b, nullptr);
    walk_start = outer;
    return equal;
}

// For a pair on the path: the container comparison finds it at once.
[[gnu::noinline]] int contents_equal_on_path(const svalue *a, const svalue *b) {
    const comparison_chain found = {nullptr, a->u.ptr, b->u.ptr};
    return contents_equal(a, b, &found);
}

int deep_step(const svalue *a, const svalue *b, comparison_path *path, uint32_t depth) {
    if (comparison_path_holds(path, depth, a->u.ptr, b->u.ptr)) return contents_equal_on_path(a, b);
    return contents_equal(a, b, &set_comparison_path_level(path, depth, a->u.ptr, b->u.ptr)->chain);
}

void free_path(void *path) { free_comparison_path(static_cast<comparison_path *>(path)); }

// The step that hands the path over: the path takes the chain's pairs and
// lives until this step ends.
[[gnu::noinline]] int first_deep_step(const svalue *a, const svalue *b, const comparison_chain *chain) {
    comparison_path path;
    init_comparison_path(&path);
    onerror_entry cleanup;
    set_onerror(&cleanup, free_path, &path);
    uint32_t depth = 0;
    for (const comparison_chain *c = chain; c; c = c->next) depth++;
    uint32_t level = depth;
    for (const comparison_chain *c = chain; c; c = c->next) set_comparison_path_level(&path, --level, c->a, c->b);
    int equal = deep_step(a, b, &path, depth);
    call_and_unset_onerror(&cleanup);
    return equal;
}

// Whether a container comparison can search the chain it is given: inside
// a walk, near its top.
bool chain_serves(const comparison_chain *chain) {
    return chain && !(chain->next && path_level_of(chain->next)) &&
           reinterpret_cast<intptr_t>(walk_start) - reinterpret_cast<intptr_t>(chain) <= shallow_walk_stack;
}

// The contents of two containers of one kind compared as a step of the walk
// that chain comes from (a container comparison's chain with its own pair
// in front, or null at the top), where chain_serves is false.
int walk_step(const svalue *a, const svalue *b, const comparison_chain *chain) {
    if (!chain) return first_walk_step(a, b);
    if (const path_level *level = chain->next ? path_level_of(chain->next) : nullptr)
        return deep_step(a, b, level->path, level->depth + 1);
    return first_deep_step(a, b, chain);
}

} // namespace

extern "C" {

uint32_t string_hash(const vesk_string *s) {
    size_t bytes = size_t(s->len) << s->size_shift;
    return hashmem(s->str, bytes, string_hash_prefix << s->size_shift) ^
           uint32_t(s->len) * 0x9e3779b1u;
}

uint32_t hash_svalue(const svalue *s) {
    uint32_t h;
    switch (s->type) {
        case T_INT: h = uint32_t(s->u.integer); break;
        case T_FLOAT:
            h = s->u.float_number == 0 ? 0 : std::bit_cast<uint32_t>(s->u.float_number);
            break;
        case T_STRING: h = string_value_hash(s->u.string); break;
        case T_TYPE: h = serial_hash(s->u.type->serial); break;
        // By creation order and ids, never by address: mapping order follows
        // the hashes and scripts can see it.
        case T_PROGRAM: h = uint32_t(s->u.program->id); break;
        case T_FUNCTION:
            h = s->subtype == SUBTYPE_CALLABLE
                    ? string_hash(s->u.efun->name)
                    : serial_hash(s->u.object->serial) ^ uint32_t(s->subtype) * 0x9e3779b1u;
            break;
        case T_OBJECT: {
            if (!s->u.object->prog) {
                h = 0;
                break;
            }
            int ref = object_value_lfun(s, LFUN___HASH);
            if (ref < 0) {
                h = serial_hash(s->u.object->serial);
                break;
            }
            // An error in __hash is reported and the hash is 0.
            recovery_context r0;
            if (SETJMP(r0)) {
                UNSETJMP(r0);
                call_handle_error();
                return 0;
            }
            call_lfun(s->u.object, ref, nullptr);
            UNSETJMP(r0);
            svalue *r = Vesk_sp() - 1;
            uint32_t result = r->type == T_INT ? uint32_t(r->u.integer) : 0;
            pop_stack();
            return result;
        }
        case T_ARRAY: h = s->u.array->serial; break;
        case T_MAPPING: h = s->u.mapping->serial; break;
        case T_MULTISET: h = s->u.multiset->serial; break;
        default: Vesk_fatal("Unknown type %x\n", unsigned(s->type));
    }
    return mix_hash(h);
}

int svalue_is_true(const svalue *s) {
    if (s->type == T_INT) return s->u.integer != 0;
    if (has_operator_methods(s->type)) return complex_svalue_is_true(s);
    return 1;
}

int complex_svalue_is_true(const svalue *s) {
    if (s->type == T_FUNCTION) return s->subtype == SUBTYPE_CALLABLE || s->u.object->prog != nullptr;
    if (!s->u.object->prog) return 0;
    int ref = object_value_lfun(s, LFUN_NOT);
    if (ref < 0) return 1;
    call_lfun(s->u.object, ref, nullptr);
    svalue *r = Vesk_sp() - 1;
    bool truth = r->type == T_INT && r->u.integer == 0;
    pop_stack();
    return truth;
}

int is_identical(const svalue *a, const svalue *b) {
    if (a->type != b->type) return 0;
    switch (a->type) {
        case T_INT: return a->u.integer == b->u.integer;
        case T_FLOAT: return a->u.float_number == b->u.float_number;
        case T_OBJECT: case T_FUNCTION:
            return a->u.ptr == b->u.ptr && a->subtype == b->subtype;
        case T_ARRAY: case T_MAPPING: case T_MULTISET: case T_PROGRAM: case T_STRING:
        case T_TYPE:
            return a->u.ptr == b->u.ptr;
    }
    Vesk_fatal("Unknown type %x\n", unsigned(a->type));
}

int is_eq(const svalue *a, const svalue *b) {
    a = undestructed(a);
    b = undestructed(b);
    if (a->type == T_OBJECT && b->type == T_OBJECT) {
        if (a->u.object == b->u.object && a->subtype == b->subtype) return 1;
        return object_eq(a, b) || object_eq(b, a);
    }
    if (a->type == T_OBJECT) return b->type != T_TYPE && object_eq(a, b);
    if (b->type == T_OBJECT) return a->type != T_TYPE && object_eq(b, a);
    if (a->type != b->type) return 0;
    switch (a->type) {
        case T_FUNCTION: return a->subtype == b->subtype && a->u.ptr == b->u.ptr;
        case T_INT: return a->u.integer == b->u.integer;
        case T_FLOAT: return a->u.float_number == b->u.float_number;
        case T_ARRAY: case T_MAPPING: case T_MULTISET: case T_PROGRAM: case T_STRING:
        case T_TYPE:
            return a->u.ptr == b->u.ptr;
    }
    return 0;
}

int is_equal(const svalue *a, const svalue *b) { return low_is_equal(a, b, nullptr); }

int low_is_equal(const svalue *a, const svalue *b, const comparison_chain *chain) {
    // An object's _equal decides, a's first.
    if (a->type == T_OBJECT) {
        if (b->type == T_OBJECT && a->u.object == b->u.object && a->subtype == b->subtype) return 1;
        int answer = object_lfun_answer(a, LFUN__EQUAL, b);
        if (answer >= 0) return answer;
    }
    if (b->type == T_OBJECT) {
        int answer = object_lfun_answer(b, LFUN__EQUAL, a);
        if (answer >= 0) return answer;
    }
    if (is_eq(a, b)) return 1;
    if (a->type != b->type) return 0;
    // Deep data recurses once a level: an error, not a crash, past the stack.
    check_c_stack(1024);
    switch (a->type) {
        case T_INT: case T_FLOAT: case T_FUNCTION: case T_PROGRAM: case T_STRING:
            return 0;
        case T_OBJECT:
            if (chain_serves(chain)) return object_equal_p(a->u.object, b->u.object, chain);
            return walk_step(a, b, chain);
        case T_ARRAY:
            check_array_for_destruct(a->u.array);
            check_array_for_destruct(b->u.array);
            if (chain_serves(chain)) return array_equal_p(a->u.array, b->u.array, chain);
            return walk_step(a, b, chain);
        case T_MAPPING:
            if (chain_serves(chain)) return mapping_equal_p(a->u.mapping, b->u.mapping, chain);
            return walk_step(a, b, chain);
        case T_MULTISET:
            if (chain_serves(chain)) return multiset_equal_p(a->u.multiset, b->u.multiset, chain);
            return walk_step(a, b, chain);
        case T_TYPE:
            // Two types are deeply equal when each is a subtype of the other.
            return type_is_subtype(a->u.type, b->u.type) && type_is_subtype(b->u.type, a->u.type);
    }
    Vesk_fatal("Unknown type in is_equal.\n");
}

int low_short_is_equal(const short_svalue *a, const short_svalue *b, int kind,
                       const comparison_chain *chain) {
    // An int or float slot holds a bare number, aligned only as the number.
    switch (kind) {
        case T_INT: {
            INT_TYPE x, y;
            memcpy(&x, a, sizeof x);
            memcpy(&y, b, sizeof y);
            return x == y;
        }
        case T_FLOAT: {
            FLOAT_TYPE x, y;
            memcpy(&x, a, sizeof x);
            memcpy(&y, b, sizeof y);
            return x == y;
        }
    }
    auto full = [kind](const short_svalue *s) {
        return s->ptr ? svalue{uint16_t(kind), SUBTYPE_NUMBER, *s}
                      : svalue{T_INT, SUBTYPE_NUMBER, {.integer = 0}};
    };
    svalue x = full(a), y = full(b);
    return low_is_equal(&x, &y, chain);
}

int is_lt(const svalue *a, const svalue *b) {
    if (a->type == T_INT && b->type == T_INT) return a->u.integer < b->u.integer;
    return compare_values_lt(a, b);
}

int is_le(const svalue *a, const svalue *b) {
    if (is_type_like(a->type) && is_type_like(b->type)) {
        if (a->type == b->type && a->u.ptr == b->u.ptr &&
            (a->type != T_FUNCTION || a->subtype == b->subtype))
            return 1;
        return types_ordered(a, b, false);
    }
    // Exactly, as for <: rounding the integer would make 16777217 <= 16777216.0
    // while 16777217 > 16777216.0 too.
    if (is_int_and_float(a->type, b->type)) return numeric_value(a) <= numeric_value(b);
    return is_lt(a, b) || is_eq(a, b);
}
}
