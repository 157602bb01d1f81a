/*
 * Gives the nodes of a syntax tree their types, operands before the nodes that use them.
 * check_node_types walks the tree and calls type_one on a node once its operands are done;
 * type_one gets the type from type_by_kind, which picks a rule by node kind. A rule returns a
 * reference that the node then owns, and reports errors at the position type_one has set.
 * OPT_TYPE_NOT_FIXED carries changes upwards: a node whose type changed marks its parent, which is
 * then typed again.
 */
#include "compiler/type_check.h"

#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/parser_services.h"
#include "compiler/type_check_internal.h"
#include "program/program.h"
#include "runtime/interpret.h"
#include "types/index_types.h"
#include "types/soft_cast.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/type_match.h"
#include "types/type_parser.h"
#include "types/type_reporter.h"
#include "types/type_union.h"
#include "types/value_types.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

// The result is borrowed from the node or is the shared mixed type; a rule that returns it takes
// its own reference with new_type_ref.
vesk_type *type_of_node(const node_s *n) { return n && n->type ? n->type : mixed_type_string; }

// A missing node counts as void, but a node without a type does not: type_of_node reads that one
// as mixed.
bool node_is_void(const node_s *n) { return !n || n->type == void_type_string; }

bool strict_types_on() { return compiler_type_reporter().strict_types; }

vesk_type *new_type_ref(vesk_type *t) {
    add_type_ref(t);
    return t;
}

