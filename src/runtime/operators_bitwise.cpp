// `&, `|, `^, `~, `<< and `>>: bit operations on ints, character-wise ones
// on strings, set operations on containers, and type algebra on types and
// on programs taken as the types of their objects.
#include <algorithm>

#include "runtime/operators.h"
#include "runtime/operators_internal.h"
#include "program/lfuns.h"
#include "program/object.h"
#include "runtime/bignum.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "types/type_union.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/array_sets.h"
#include "values/mapping.h"
#include "values/mapping_sets.h"
#include "values/multiset_sets.h"
#include "strings/stralloc.h"

namespace {
// The union of mappings, where the right operand's entry wins.
constexpr INT_TYPE SET_OP_MAPPING_UNION = 1004;

// The enumerators index the table in operator_of, so their order must match its rows.
enum class bit_op { AND, OR, XOR };

// The function of the same name further down hides this name, so code below it has to write
// "struct bit_operator" to mean the type.
struct bit_operator {
    const char *name;
    // The method looked up in the left operand, and the one looked up in the right operand when
    // the left has none.
    int forward, reverse;
    const char *illegal;   // the error for kinds without the operation
    const char *lengths;   // the error for strings of different lengths
};

const bit_operator &operator_of(bit_op op) {
    static const bit_operator table[] = {
        {"`&", LFUN_AND, LFUN_RAND, "Bitwise AND on illegal type.\n",
         "Bitwise AND on strings of different lengths.\n"},
        {"`|", LFUN_OR, LFUN_ROR, "Bitwise OR on illegal type.\n",
         "Bitwise OR on strings of different lengths.\n"},
        {"`^", LFUN_XOR, LFUN_RXOR, "Bitwise XOR on illegal type.\n",
         "Bitwise XOR on strings of different lengths.\n"},
    };
    return table[int(op)];
}

// For 12 and 10 this gives 8 for AND, 14 for OR and 6 for XOR. XOR leaves the switch so that the
// function ends in a return on every path.
INT64 combine(bit_op op, INT64 a, INT64 b) {
    switch (op) {
    case bit_op::AND: return a & b;
    case bit_op::OR: return a | b;
    case bit_op::XOR: break;
    }
    return a ^ b;
}

// Takes over the reference that result holds, and adds none. The pops release the operands, so a
// result that shares one of them must already have its own reference.
void replace_top(int n, svalue result) {
    pop_n_elems(n);
    *Vesk_sp()++ = result;
}

// Returns a reference that the caller must drop or hand on; t itself is not consumed. A type that
// is already a negation yields the type inside it, so negating twice gives back the first type
// instead of nesting T_NOT.
vesk_type *negated_type(vesk_type *t) {
    if (t->kind == T_NOT) {
        add_type_ref(t->car.type);
        return t->car.type;
    }
    // The mark separates this type from whatever is already on the type stack, and
    // pop_unfinished_type takes off what was pushed since.
    push_type_mark();
    push_existing_type(t);
    push_type(T_NOT);
    return pop_unfinished_type();
}

// Borrows a and b and returns a new reference, which replace_top then moves to the stack.
vesk_type *combined_types(bit_op op, vesk_type *a, vesk_type *b) {
    switch (op) {
    case bit_op::AND: return and_types(a, b);
    case bit_op::OR: return or_types(a, b, UNION_KEEPS_ZERO);
    case bit_op::XOR: break;
    }
    // (a & ~b) | (~a & b)
    vesk_type *not_a = negated_type(a), *not_b = negated_type(b);
    // There is no direct XOR on types, so it is built from the two one-sided parts. Each of the
    // four intermediate types is a reference owned here, and is dropped once the union exists.
    vesk_type *left = and_types(a, not_b), *right = and_types(not_a, b);
    vesk_type *r = or_types(left, right, UNION_KEEPS_ZERO);
    drop_type_ref(not_a);
    drop_type_ref(not_b);
    drop_type_ref(left);
    drop_type_ref(right);
    return r;
}

// The character-wise operation on two strings of equal length.
vesk_string *combine_strings(bit_op op, const vesk_string *a, const vesk_string *b) {
    // The result is as wide as the wider operand, which holds each combined character, since none
    // of the three operations sets a bit above the operands' highest. The loop runs over a's
    // length, so the caller must have compared the lengths first.
    int shift = std::max(a->size_shift, b->size_shift);
    vesk_string *r = begin_wide_shared_string(a->len, shift);
    for (ptrdiff_t i = 0; i < a->len; i++)
        set_index_charspan(string_charspan(r), i,
                           INT_TYPE(combine(op, index_shared_string(a, i), index_shared_string(b, i))));
    return end_shared_string(r);
}

// Returns a reference of its own in each case. It takes the stack slots rather than the arrays
// because add_arrays may change them.
array *or_arrays(svalue *s) {
    array *a = s[0].u.array, *b = s[1].u.array;
    // Adding one element needs only a search, not a merge: if a already has it, a itself is the
    // result, otherwise it is appended.
    if (b->size == 1) {
        if (array_search(a, &b->item[0], 0) >= 0) {
            a->refs++;
            return a;
        }
        return add_arrays(s, 2) ;
    }
    // Exactly two references means that only the two operand slots hold the array. Its union with
    // itself is then the same array, and the extra reference outlives the two pops.
    if (a == b && a->refs == 2) {
        a->refs++;
        return a;
    }
    return merge_array_with_order(a, b, SET_OP_UNION);
}

// Expects two operands of the same type on top of the stack, or types after conversion, and
// replaces them with the result. Every case that handles its operands returns, so leaving the
// switch means that the type has no such operation.
void same_kinds(bit_op op) {
    const bit_operator &o = operator_of(op);
    svalue *s = Vesk_sp() - 2;
    switch (s[0].type) {
    case T_INT:
        replace_top(2, {T_INT, 0, {.integer = INT_TYPE(combine(op, s[0].u.integer, s[1].u.integer))}});
        return;
    case T_ARRAY: {
        array *r;
        if (op == bit_op::AND) {
            r = and_arrays(s[0].u.array, s[1].u.array);
        } else if (op == bit_op::XOR) {
            r = merge_array_with_order(s[0].u.array, s[1].u.array, SET_OP_SYMMETRIC_DIFFERENCE);
        } else {
            r = or_arrays(s);
            // add_arrays may have taken an operand over, marking its slot.
            for (int i = 0; i < 2; i++)
                if (s[i].type == T_FREE) s[i] = svalue_int_zero;
        }
        replace_top(2, {T_ARRAY, 0, {.array = r}});
        return;
    }
    case T_MAPPING: {
        INT_TYPE word = op == bit_op::AND ? SET_OP_INTERSECTION_B
                        : op == bit_op::OR ? SET_OP_MAPPING_UNION
                                           : SET_OP_SYMMETRIC_DIFFERENCE;
        replace_top(2, {T_MAPPING, 0, {.mapping = merge_mappings(s[0].u.mapping, s[1].u.mapping, word)}});
        return;
    }
    case T_MULTISET: {
        INT_TYPE word = op == bit_op::AND ? SET_OP_INTERSECTION_B
                        : op == bit_op::OR ? SET_OP_UNION
                                           : SET_OP_SYMMETRIC_DIFFERENCE;
        replace_top(2, {T_MULTISET, 0, {.multiset = merge_multisets(s[0].u.multiset, s[1].u.multiset, word)}});
        return;
    }
    case T_OBJECT: call_forward_method(o.name, o.forward, 2); return;
    case T_FUNCTION:
    case T_PROGRAM:
        // A successful conversion changes the slot in place, so the T_TYPE case below can read
        // u.type from both slots.
        if (!program_to_type(&s[0])) bad_operand(o.name, 2, 1, "type");
        if (!program_to_type(&s[1])) bad_operand(o.name, 2, 2, "type");
        [[fallthrough]];
    case T_TYPE:
        replace_top(2, {T_TYPE, 0, {.type = combined_types(op, s[0].u.type, s[1].u.type)}});
        return;
    case T_STRING:
        // This check has to come before combine_strings, which reads both strings by the same
        // index.
        if (s[0].u.string->len != s[1].u.string->len) operator_error(o.name, o.lengths, 2);
        replace_top(2, {T_STRING, 0, {.string = combine_strings(op, s[0].u.string, s[1].u.string)}});
        return;
    }
    operator_error(o.name, o.illegal, 2);
}

bool is_type_like(int tag) { return tag == T_FUNCTION || tag == T_PROGRAM || tag == T_TYPE; }

// Small big integers combined natively (see small_integer_operands).
bool combined_small_integers(bit_op op, svalue *s) {
    INT64 a, b;
    // a and b are set only when this succeeds; otherwise the stack is left for the general rules.
    if (!small_integer_operands(s, &a, &b)) return false;
    put_small_integer_result(2, combine(op, a, b));
    return true;
}

// Operands of different types try their methods first, then the few mixed pairs that have a
// meaning. Operands of equal types go straight to same_kinds.
[[gnu::noinline]] void low_bit_operator(bit_op op) {
    const bit_operator &o = operator_of(op);
    svalue *s = Vesk_sp() - 2;
    if (s[0].type != s[1].type) {
        if (try_operator_lfuns(o.forward, o.reverse)) return;
        if (is_type_like(s[1].type) && is_type_like(s[0].type)) {
            // Converts whichever side is not yet a type, so that both slots are types when
            // same_kinds switches on the first.
            if (s[0].type != T_TYPE && !program_to_type(&s[0])) bad_operand(o.name, 2, 1, "type");
            if (s[1].type != T_TYPE && !program_to_type(&s[1])) bad_operand(o.name, 2, 2, "type");
        } else if (op == bit_op::AND && s[0].type == T_MAPPING &&
                   (s[1].type == T_ARRAY || s[1].type == T_MULTISET)) {
            // Turning the multiset into an array in its slot lets one merge serve both kinds of
            // right operand.
            if (s[1].type == T_MULTISET) multiset_slot_to_array(&s[1]);
            mapping *m = merge_mapping_array_unordered(s[0].u.mapping, s[1].u.array, SET_OP_INTERSECTION_B);
            replace_top(2, {T_MAPPING, 0, {.mapping = m}});
            return;
        } else {
            bad_operand(o.name, 2, 2, get_name_of_type(s[0].type));
        }
    }
    same_kinds(op);
}

// Small big integers first, without the saved registers of the general
// rules.
void bit_operator(bit_op op) {
    if (!combined_small_integers(op, Vesk_sp() - 2)) low_bit_operator(op);
}

void reduce_balanced(int n, void (*worker)(void));

// Reduces the n topmost values (n > 2) by the worker, after the first
// operand's forward method when it is an object.
void reduce_operands(bit_op op, int n, void (*worker)(void)) {
    // The object method receives all n operands in one call, not pair by pair.
    svalue *s = Vesk_sp() - n;
    if (s[0].type == T_OBJECT) {
        call_forward_method(operator_of(op).name, operator_of(op).forward, n);
    } else if (s[0].type == T_ARRAY || s[0].type == T_MAPPING) {
        reduce_balanced(n, worker);
    } else {
        // The worker takes the two topmost values, so this folds from the right: a, b, c becomes a
        // op (b op c).
        for (int i = 1; i < n; i++) worker();
    }
}

// Gives free_svalue the signature that set_onerror wants.
void release_value(void *v) { free_svalue(static_cast<svalue *>(v)); }

// Halves combined recursively, so that sets grow evenly.
void reduce_balanced(int n, void (*worker)(void)) {
    if (n <= 3) {
        for (int i = 1; i < n; i++) worker();
        return;
    }
    // For five values a to e, upper is 3: c, d and e are reduced first, then a and b, and the
    // worker joins the two results. The operands keep their left-to-right order, which matters for
    // mappings, where the right entry wins.
    int upper = (n + 1) / 2;
    reduce_balanced(upper, worker);
    // The upper result leaves the stack so that the lower half is on top for the workers. Until it
    // is pushed back this local owns it, and the handler frees it if a worker throws.
    svalue upper_result = *--Vesk_sp();
    onerror_entry release;
    set_onerror(&release, release_value, &upper_result);
    reduce_balanced(n - upper, worker);
    // The handler must go before the value returns to the stack, or an error in the last worker
    // would release it twice.
    unset_onerror(&release);
    *Vesk_sp()++ = upper_result;
    worker();
}

void n_ary(bit_op op, int args, void (*worker)(void)) {
    switch (args) {
    case 0: wrong_number_of_args_error(operator_of(op).name, 0, 1);
    // A single operand stays on the stack as the result, with no check of its type.
    case 1: return;
    case 2: worker(); return;
    }
    reduce_operands(op, args, worker);
}

constexpr const char *LSH = "`<<";
constexpr const char *RSH = "`>>";

// a << b when b is 0..63 and the result fits 64 bits, as the shift back
// tells.
bool shifted_left(INT64 a, INT64 b, INT64 *r) {
    if (b < 0 || b > 63) return false;
    *r = INT64(uint64_t(a) << b);
    // Shifting back restores a only if no significant bit or sign was lost: 1 << 62 fits, 1 << 63
    // comes back as -1 and is refused, and -1 << 63 fits. On refusal r may already be overwritten.
    return (*r >> b) == a;
}

// The shifts' error when no method handled the operands.
[[noreturn]] void bad_shift(const char *name) {
    // Blames the left operand unless it is an int, in which case the right one must be at fault.
    if (Vesk_sp()[-2].type != T_INT) bad_operand(name, 2, 1, "int|object");
    bad_operand(name, 2, 2, "int(0..)|object");
}
} // namespace

