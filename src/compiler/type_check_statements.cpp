// Types of assignments, returns, foreach loops and case labels.
#include "compiler/compiler_messages.h"
#include "compiler/local_scopes.h"
#include "compiler/parser_scopes.h"
#include "compiler/parser_services.h"
#include "compiler/tree_queries.h"
#include "compiler/tree_types.h"
#include "compiler/type_check_internal.h"
#include "program/program.h"
#include "runtime/options.h"
#include "types/call_check.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/type_match.h"
#include "types/type_parser.h"
#include "types/type_printing.h"
#include "types/type_reporter.h"
#include "types/type_union.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace {

// Parses the text on first use and keeps the result in the cache. The cache holds the reference,
// so callers borrow the type and must not drop it.
vesk_type *parsed(vesk_type **cache, const char *text) {
    if (!*cache) *cache = parse_type(text);
    return *cache;
}

vesk_type *array_of(vesk_type *t) {
    push_type_mark();
    push_existing_type(t);
    push_type(T_ARRAY);
    return pop_unfinished_type();
}

// Asks whether the types overlap, not whether t is an array type: mixed passes, and so does
// array(int)|string.
bool may_be_array(vesk_type *t) { return types_match(t, array_type_string); }

// Element assignments into arrays are checked when the code runs.
bool is_array_element(const node_s *target) {
    if (target->kind != F_INDEX && target->kind != F_ARROW) return false;
    // Before 7.7 compatibility, an element that may itself hold an array counts as well, whatever
    // its container is.
    if (compat_below(Vesk_compiler, 7, 7) && may_be_array(type_of_node(target))) return true;
    return CAR(target) && may_be_array(type_of_node(CAR(target)));
}

// The slot of n's value replaced by a soft cast to t, checked at run time.
void insert_soft_cast(node_s *n, vesk_type *t) {
    node_s *v = CAR(n);
    node_s *cast = make_soft_cast_node(t, make_cast_node(mixed_type_string, v));
    // The slot is written directly, so the parent link has to be set by hand. From here on CAR(n)
    // is the cast, and a pointer to the old value taken earlier no longer names the operand of n.
    cast->parent = n;
    n->u.node.car = cast;
}

// Builds the type of a function that takes the argument and returns mixed. The parts are pushed
// from the back: the result, then void for further arguments so that none are accepted, then the
// argument itself.
vesk_type *function_of(vesk_type *argument) {
    push_type_mark();
    push_existing_type(mixed_type_string);
    push_existing_type(void_type_string);
    push_type(T_MANY);
    push_existing_type(argument);
    push_type(T_FUNCTION);
    return pop_unfinished_type();
}

// Checks a foreach variable against the type its container gives it
// through the selector ("index" or "value").
void check_foreach_variable(node_s *variable, vesk_type *container, vesk_type *selector, const char *what) {
    if (!variable) return;
    vesk_type *call = function_of(container);
    type_reporter reporter = compiler_type_reporter();
    // The selector is a function type applied to the container as if it were called with it, and
    // its result is what the loop yields. For mapping(string:int) the index selector binds 0 to
    // string and returns it, and the value selector binds 1 to int. No result means the container
    // cannot supply this part.
    vesk_type *r = function_part_of_type(&reporter, call, selector, 0);
    drop_type_ref(call);
    if (!r) {
        yytype_report(REPORT_ERROR, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, "Bad iterator type for %s in foreach().", what);
        return;
    }
    vesk_type *v = type_of_node(variable);
    if (!type_is_subtype(r, v)) {
        // Types that share no value are an error. If they overlap but the variable is too narrow,
        // such as mixed going into int, the loop may still work, so it is a warning under strict
        // types and a notice otherwise.
        int severity = !types_match(r, v) ? REPORT_ERROR : strict_types_on() ? REPORT_WARNING : REPORT_NOTICE;
        yytype_report(severity, nullptr, 0, r, nullptr, 0, v, 0, "Type mismatch for %s in foreach().", what);
    }
    drop_type_ref(r);
}

void check_enumerable(const node_s *value) {
    // An open end of a case range has no node and needs no check.
    if (!value) return;
    vesk_type *t = type_of_node(value);
    // Overlap is enough here, so a label typed mixed gets no warning.
    if (!types_match(t, enumerable_type_string))
        yytype_report(REPORT_WARNING, nullptr, 0, enumerable_type_string, nullptr, 0, t, 0, "Case value is not an enumerable type.");
}

bool may_be_int(vesk_type *t) { return types_match(t, int_type_string); }
} // namespace

vesk_type *assignment_type(node_s *n) {
    node_s *value = CAR(n), *target = CDR(n);
    if (node_is_void(value)) {
        yyerror("Assigning a void expression.");
        return new_type_ref(void_type_string);
    }
    vesk_type *v = type_of_node(value);
    // With no target there is nothing to compare, and the node takes the type of the value.
    if (!target) return new_type_ref(v);
    vesk_type *t = type_of_node(target);
    if (!type_is_subtype(v, t)) {
        // Array elements skip both the error and the strict warning below, but they still get the
        // soft cast when run-time checks are on.
        bool element = is_array_element(target);
        if (!element && !types_match(t, v)) {
            yytype_report(REPORT_ERROR, nullptr, 0, t, nullptr, 0, v, 0, "Bad type in assignment.");
            return new_type_ref(v);
        }
        if (!element && strict_types_on()) {
            vesk_string *from = describe_type_string(v), *to = describe_type_string(t);
            yywarning("An expression of type %S cannot be assigned to a variable of type %S.", from, to);
            free_string(from);
            free_string(to);
        }
        // v is borrowed from the value node, and inserting the cast rearranges the tree around
        // that node. The extra reference keeps v valid until and_types has read it.
        add_type_ref(v);
        if (runtime_options & RUNTIME_CHECK_TYPES) insert_soft_cast(n, t);
        vesk_type *joined = and_types(v, t);
        drop_type_ref(v);
        return joined;
    }
    return and_types(v, t);
}