namespace {

// Puts a type on the interpreter stack for a %O in a report. The count passed to yytype_report
// just before the format must match the number of values pushed.
void push_type_value(vesk_type *t) {
    svalue v = {T_TYPE, 0, {.type = new_type_ref(t)}};
    move_svalue_to_stack(&v);
}

bool needs_check(const node_s *n) { return !n->type || (n->node_info & OPT_TYPE_NOT_FIXED); }

// Builds the type on the type stack: the element type goes on first, then T_ARRAY wraps it. The
// caller owns the result and must drop it.
vesk_type *array_of(vesk_type *t) {
    push_type_mark();
    push_existing_type(t);
    push_type(T_ARRAY);
    return pop_unfinished_type();
}

// Returns a new reference in both cases; equal pointers skip the building of a union.
vesk_type *union_of(vesk_type *a, vesk_type *b) {
    return a == b ? new_type_ref(a) : or_types(a, b, UNION_ABSORBS_ZERO);
}

// A type parsed once and kept for the life of the process.
vesk_type *parsed(vesk_type **cache, const char *text) {
    if (!*cache) *cache = parse_type(text);
    return *cache;
}

vesk_type *array_of_zero() {
    static vesk_type *t;
    return parsed(&t, "array(zero)");
}

// The cache keeps the reference, so the result is borrowed and type_by_kind adds one for the node.
// F_MAGIC_TYPES is handled by the default case.
vesk_type *magic_type(int kind) {
    static vesk_type *index, *set_index, *indices, *values, *types;
    switch (kind) {
        case F_MAGIC_INDEX: return parsed(&index, "function(string, void|object|int, void|int : mixed)");
        case F_MAGIC_SET_INDEX:
            return parsed(&set_index, "function(string, mixed, void|object|int, void|int : zero)");
        case F_MAGIC_INDICES: return parsed(&indices, "function(void|object|int, void|int : array(string))");
        case F_MAGIC_VALUES: return parsed(&values, "function(void|object|int, void|int : array(mixed))");
        default: return parsed(&types, "function(void|object|int, void|int : array(type(mixed)))");
    }
}

// A condition that is void, or that no value can be.
bool condition_is_bad(const node_s *c, const char *void_message, const char *bad_message) {
    if (node_is_void(c)) {
        yyerror(void_message);
        return true;
    }
    if (!types_match(type_of_node(c), mixed_type_string)) {
        yyerror(bad_message);
        return true;
    }
    return false;
}

vesk_type *question_type(node_s *n) {
    condition_is_bad(CAR(n), "Conditional expression is void.", "Bad conditional expression.");
    node_s *alternatives = CDR(n);
    if (!alternatives || alternatives->kind != F_COLON) return new_type_ref(void_type_string);
    node_s *a = CAR(alternatives), *b = CDR(alternatives);
    // If either alternative is missing or void there is no value to rely on, so the whole
    // expression is void.
    if (!a || !b || node_is_void(a) || node_is_void(b)) return new_type_ref(void_type_string);
    return union_of(type_of_node(a), type_of_node(b));
}

vesk_type *and_or_type(node_s *n) {
    if (node_is_void(CAR(n))) {
        yyerror("Conditional uses void expression.");
        return new_type_ref(mixed_type_string);
    }
    if (!types_match(type_of_node(CAR(n)), mixed_type_string)) yyerror("Bad conditional expression.");
    if (node_is_void(CDR(n))) return new_type_ref(void_type_string);
    // For && the right operand's type alone is used; for || either operand may be the result, so
    // both types are joined.
    if (n->kind == F_LAND) return new_type_ref(type_of_node(CDR(n)));
    return union_of(type_of_node(CAR(n)), type_of_node(CDR(n)));
}

// The targets of an lvalue list, or the one target.
vesk_type *lvalue_array_type(node_s *n) {
    node_s *list = CAR(n);
    if (!list) return new_type_ref(mixed_type_string);
    vesk_type *u = nullptr;
    // Handles a chain of lists and a lone target alike: a node that is not a list is taken as the
    // target and ends the loop. Targets of type int and string give an array of int|string; with
    // no target at all the element type is zero.
    for (node_s *l = list; l; l = l->kind == F_LVALUE_LIST ? CDR(l) : nullptr) {
        node_s *target = l->kind == F_LVALUE_LIST ? CAR(l) : l;
        if (!target) continue;
        vesk_type *next = u ? union_of(u, type_of_node(target)) : new_type_ref(type_of_node(target));
        // union_of returned a new reference, so the one to the previous partial union is dropped.
        if (u) drop_type_ref(u);
        u = next;
    }
    vesk_type *a = array_of(u ? u : zero_type_string);
    if (u) drop_type_ref(u);
    return a;
}

vesk_type *splice_type(node_s *n) {
    if (!CAR(n)) return new_type_ref(mixed_type_string);
    vesk_type *t = type_of_node(CAR(n));
    // The test runs from array(zero) to the operand's type, asking whether the operand could be an
    // array at all: mixed passes, int does not.
    if (!type_is_subtype(array_of_zero(), t))
        yytype_report(REPORT_ERROR, nullptr, 0, array_of_zero(), nullptr, 0, t, 0, "Bad argument to splice operator.");
    type_reporter r = compiler_type_reporter();
    // A splice has the type of one element, found by indexing with an int, so array(string) gives
    // string.
    return index_type(&r, t, int_type_string);
}

vesk_type *append_type(node_s *n) {
    if (node_is_void(CAR(n))) {
        yyerror("Assigning a void expression.");
        return new_type_ref(void_type_string);
    }
    // Appending to a mapping keeps the left operand's type; for an array that type is combined
    // with an array of the appended value's type.
    if (n->kind == F_APPEND_MAPPING || !CDR(n)) return new_type_ref(type_of_node(CAR(n)));
    vesk_type *elements = array_of(type_of_node(CDR(n)));
    vesk_type *t = and_types(type_of_node(CAR(n)), elements);
    drop_type_ref(elements);
    return t;
}

// Inside a catch expression, as the parser or the tree above n says.
bool in_catch(const node_s *n) {
    if (Vesk_compiler->catch_depth) return true;
    for (const node_s *p = n->parent; p; p = p->parent)
        if (p->kind == F_CATCH) return true;
    return false;
}

vesk_type *index_node_type(node_s *n) {
    if (node_is_void(CAR(n))) {
        yyerror("Indexing a void expression.");
        return new_type_ref(zero_type_string);
    }
    if (!CDR(n)) return new_type_ref(mixed_type_string);
    vesk_type *t = type_of_node(CAR(n)), *i = type_of_node(CDR(n));
    int possible = index_is_possible(t, i);
    // A result of 0 is reported as an error, a negative one as a warning and a positive one not at
    // all. Inside a catch nothing is reported, yet the type is still worked out below.
    if (possible <= 0 && !in_catch(n)) {
        int severity = possible == 0 ? REPORT_ERROR : REPORT_WARNING;
        yytype_report(severity, nullptr, 0, nullptr, nullptr, 0, t, 0, "Indexing on illegal type.");
        // The first report shows only the indexed type, so the index type follows in a report of
        // its own.
        push_type_value(i);
        yytype_report(severity, nullptr, 0, nullptr, nullptr, 0, nullptr, 1, "Index   : %O.");
    }
    type_reporter r = compiler_type_reporter();
    return index_type(&r, t, i);
}

vesk_type *each_marker_type(node_s *n) {
    if (node_is_void(CAR(n))) {
        yyerror("Indexing a void expression.");
        return new_type_ref(zero_type_string);
    }
    vesk_type *t = type_of_node(CAR(n));
    if (!in_catch(n) && !types_match(t, array_type_string))
        yytype_report(REPORT_ERROR, nullptr, 0, array_type_string, nullptr, 0, t, 0, "[*] on non-array.");
    type_reporter r = compiler_type_reporter();
    // The marker stands for a single element of the array, so its type is the element type and not
    // the array's.
    return index_type(&r, t, int_type_string);
}

// The target type is a constant in the right operand. Without one the node keeps the type it had
// before, and only a node that had none is an error. The old type gets a new reference because
// type_one drops its own afterwards.
vesk_type *cast_type(node_s *n, vesk_type *old) {
    node_s *t = CDR(n);
    if (t && t->kind == F_CONSTANT && t->u.sval.type == T_TYPE) return new_type_ref(t->u.sval.u.type);
    if (old) return new_type_ref(old);
    yyerror("Cast to invalid type.");
    return new_type_ref(mixed_type_string);
}

vesk_type *soft_cast_node_type(node_s *n, vesk_type *old) {
    node_s *value = CAR(n), *t = CDR(n);
    if (value && value->type) {
        if (t && t->kind == F_CONSTANT && t->u.sval.type == T_TYPE) {
            vesk_type *target = t->u.sval.u.type;
            // The result may be narrower than the target and is already owned by the caller, so no
            // reference is added.
            if (vesk_type *result = soft_cast_type(target, value->type, 0)) return result;
            // Pushed in the order in which the two %O of the message print them: the value's type,
            // then the target.
            push_type_value(value->type);
            push_type_value(target);
            yytype_report(REPORT_ERROR, nullptr, 0, target, nullptr, 0, value->type, 2, "Soft cast of %O to %O isn't a valid cast.");
        } else {
            yytype_report(REPORT_ERROR, nullptr, 0, type_type_string, nullptr, 0, type_of_node(t), 0, "Soft cast with non-type.");
        }
    }
    if (old) return new_type_ref(old);
    yyerror("Cast to invalid type.");
    return new_type_ref(mixed_type_string);
}

// The type of the operand of a range bound, or null for an open bound.
vesk_type *bound_type(const node_s *bound) {
    if (!bound || bound->kind == F_RANGE_OPEN || !CAR(bound)) return nullptr;
    return type_of_node(CAR(bound));
}

vesk_type *range_node_type(node_s *n) {
    if (!CAR(n)) return new_type_ref(mixed_type_string);
    node_s *bounds = CDR(n);
    vesk_type *low = bounds ? bound_type(CAR(bounds)) : nullptr;
    vesk_type *high = bounds ? bound_type(CDR(bounds)) : nullptr;
    type_reporter r = compiler_type_reporter();
    return checked_range_type(&r, type_of_node(CAR(n)), low, high);
}

// A void operand leaves no value and drops out. Otherwise an argument list has the union of both
// types and a comma expression the type of its right side: int followed by string gives int|string
// in a list and string in a comma expression.
vesk_type *sequence_type(node_s *n) {
    node_s *a = CAR(n), *b = CDR(n);
    if (node_is_void(a)) return new_type_ref(b ? type_of_node(b) : void_type_string);
    if (node_is_void(b)) return new_type_ref(type_of_node(a));
    if (n->kind == F_ARG_LIST) return union_of(type_of_node(a), type_of_node(b));
    return new_type_ref(type_of_node(b));
}

vesk_type *loop_condition_type(node_s *condition, const char *void_message, const char *bad_message) {
    condition_is_bad(condition, void_message, bad_message);
    return new_type_ref(void_type_string);
}

// Returns a reference that the caller owns. The old type matters only to the two cast rules, which
// fall back on it; kinds without a rule are typed mixed.
vesk_type *type_by_kind(node_s *n, vesk_type *old) {
    switch (n->kind) {
        case F_QUESTION: return question_type(n);
        case F_UNDEFINED: return new_type_ref(zero_type_string);
        case F_CONSTANT: return type_of_svalue(&n->u.sval);
        case F_ARRAY_LVALUE: return lvalue_array_type(n);
        case F_INC: case F_DEC: case F_POST_INC: case F_POST_DEC:
            return new_type_ref(type_of_node(CAR(n)));
        case F_ASSIGN: case F_AND_EQ_LVALUE: return assignment_type(n);
        case F_POP_VALUE: case F_INC_LOOP: case F_DEC_LOOP: case F_INC_NEQ_LOOP: case F_DEC_NEQ_LOOP:
        case F_LOOP: case F_BREAK: case F_CONTINUE: case F_DEFAULT:
            return new_type_ref(void_type_string);
        case F_LAND: case F_LOR: return and_or_type(n);
        case F_SWITCH:
            return loop_condition_type(CAR(n), "switch(): Conditional expression is void.", "Bad switch expression.");
        case F_FOREACH: return foreach_type(n);
        case F_RETURN: return return_type(n);
        case F_PUSH_ARRAY: return splice_type(n);
        case F_APPEND_ARRAY: case F_APPEND_MAPPING: return append_type(n);
        case F_INDEX: case F_ARROW: return index_node_type(n);
        case F_MAGIC_INDEX: case F_MAGIC_SET_INDEX: case F_MAGIC_INDICES: case F_MAGIC_VALUES:
        case F_MAGIC_TYPES:
            return new_type_ref(magic_type(n->kind));
        case F_CAST: return cast_type(n, old);
        case F_SOFT_CAST: return soft_cast_node_type(n, old);
        case F_RANGE: return range_node_type(n);
        case F_SSCANF: return sscanf_type(n);
        case F_APPLY: case F_AUTO_MAP: return apply_type(n);
        case F_ARG_LIST:
            // Marks the parent even if the union comes out unchanged: replacing one int argument
            // by another leaves the list's type as it was, but the call must still check its
            // arguments again.
            if (n->parent) n->parent->node_info |= OPT_TYPE_NOT_FIXED;
            return sequence_type(n);
        case F_COMMA_EXPR: return sequence_type(n);
        case F_CASE: return case_type(n);
        case F_CASE_RANGE: return ranged_case_type(n);
        case F_DO:
            return loop_condition_type(CDR(n), "do - while(): Conditional expression is void.",
                                       "Bad conditional expression do - while().");
        case F_FOR:
            return loop_condition_type(CAR(n), "for(): Conditional expression is void.",
                                       "Bad conditional expression for().");
        case F_AUTO_MAP_MARKER: return each_marker_type(n);
    }
    return new_type_ref(mixed_type_string);
}

// Types one node whose operands are done.
void type_one(node_s *n) {
    if (n->current_file) move_node_position(current_node_position(), n->line_number, n->current_file);
    // Cleared only now because typing the operands may have set it on n. If it stayed set,
    // needs_check would choose this node again without end.
    n->node_info &= uint16_t(~OPT_TYPE_NOT_FIXED);
    vesk_type *old = n->type;
    n->type = nullptr;
    // A node typed before is typed again because an operand was rewritten:
    // what its first check reported is not repeated.
    if (old) Vesk_compiler->muted_reports++;
    n->type = type_by_kind(n, old);
    if (old) Vesk_compiler->muted_reports--;
    // Types are compared by pointer while old is still referenced, so a new type cannot have taken
    // its address. Dropping old must therefore stay last.
    if (n->type != old && n->parent) n->parent->node_info |= OPT_TYPE_NOT_FIXED;
    if (old) drop_type_ref(old);
}

// The operand of n to type before n, or null.
node_s *unchecked_operand(const node_s *n) {
    if (car_holds_node(n) && needs_check(CAR(n))) return CAR(n);
    if (cdr_holds_node(n) && needs_check(CDR(n))) return CDR(n);
    return nullptr;
}
} // namespace

extern "C" {

void check_node_types(node_s *root) {
    // Types are worked out in pass 2 only; a tree whose root is typed and unmarked is skipped
    // whole.
    if (!root || !needs_check(root) || Vesk_compiler->compiler_pass != 2) return;
    // Bottom-up without recursion: parent links lead back up; the root's
    // own link is kept for the mark of a changed type.
    saved_node_position saved = save_node_position();
    node_s *n = root;
    for (;;) {
        if (node_s *operand = unchecked_operand(n)) {
            // Set on every descent, so the climb returns to the node the walk came from even if
            // the operand is shared with another parent.
            operand->parent = n;
            n = operand;
            continue;
        }
        type_one(n);
        // Tested before climbing, since the root's parent link leads out of the tree being
        // checked. For a list of two constants the order is left, right, list, stop.
        if (n == root) break;
        n = n->parent;
    }
    // type_one moved the position to the nodes it typed, so the saved one is put back for the rest
    // of the compilation.
    restore_node_position(saved);
}
}