extern "C" {

void o_and(void) { bit_operator(bit_op::AND); }
void o_or(void) { bit_operator(bit_op::OR); }
void o_xor(void) { bit_operator(bit_op::XOR); }
// The two-operand workers above double as the reduction step for longer argument lists.
void f_and(int args) { n_ary(bit_op::AND, args, o_and); }
void f_or(int args) { n_ary(bit_op::OR, args, o_or); }
void f_xor(int args) { n_ary(bit_op::XOR, args, o_xor); }

void o_compl(void) {
    svalue *s = Vesk_sp() - 1;
    INT64 a;
    if (untraced_small_integer(s, &a)) return put_small_integer_result(1, ~a);
    switch (s->type) {
    case T_INT: s->u.integer = ~s->u.integer; return;
    // Extends the integer rule ~x == -1 - x to floats, so 2.0 becomes -3.0 just as 2 becomes -3.
    case T_FLOAT: s->u.float_number = FLOAT_TYPE(-1.0 - double(s->u.float_number)); return;
    case T_OBJECT: call_forward_method("`~", LFUN_COMPL, 1); return;
    case T_FUNCTION:
    case T_PROGRAM:
        if (!program_to_type(s)) operator_error("`~", "Bad argument.\n", 1);
        [[fallthrough]];
    case T_TYPE: {
        // The new type has its own reference before replace_top releases the operand it may be
        // part of.
        vesk_type *t = negated_type(s->u.type);
        replace_top(1, {T_TYPE, 0, {.type = t}});
        return;
    }
    case T_STRING: {
        vesk_string *str = s->u.string;
        if (str->size_shift)
            bad_arg_error("`~", s, 1, 1, "string(0)", s, "Expected 8-bit string.\n");
        vesk_string *r = begin_shared_string(str->len);
        // Each byte is inverted on its own, so 0x0F becomes 0xF0.
        for (ptrdiff_t i = 0; i < str->len; i++) r->str[i] = char(~str->str[i]);
        replace_top(1, {T_STRING, 0, {.string = end_shared_string(r)}});
        return;
    }
    }
    operator_error("`~", "Bad argument.\n", 1);
}

void f_compl(int args) {
    if (args != 1) wrong_number_of_args_error("`~", args, 1);
    o_compl();
}

void o_lsh(void) {
    svalue *s = Vesk_sp() - 2;
    // Comes before everything else, so the code below may take an int count as zero or more, and a
    // left object's method is not called with a negative int.
    if (s[1].type == T_INT && s[1].u.integer < 0) bad_operand(LSH, 2, 2, "int(0..)|object");
    INT64 a, b, r;
    if (s[0].type == T_INT && s[1].type == T_INT) {
        a = s[0].u.integer;
        b = s[1].u.integer;
        // On 64 bits a shift below 32 loses nothing, so shifting back tells
        // whether the result fits.
        if (b < 32 && fits_int(a << b)) {
            replace_top(2, {T_INT, 0, {.integer = INT_TYPE(a << b)}});
            return;
        }
        // Past 32 bits the big integers' methods shift, which a trace shows.
        if (!Vesk_interpreter_pointer->trace_level && shifted_left(a, b, &r)) {
            // Both slots hold plain ints, which own no reference, so moving the stack pointer is
            // enough to drop them.
            Vesk_sp() = s;
            push_int64(r);
            return;
        }
        // With the count as a big integer object, its reverse method can take the shift. This is
        // the way for 1 << 100, whose count shifted_left refuses.
        convert_svalue_to_bignum(&s[1]);
    } else if (untraced_small_integer_operands(s, &a, &b) && shifted_left(a, b, &r)) {
        put_small_integer_result(2, r);
        return;
    }
    if (try_operator_lfuns(LFUN_LSH, LFUN_RLSH)) return;
    bad_shift(LSH);
}

void o_rsh(void) {
    svalue *s = Vesk_sp() - 2;
    if (s[0].type == T_INT && s[1].type == T_INT) {
        INT_TYPE a = s[0].u.integer, b = s[1].u.integer;
        if (b < 0) bad_operand(RSH, 2, 2, "int(0..)|object");
        // From 32 up only the sign is left, and C++ does not define shifts by the full width or
        // more. So 5 >> 40 gives 0 and -5 >> 40 gives -1, while -5 >> 1 gives -3, rounding down.
        INT_TYPE r = b >= 32 ? (a < 0 ? -1 : 0) : INT_TYPE(a >> b);
        replace_top(2, {T_INT, 0, {.integer = r}});
        return;
    }
    INT64 a, b;
    if (untraced_small_integer_operands(s, &a, &b) && b >= 0) {
        // The same rule in 64 bits, with the limit at 63. A negative count does not get here but
        // goes on to the methods.
        put_small_integer_result(2, b > 63 ? (a < 0 ? -1 : 0) : a >> b);
        return;
    }
    if (try_operator_lfuns(LFUN_RSH, LFUN_RRSH)) return;
    bad_shift(RSH);
}

void f_lsh(int args) {
    if (args != 2) wrong_number_of_args_error(LSH, args, 2);
    o_lsh();
}

void f_rsh(int args) {
    if (args != 2) wrong_number_of_args_error(RSH, args, 2);
    o_rsh();
}
}