vesk_type *return_type(node_s *n) {
    node_s *value = CAR(n);
    if (value && !node_is_void(value)) {
        local_scope *scope = current_local_scope();
        vesk_type *expected = scope ? scope->current_return_type : nullptr;
        // Returning a constant false value from a void function is accepted, so "return 0;" there
        // is not reported. Outside a scope, or where no return type is known, nothing is checked.
        if (expected && !(expected == void_type_string && node_is_false(value)))
            check_soft_cast_needed("Wrong return type.", expected, value);
        return new_type_ref(void_type_string);
    }
    yywarning("Returning a void expression. Converted to zero.");
    node_s *zero = make_int_node(0);
    vesk_type *t = new_type_ref(type_of_node(zero));
    // A void expression is kept as the left side of a comma expression so that its effects still
    // happen, and the zero becomes the value returned. A bare return gets the zero alone.
    node_s *replacement = value ? make_node(F_COMMA_EXPR, value, zero) : zero;
    replacement->parent = n;
    n->u.node.car = replacement;
    return t;
}

vesk_type *foreach_type(node_s *n) {
    node_s *head = CAR(n);
    if (!head || head->kind != F_VAL_LVAL) {
        yyerror("foreach(): No expression to loop over.");
        return new_type_ref(void_type_string);
    }
    node_s *container = CAR(head), *variables = CDR(head);
    if (!container || type_is_subtype(type_of_node(container), void_type_string)) {
        yyerror("foreach(): Looping over a void expression.");
        return new_type_ref(void_type_string);
    }
    // A colon node means the form with separate index and value variables, which loops over
    // several kinds of container. Either variable may be missing. The other form below has one
    // variable and takes arrays.
    if (variables && variables->kind == F_COLON) {
        static vesk_type *loopable, *index_selector, *value_selector;
        parsed(&loopable, "array(mixed)|string|object|mapping(mixed:mixed)|multiset(mixed)");
        parsed(&index_selector, "function(array(mixed)|string:zero)|function(mapping(0=mixed:mixed):0)|"
                                "function(multiset(1=mixed):1)|function(object:zero)");
        parsed(&value_selector, "function(array(0=mixed):0)|function(string:zero)|function(mapping(mixed:1=mixed):1)|"
                                "function(multiset(mixed):int(1..1))|function(object:zero)");
        if (!check_soft_cast_needed("Bad argument 1 to foreach()", loopable, container))
            return new_type_ref(void_type_string);
        // Read again from its slot, because the check above may have wrapped the container in a
        // soft cast.
        container = CAR(head);
        check_foreach_variable(CAR(variables), type_of_node(container), index_selector, "index");
        check_foreach_variable(CDR(variables), type_of_node(container), value_selector, "value");
        return new_type_ref(void_type_string);
    }
    static vesk_type *array_of_zero;
    parsed(&array_of_zero, "array(zero)");
    vesk_type *e = type_of_node(container);
    // Tests whether the container can be an array at all by asking if array(zero) fits into its
    // type. It fits into array(int) and mixed, but not into string.
    if (!type_is_subtype(array_of_zero, e)) {
        yytype_report(REPORT_ERROR, nullptr, 0, array_of_zero, nullptr, 0, e, 0, "Bad argument 1 to foreach().");
        return new_type_ref(void_type_string);
    }
    // The container may be an array but may be something else too, as with array(int)|string.
    if (strict_types_on() && !type_is_subtype(e, array_type_string))
        yytype_report(REPORT_WARNING, nullptr, 0, e, nullptr, 0, array_type_string, 0, "Argument 1 to foreach() is not always an array.");
    vesk_type *v = type_of_node(variables);
    if (type_is_subtype(v, void_type_string)) {
        yyerror("Bad argument 2 to foreach().");
        return new_type_ref(void_type_string);
    }
    // The element type is checked by wrapping the variable's type instead of unwrapping the
    // container's: a string variable asks for array(string). A soft cast can then cover the whole
    // container once, before the loop.
    vesk_type *expected = array_of(v);
    check_soft_cast_needed("Bad argument 1 to foreach().", expected, container);
    drop_type_ref(expected);
    return new_type_ref(void_type_string);
}

vesk_type *case_type(node_s *n) {
    check_enumerable(CAR(n));
    return new_type_ref(void_type_string);
}

vesk_type *ranged_case_type(node_s *n) {
    node_s *low = CAR(n), *high = CDR(n);
    if (low && high) {
        vesk_type *a = type_of_node(low), *b = type_of_node(high);
        // Integer ranges that do not overlap, such as int(0..3) and int(5..9), share no value but
        // can still bound a case range, so they get past this test.
        if (!types_match(a, b) && !(may_be_int(a) && may_be_int(b))) {
            yytype_report(REPORT_ERROR, nullptr, 0, a, nullptr, 0, b, 0, "Type mismatch in case range.");
        } else if (strict_types_on() && a != b) {
            if (!type_is_subtype(b, a)) {
                if (!(a == zero_type_string && type_is_subtype(b, int_type_string)))
                    yytype_report(REPORT_ERROR, nullptr, 0, a, nullptr, 0, b, 0, "Type mismatch in case range.");
            } else if (!type_is_subtype(a, b) && !(b == zero_type_string && type_is_subtype(a, int_type_string))) {
                yytype_report(REPORT_WARNING, nullptr, 0, a, nullptr, 0, b, 0, "Type mismatch in case range.");
            }
        }
    }
    check_enumerable(high);
    check_enumerable(low);
    return new_type_ref(void_type_string);
}
