#include "library/sprintf_types.h"

#include "library/format_attribute.h"
#include "library/sprintf_check.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "types/literal_types.h"
#include "types/type_queries.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"

namespace {

// The lowest marker the type neither uses nor assigns, or 0 when all ten are taken.
int free_marker(const vesk_type *fun) {
    uint32_t taken = (fun->flags | fun->flags >> 12) & TYPE_FLAG_MARKERS;
    for (int m = 0; m < 10; m++)
        if (!(taken & (1u << m))) return '0' + m;
    return 0;
}

struct signature {
    vesk_type *fun;
    vesk_type *end; // the many node: further arguments (car) and return type (cdr)
    INT_TYPE fixed; // parameters before it

    explicit signature(vesk_type *f) : fun(f), end(f), fixed(0) {
        for (; end->kind == T_FUNCTION; end = signature_rest(end)) fixed++;
    }

    // Parameter i; i == fixed is the type of further arguments.
    vesk_type *parameter(INT_TYPE i) const {
        vesk_type *t = fun;
        for (; i > 0 && t->kind == T_FUNCTION; i--) t = signature_rest(t);
        return t->car.type;
    }

    void push_parameters(INT_TYPE from, INT_TYPE to) const {
        for (INT_TYPE i = from; i < to; i++) push_existing_type(parameter(i));
    }

    bool returns_sprintf_result() const {
        vesk_type *r = end->cdr.type;
        while (r->kind == T_NAME) r = r->cdr.type;
        return r->kind == T_ATTRIBUTE && c_compare_string(r->car.name, "sprintf_result", 14);
    }
};

// Turns the count parameters and then the return and further-argument types
// on the stack into one function type.
void build_function(INT_TYPE count) {
    push_type(T_MANY);
    for (; count > 0; count--) push_reverse_type(T_FUNCTION);
}

// The character type of the format's text: lowest..highest, with the marker
// when a range depends on an argument; zero (no character) when empty.
void push_result_string(INT_TYPE lowest, INT_TYPE highest, int marker) {
    if (highest < lowest) {
        if (marker) push_type(type_kind(marker));
        else push_existing_type(zero_type_string);
    } else {
        push_int_range_type(lowest, highest);
        if (marker) {
            push_type(type_kind(marker));
            push_type(T_OR);
        }
    }
    push_type(T_STRING);
}

// The function of the parameters before the rest parameter, accepting no
// further arguments, with the declared return type.
void push_plain_call(const signature &s, INT_TYPE rest) {
    s.push_parameters(0, rest);
    push_existing_type(s.end->cdr.type);
    push_existing_type(void_type_string);
    build_function(rest);
}

// What the check found in a format.
struct format_facts {
    int status = 0;
    INT_TYPE lowest = MAX_INT_TYPE;
    INT_TYPE highest = MIN_INT_TYPE;
    // The types of the values consumed, in order, as the parameters of a
    // function type; null when they cannot be used in order.
    vesk_type *values = nullptr;

    bool positional() const { return status >= 0 && (status & SPRINTF_CHECK_POSITIONAL); }
};

format_facts check_format(vesk_string *format, int marker, int severity) {
    format_facts f;
    push_type_mark();
    push_type_mark();
    f.status = check_sprintf_format(format->str, format->size_shift, format->len, 0, marker, &f.lowest,
                                    &f.highest, severity);
    if (f.status < 0 || f.positional()) {
        type_stack_pop_to_mark();
        type_stack_pop_to_mark();
        return f;
    }
    INT_TYPE count = pop_type_mark();
    push_existing_type(void_type_string);
    push_existing_type(void_type_string);
    build_function(count);
    f.values = pop_unfinished_type();
    return f;
}

struct refinement {
    const signature &s;
    const format_facts &facts;
    int severity;
    int marker; // tied to the result's characters
    INT_TYPE rest;
    int arrays;

    // The rest parameter inside its arrays: the union of the value types and zero.
    void push_replacement() const {
        push_existing_type(zero_type_string);
        if (facts.values) {
            signature values(facts.values);
            for (INT_TYPE i = 0; i < values.fixed; i++) {
                push_existing_type(values.parameter(i));
                push_type(T_OR);
            }
            for (int k = 0; k < arrays; k++) push_type(T_ARRAY);
        } else {
            for (int k = 0; k < arrays; k++) push_type(T_ARRAY);
            push_existing_type(zero_type_string);
            push_type(T_OR);
        }
        if (severity == 0) {
            push_existing_type(void_type_string);
            push_type(T_OR);
        }
    }

    // The rest parameter inside arrays is replaced and the others stay.
    void push_in_arrays() const {
        s.push_parameters(0, rest);
        if (rest < s.fixed) {
            push_replacement();
            s.push_parameters(rest + 1, s.fixed);
            push_existing_type(s.end->cdr.type);
            push_existing_type(s.end->car.type);
        } else {
            push_existing_type(s.end->cdr.type);
            push_replacement();
        }
        build_function(s.fixed);
    }

    // The values become the last parameters.
    void push_direct() const {
        if (!facts.values) {
            push_plain_call(s, rest);
            return;
        }
        signature values(facts.values);
        s.push_parameters(0, rest);
        values.push_parameters(0, values.fixed);
        if (s.returns_sprintf_result()) push_result_string(facts.lowest, facts.highest, marker);
        else push_existing_type(s.end->cdr.type);
        push_existing_type(void_type_string);
        build_function(rest + values.fixed);
        if (severity == 0) {
            push_plain_call(s, rest);
            push_type(T_OR);
        }
    }
};

vesk_type *refined_signature(vesk_type *fun, vesk_string *format, int severity) {
    signature s(fun);
    INT_TYPE rest = -1;
    int arrays = -1;
    for (INT_TYPE i = 0; i <= s.fixed && rest < 0; i++)
        if ((arrays = attribute_array_depth(s.parameter(i), "sprintf_args")) >= 0) rest = i;
    if (rest < 0) return nullptr;
    int marker = free_marker(fun);
    format_facts facts = check_format(format, marker, severity);
    if (facts.status < 0 && severity == 2) return nullptr;
    bool marked = facts.status >= 0 && (facts.status & SPRINTF_CHECK_MARKED);
    if (facts.positional() && marked) return nullptr;
    push_type_mark();
    if (facts.positional()) {
        push_result_string(facts.lowest, facts.highest, 0);
        push_existing_type(mixed_type_string);
        build_function(0);
    } else {
        refinement r{s, facts, severity, marked ? marker : 0, rest, arrays};
        if (arrays == 0) r.push_direct();
        else r.push_in_arrays();
    }
    if (facts.values) drop_type_ref(facts.values);
    return pop_unfinished_type();
}

} // namespace

void f___handle_sprintf_format(int args) {
    check_format_handler_arguments("__handle_sprintf_format", args);
    svalue *base = Vesk_sp() - 4;
    vesk_string *attribute = base[0].u.string;
    int severity;
    if (c_compare_string(attribute, "sprintf_format", 14)) severity = 0;
    else if (c_compare_string(attribute, "strict_sprintf_format", 21)) severity = 2;
    else
        Vesk_error("Bad argument 1 to __handle_sprintf_format(), expected \"sprintf_format\" or "
                   "\"strict_sprintf_format\", got \"%S\".\n",
                   attribute);
    vesk_type *result = refined_signature(base[3].u.type, base[1].u.string, severity);
    pop_n_elems(4);
    if (result) *Vesk_sp()++ = {T_TYPE, 0, {.type = result}};
    else push_undefined();
}
