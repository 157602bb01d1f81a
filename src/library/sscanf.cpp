/*
 * Picks one of nine instances of the scanning engine from the character widths of input and
 * format, runs it, and turns the values it leaves on the value stack into an array or into
 * assignments to lvalues. Each entry point notes the stack depth before the scan and subtracts it
 * afterwards to learn how many values came. The conversion count cannot serve for that, because an
 * ignored conversion is counted but leaves no value.
 */
#include "library/sscanf.h"

#include "base/fatal.h"
#include "library/sscanf_engine.h"
#include "library/sscanf_set.h"
#include "library/sscanf_types.h"
#include "program/module_support.h"
#include "runtime/array_stack.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "runtime/lvalue.h"
#include "values/array.h"
#include "strings/stralloc.h"

namespace {

// Native stack a scan needs besides what nested iterations check for.
constexpr ptrdiff_t SSCANF_C_STACK = 4096;

using variant = int (*)(const void *, ptrdiff_t, const void *, ptrdiff_t, ptrdiff_t *, int *, int);

// Untyped pointers give all nine instances the same signature, so that one table can hold them.
template <class I, class F>
int run_variant(const void *in, ptrdiff_t in_len, const void *fmt, ptrdiff_t fmt_len, ptrdiff_t *position,
                int *completed, int flags) {
    return scan_with_format(static_cast<const I *>(in), in_len, static_cast<const F *>(fmt), fmt_len, position,
                            completed, flags);
}

// Indexed by input shift * 3 + format shift.
const variant variants[9] = {
    run_variant<p_wchar0, p_wchar0>, run_variant<p_wchar0, p_wchar1>, run_variant<p_wchar0, p_wchar2>,
    run_variant<p_wchar1, p_wchar0>, run_variant<p_wchar1, p_wchar1>, run_variant<p_wchar1, p_wchar2>,
    run_variant<p_wchar2, p_wchar0>, run_variant<p_wchar2, p_wchar1>, run_variant<p_wchar2, p_wchar2>,
};

void array_sscanf(int args, int flags) {
    check_all_args("array_sscanf", args, BIT_STRING, BIT_STRING, 0u);
    svalue *base = Vesk_sp() - args;
    ptrdiff_t depth = vesk_stack_depth();
    low_sscanf_dispatch(base[0].u.string, base[1].u.string, flags);
    // The values lie on top of the arguments, so they are gathered first and the arguments popped
    // after that.
    array *a = aggregate_array(INT_TYPE(vesk_stack_depth() - depth));
    pop_n_elems(args);
    push_array(a);
}

} // namespace

extern "C" {
int low_sscanf_charspan(const void *input, int input_shift, ptrdiff_t input_length, const void *format,
                        int format_shift, ptrdiff_t format_length, ptrdiff_t *position, int flags) {
    check_c_stack(SSCANF_C_STACK);
    // Input shift 1 with format shift 2 gives 5, the p_wchar1, p_wchar2 entry. The index is used
    // after both shifts have passed the range check.
    unsigned index = unsigned(input_shift) * 3u + unsigned(format_shift);
    if (input_shift < 0 || input_shift > 2 || format_shift < 0 || format_shift > 2) Vesk_error("impossible");
    int completed;
    return variants[index](input, input_length, format, format_length, position, &completed, flags);
}

int low_sscanf_dispatch(vesk_string *input, vesk_string *format, int flags) {
    ptrdiff_t position;
    return low_sscanf_charspan(input->str, input->size_shift, input->len, format->str, format->size_shift,
                               format->len, &position, flags);
}

void sscanf_construct(int args, int flags) {
    svalue *base = Vesk_sp() - args;
    if (args < 1 || base[0].type != T_STRING)
        bad_arg_error("sscanf", base, args, 1, "string", args < 1 ? nullptr : base,
                      "Bad argument %d to %s(). Expected %s.\n", 1, "sscanf", "string");
    if (args < 2 || base[1].type != T_STRING)
        bad_arg_error("sscanf", base, args, 2, "string", args < 2 ? nullptr : base + 1,
                      "Bad argument %d to %s(). Expected %s.\n", 2, "sscanf", "string");
    ptrdiff_t depth = vesk_stack_depth();
    int count = low_sscanf_dispatch(base[0].u.string, base[1].u.string, flags);
    // For "%*d%d" on "5 6" the count is 2 but values is 1.
    ptrdiff_t values = vesk_stack_depth() - depth;
    // Six entries are two strings and two lvalues, the latter at base + 2 and base + 4.
    ptrdiff_t lvalues = (args - 2) / 2;
    if (values > lvalues) Vesk_error("Too few arguments for sscanf format.\n");
    svalue *value = Vesk_sp() - values;
    for (ptrdiff_t i = 0; i < values; i++) assign_lvalue(base + 2 + 2 * i, value + i);
    pop_n_elems(args + values);
    push_int(count);
}

void f_sscanf(int args) { array_sscanf(args, 0); }

void f_sscanf_76(int args) { array_sscanf(args, SSCANF_COMPAT_SETS); }
}
