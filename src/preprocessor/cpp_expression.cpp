/*
 * Evaluates #if conditions by recursive descent, computing on the interpreter's value stack.
 * Control runs from conditional through the logical operators and the binary levels down to unary
 * and primary, and brackets lead back to conditional. When computing, a parsing step leaves one
 * value on the stack; in parse-only mode it leaves none, and the two must not be mixed or the
 * stack goes out of step. Dotted names and the arguments of constant() and efun() go to
 * cpp_resolve_constant, which replaces the text on the stack by an integer. Thrown errors end in
 * the recovery point of calc_cpp_expression.
 */
#include "preprocessor/cpp_expression.h"

#include <initializer_list>

#include "preprocessor/cpp_diagnostics.h"
#include "preprocessor/cpp_scan.h"
#include "runtime/operators.h"
#include "program/builtin_constants.h"
#include "program/object.h"
#include "runtime/error.h"
#include "runtime/error_handlers.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "values/mapping.h"
#include "strings/escape_reader.h"
#include "strings/string_ops.h"
#include "values/svalue_compare.h"

namespace {
// Parse-only: the text is read and its syntax reported, nothing computed.
constexpr int PARSE_ONLY = 1;

// A cursor over one text. pos counts characters, not bytes, so it is shifted by t.p.shift wherever
// an address is needed.
struct evaluator {
    cpp_state *state;
    cpp_text t;
    ptrdiff_t pos;

    INT_TYPE at(ptrdiff_t i = 0) const { return cpp_char(t, pos + i); }
    bool more() const { return pos < t.len; }
    bool looking_at(const char *s) const { return cpp_match_word(t, pos, s, false); }

    // White space, newlines included; newlines reach the output.
    void white() {
        while (more()) {
            INT_TYPE c = at();
            if (c == '\n') {
                cpp_put(state, '\n');
                pos++;
            } else if (c == '\\' && at(1) == '\n') {
                // A continued line is still a line of the source, so its newline is put out while
                // the backslash is dropped.
                cpp_put(state, '\n');
                pos += 2;
            } else if (cpp_is_blank(c)) {
                pos++;
            } else {
                return;
            }
        }
    }

    void conditional(int flags) {
        logical_or(flags);
        white();
        if (!more() || at() != '?') return;
        pos++;
        bool truth = false;
        if (!(flags & PARSE_ONLY)) {
            // The condition is popped before either branch runs, so the value of the chosen branch
            // takes its place. For "1 ? 2 : 3", truth is true, the 2 is computed and the 3 is only
            // parsed.
            truth = svalue_is_true(Vesk_sp() - 1);
            pop_stack();
        }
        conditional(flags | (truth ? 0 : PARSE_ONLY));
        white();
        if (more() && at() == ':')
            pos++;
        else
            cpp_error(state, "Colon expected.");
        // The last operand is computed only if the condition was false and the whole expression is
        // not parse-only. The recursion into conditional makes a chain of ?: group to the right.
        conditional(flags | (truth || (flags & PARSE_ONLY) ? PARSE_ONLY : 0));
    }

    void logical_or(int flags) {
        logical_and(flags);
        for (;;) {
            white();
            if (!looking_at("||")) return;
            pos += 2;
            // The stack is looked at only when computing, because parse-only mode has put nothing
            // there.
            bool left = !(flags & PARSE_ONLY) && svalue_is_true(Vesk_sp() - 1);
            if (left) {
                // The left value stays as the result and is not turned into 1: "5 || 7" gives 5,
                // and "0 || 7" drops the 0 and gives 7. The right side is still parsed, so its
                // syntax errors are reported.
                logical_and(flags | PARSE_ONLY);
            } else {
                if (!(flags & PARSE_ONLY)) pop_stack();
                logical_and(flags);
            }
        }
    }

    void logical_and(int flags) {
        binary(flags, 4);
        for (;;) {
            white();
            if (!looking_at("&&")) return;
            pos += 2;
            // In parse-only mode the left side counts as true merely to reach the branch that
            // passes flags on unchanged. When computing, "0 && 7" keeps the 0 and "5 && 7" gives
            // 7.
            bool left = (flags & PARSE_ONLY) || svalue_is_true(Vesk_sp() - 1);
            if (!left) {
                binary(flags | PARSE_ONLY, 4);
            } else {
                if (!(flags & PARSE_ONLY)) pop_stack();
                binary(flags, 4);
            }
        }
    }

    // The operator of the level at pos, or null; moves past it.
    void (*operator_at(int level))(void) {
        // The second character decides where one operator begins another: a single '|' or '&' must
        // not take half of "||" or "&&", which belong to the callers above, and "<<" is left to
        // level 9. Higher levels bind tighter.
        INT_TYPE c = at(), d = at(1);
        switch (level) {
            case 4: if (c == '|' && d != '|') return pos++, o_or; break;
            case 5: if (c == '^') return pos++, o_xor; break;
            case 6: if (c == '&' && d != '&') return pos++, o_and; break;
            case 7:
                if (c == '=' && d == '=') return pos += 2, [] { f_eq(2); };
                if (c == '!' && d == '=') return pos += 2, [] { f_ne(2); };
                break;
            case 8:
                if (c == '<' && d == '=') return pos += 2, [] { f_le(2); };
                if (c == '>' && d == '=') return pos += 2, [] { f_ge(2); };
                if (c == '<' && d != '<') return pos++, [] { f_lt(2); };
                if (c == '>' && d != '>') return pos++, [] { f_gt(2); };
                break;
            case 9:
                if (c == '<' && d == '<') return pos += 2, o_lsh;
                if (c == '>' && d == '>') return pos += 2, o_rsh;
                break;
            case 10:
                if (c == '+') return pos++, [] { f_add(2); };
                if (c == '-') return pos++, o_subtract;
                break;
            case 11:
                if (c == '*') return pos++, o_multiply;
                // A '/' that would open a comment is not taken as division.
                if (c == '/' && d != '/' && d != '*') return pos++, o_divide;
                if (c == '%') return pos++, o_mod;
                break;
        }
        return nullptr;
    }

    void binary(int flags, int level) {
        if (level > 11) return unary(flags);
        // Operands come from the next tighter level. In "1 + 2 * 3", level 10 gets 1, sees '+',
        // and the call for level 11 computes 6 before the addition gives 7.
        binary(flags, level + 1);
        for (;;) {
            white();
            if (!more()) return;
            void (*op)(void) = operator_at(level);
            if (!op) return;
            // Reading the right operand one level tighter makes equal operators group to the left:
            // "10 - 3 - 2" gives 7 and then 5.
            binary(flags, level + 1);
            if (!(flags & PARSE_ONLY)) op();
        }
    }

    void unary(int flags) {
        white();
        INT_TYPE c = at();
        if (more() && (c == '!' || c == '-' || c == '~')) {
            pos++;
            // Recursing allows stacked signs such as "!!x". Indexing happens inside the inner
            // call, so a sign applies to the indexed element and not to the value before '['.
            unary(flags);
            if (!(flags & PARSE_ONLY)) (c == '!' ? o_not : c == '-' ? o_negate : o_compl)();
            return;
        }
        primary(flags);
        for (;;) {
            white();
            if (!more() || at() != '[') return;
            pos++;
            conditional(flags);
            white();
            if (more() && at() == ']')
                pos++;
            else
                cpp_error(state, "Missing ']'.");
            // The container lies below the index on the stack, and f_index replaces both with the
            // element, ready for a further '['.
            if (!(flags & PARSE_ONLY)) f_index(2);
        }
    }

    // Used where no real value can be had, so that the stack still gains its one value when
    // computing.
    void push_zero(int flags) {
        if (!(flags & PARSE_ONLY)) push_int(0);
    }

    void number(int flags) {
        CHARSPAN start{static_cast<char *>(t.p.ptr) + (pos << t.p.shift), t.p.shift};
        // Hexadecimal is read as an integer only and is not offered to the float reader.
        if (at() == '0' && (at(1) == 'x' || at(1) == 'X')) {
            CHARSPAN end;
            INT_TYPE v = STRTOL_CHARSPAN(start, &end, 16);
            pos += (static_cast<char *>(end.ptr) - static_cast<char *>(start.ptr)) >> t.p.shift;
            if (!(flags & PARSE_ONLY)) push_int(v);
            return;
        }
        CHARSPAN int_end, float_end;
        INT_TYPE i = STRTOL_CHARSPAN(start, &int_end, 0);
        double f = STRTOD_CHARSPAN(start, &float_end);
        // Both readers start at the same place and the one that gets further wins. For "1.5" the
        // integer reader stops after the 1, so the float is taken; for "12" both stop together and
        // the integer is taken.
        if (int_end.ptr < float_end.ptr) {
            pos += (static_cast<char *>(float_end.ptr) - static_cast<char *>(start.ptr)) >> t.p.shift;
            if (!(flags & PARSE_ONLY)) push_float(FLOAT_TYPE(f));
        } else {
            // The pointers differ by bytes; the shift turns that into characters.
            pos += (static_cast<char *>(int_end.ptr) - static_cast<char *>(start.ptr)) >> t.p.shift;
            if (!(flags & PARSE_ONLY)) push_int(i);
        }
    }

    void character(int flags) {
        pos++;
        INT_TYPE value = at();
        if (value == '\\') {
            p_wchar2 v = 0;
            ptrdiff_t length = 0;
            // The escape is read from just after the backslash, so on success pos moves by one for
            // the backslash and by the length of the escape.
            const char *after = static_cast<char *>(t.p.ptr) + ((pos + 1) << t.p.shift);
            if (pos + 1 < t.len && parse_escape_by_width(after, t.p.shift, &v, &length) == ESCAPE_OK) {
                value = v;
                pos += 1 + length;
            } else {
                // Steps over the backslash alone, and value stays the backslash; the check for the
                // end quote follows.
                pos++;
            }
        } else if (more()) {
            pos++;
        }
        if (more() && at() == '\'')
            pos++;
        else
            cpp_error(state, "Missing end quote in character constant.");
        if (!(flags & PARSE_ONLY)) push_int(value);
    }

    // The arguments of constant() or efun() from just after '('.
    void meta_function(int flags, const char *name, INT_TYPE start_line) {
        int args = 0;
        ptrdiff_t arg_start = pos;
        bool nonempty = false;
        vesk_string *first = nullptr;
        int depth = 0;
        for (;;) {
            if (!more()) {
                INT_TYPE line = state->current_line;
                // The message should name the line where the call began, so current_line is
                // changed for the report and then put back.
                state->current_line = start_line;
                my_cpp_error(state, "Missing ) in the meta function %s().", name);
                state->current_line = line;
                break;
            }
            INT_TYPE c = at();
            // Only commas and brackets outside nested parentheses separate or end arguments.
            if ((c == ',' || c == ')') && depth == 0) {
                ptrdiff_t from = arg_start, to = pos;
                while (from < to && cpp_is_blank(cpp_char(t, from))) from++;
                while (to > from && cpp_is_blank(cpp_char(t, to - 1))) to--;
                // Keeps "constant()" at no arguments, while in "constant(,)" the comma makes the
                // empty texts count and gives two.
                if (to > from || c == ',') nonempty = true;
                if (nonempty) {
                    if (args == 0) {
                        CHARSPAN p{static_cast<char *>(t.p.ptr) + (from << t.p.shift), t.p.shift};
                        // Only the first argument's text is kept, as more than one is an error;
                        // the others are just counted.
                        first = make_shared_binary_charspan(p, to - from);
                    }
                    args++;
                }
                pos++;
                if (c == ')') break;
                arg_start = pos;
                continue;
            }
            if (c == '(') depth++;
            if (c == ')') depth--;
            if (c == '"' || c == '\'') {
                pos++;
                // Literals are skipped whole, so a comma or bracket inside quotes does not count.
                // Whatever the skipping puts out lands in this buffer and is thrown away.
                cpp_buffer sink;
                cpp_begin_buffer(state, &sink);
                pos = c == '"' ? cpp_skip_string(state, t, pos) : cpp_skip_char(state, t, pos);
                free_string(cpp_end_buffer(state, &sink));
                continue;
            }
            pos++;
        }
        if (args != 1) {
            if (first) free_string(first);
            if (more() || args) my_cpp_error(state, "Bad number of arguments to %s().", name);
            push_zero(flags);
            return;
        }
        // Nothing is looked up in parse-only mode, so "0 && constant(x)" calls no resolver.
        if (flags & PARSE_ONLY) {
            free_string(first);
            return;
        }
        push_string(first);
        cpp_resolve_constant(state, 0);
    }

    void name(int flags) {
        ptrdiff_t start = pos;
        bool dotted = false;
        if (at() != '.') {
            vesk_string *id = cpp_get_identifier(state, t, &pos);
            // Steps over one character when no identifier can be read, so that parsing moves on.
            if (!id) pos++;
            else free_string(id);
        }
        while (more() && at() == '.') {
            dotted = true;
            pos++;
            vesk_string *id = cpp_get_identifier(state, t, &pos);
            if (!id) {
                cpp_error(state, "Syntax error in #if missing identifier after '.'.");
                return push_zero(flags);
            }
            free_string(id);
        }
        // A plain identifier counts as 0, as in C's #if. Only a dotted name such as "a.b" or ".a"
        // is resolved, and only when computing.
        if (!dotted || (flags & PARSE_ONLY)) return push_zero(flags);
        CHARSPAN p{static_cast<char *>(t.p.ptr) + (start << t.p.shift), t.p.shift};
        push_string(make_shared_binary_charspan(p, pos - start));
        cpp_resolve_constant(state, 1);
    }

    void primary(int flags) {
        white();
        INT_TYPE c = at();
        if (!more()) {
            cpp_error(state, "Syntax error in #if bad character \\0 (0).");
            return push_zero(flags);
        }
        if (c == '"') {
            pos++;
            cpp_buffer sink; // the literal's continuation newlines
            cpp_begin_buffer(state, &sink);
            vesk_string *s = cpp_read_string_literal(state, t, &pos, false);
            free_string(cpp_end_buffer(state, &sink));
            if (flags & PARSE_ONLY)
                free_string(s);
            else
                push_string(s);
            return;
        }
        if (c == '\'') return character(flags);
        if (c == '(') {
            pos++;
            conditional(flags);
            white();
            if (more() && at() == ')')
                pos++;
            else
                cpp_error(state, "Missing ')'");
            return;
        }
        if (c >= '0' && c <= '9') return number(flags);
        // These two words are special only before '('. Otherwise pos goes back and the word is
        // read below as a plain name.
        bool efun = cpp_match_word(t, pos, "efun", true), constant = cpp_match_word(t, pos, "constant", true);
        if (efun || constant) {
            ptrdiff_t save = pos;
            pos += efun ? 4 : 8;
            white();
            if (more() && at() == '(') {
                // The warning starts above compatibility 7.9: 7.8 and 7.9 stay quiet, 8.0 warns.
                if (efun && (state->compat_major > 7 || (state->compat_major == 7 && state->compat_minor > 9)))
                    cpp_warning(state, "Directive efun() deprecated.");
                INT_TYPE line = state->current_line;
                pos++;
                return meta_function(flags, efun ? "efun" : "constant", line);
            }
            pos = save;
        }
        if (c == '.' || cpp_is_identifier_char(c) || c == '\\') return name(flags);
        my_cpp_error(state, "Syntax error in #if bad character %c (%d).", int(c), int(c));
        // Moves past the bad character, so that the same one is not met again.
        pos++;
        push_zero(flags);
    }
};

bool is_placeholder(const svalue *v) {
    mapping *constants = get_builtin_constants();
    if (!constants) return false;
    // Placeholders are recognised by identity: the same type and the same pointer as the constant.
    for (const char *name : {"__placeholder_object", "__null_program"}) {
        svalue *p = simple_mapping_string_lookup(constants, name);
        if (p && p->type == v->type && p->u.ptr == v->u.ptr) return true;
    }
    return false;
}

// Indexes the value on top of the stack by the name under a recovery point.
bool index_by(cpp_state *state, vesk_string *part) {
    recovery_context r;
    // On both paths the value on top is replaced by exactly one other, the indexed element or
    // undefined, so the caller's stack depth stays the same.
    if (SETJMP_SP(r, 1)) {
        UNSETJMP(r);
        // A failed index is an ordinary "not found" answer, so it is mentioned only in picky mode.
        if (state->picky) cpp_warning(state, "Error indexing module with %S.", part);
        free_svalue(&throw_value);
        throw_value.type = T_FREE;
        push_undefined();
        return false;
    }
    push_string(add_ref(part));
    f_index(2);
    UNSETJMP(r);
    return true;
}
} // namespace

// Expects the name's text on top of the stack and replaces it with an integer. The parts between
// dots are resolved from left to right, with the value reached so far kept as one stack entry.
void cpp_resolve_constant(cpp_state *state, int value_mode) {
    vesk_string *text = Vesk_sp()[-1].u.string;
    string_builder sb;
    init_string_builder(&sb, 0);
    for (ptrdiff_t i = 0; i < text->len; i++) {
        INT_TYPE c = index_shared_string(text, i);
        // Leaving out blanks turns "a . b" into "a.b", so that parts can be cut at the dots.
        if (c != ' ' && c != '\t') string_builder_putchar(&sb, c);
    }
    vesk_string *name = finish_string_builder(&sb);
    pop_stack();
    ptrdiff_t part_start = 0;
    bool found = true;
    push_undefined(); // the value found so far
    // Running to i == len treats the end as a last dot. In "a.b", i = 1 cuts out "a" and i = 3
    // cuts out "b".
    for (ptrdiff_t i = 0; i <= name->len && found; i++) {
        if (i < name->len && index_shared_string(name, i) != '.') continue;
        vesk_string *part = make_shared_binary_charspan(
            CHARSPAN{name->str + (part_start << name->size_shift), name->size_shift}, i - part_start);
        // The first part is sought among the builtin constants and then through the handlers'
        // resolv, which gets the name, the current file and the handler or 0.
        if (part_start == 0 && part->len) {
            mapping *constants = get_builtin_constants();
            svalue *constant = constants ? low_mapping_string_lookup(constants, part) : nullptr;
            pop_stack();
            if (constant) {
                push_svalue(constant);
            } else if (get_master()) {
                push_string(add_ref(part));
                push_string(add_ref(state->current_file));
                if (state->handler) {
                    svalue h = {T_OBJECT, 0, {.object = state->handler}};
                    push_svalue(&h);
                } else {
                    push_int(0);
                }
                if (!safe_apply_handler("resolv", state->handler, state->compat_handler, 3, 0)) {
                    // An error thrown as a narrow string is reported as an error even without
                    // picky mode; other failures give at most a warning.
                    if (throw_value.type == T_STRING && !throw_value.u.string->size_shift)
                        my_cpp_error(state, "%S", throw_value.u.string);
                    else if (state->picky)
                        cpp_warning(state, "Error resolving %S.", part);
                    free_svalue(&throw_value);
                    throw_value.type = T_FREE;
                    push_undefined();
                    found = false;
                } else if (is_placeholder(Vesk_sp() - 1)) {
                    my_cpp_error(state, "Got placeholder %s (resolver problem) when resolving %S.",
                                 Vesk_sp()[-1].type == T_OBJECT ? "object" : "program", part);
                    found = false;
                }
            } else {
                push_undefined();
                found = false;
            }
        } else if (part_start == 0) {
            // A leading dot makes the first part empty: ".a" first imports "." relative to the
            // current file, and the next round indexes the result by "a".
            pop_stack();
            push_text(".");
            push_string(add_ref(state->current_file));
            push_int(0);
            if (!safe_apply_handler("handle_import", state->handler, state->compat_handler, 3,
                                    (1u << T_MAPPING) | (1u << T_OBJECT) | (1u << T_PROGRAM))) {
                cpp_handle_exception(state, "Error importing '.'.");
                push_undefined();
                found = false;
            }
        } else {
            found = index_by(state, part);
        }
        svalue *v = Vesk_sp() - 1;
        // Only a zero marked undefined means that nothing is there; an ordinary 0 is a found
        // value.
        if (found && v->type == T_INT && v->subtype == UNDEFINED) found = false;
        free_string(part);
        part_start = i + 1;
    }
    free_string(name);
    svalue *v = Vesk_sp() - 1;
    // In value mode a found integer is returned as it is, and 0 stands for anything else, such as
    // a string. Otherwise the answer is 1 or 0 for found or not, whatever the value's type.
    INT_TYPE answer = value_mode ? (found && v->type == T_INT ? v->u.integer : 0) : found;
    pop_stack();
    push_int(answer);
}

ptrdiff_t calc_cpp_expression(cpp_state *state, const cpp_text &t, ptrdiff_t pos, int flags) {
    evaluator e{state, t, pos};
    recovery_context r;
    // An error thrown while computing lands here. After the report, 0 becomes the result and the
    // end of the text is returned, so the rest of the condition is not read.
    if (SETJMP(r)) {
        UNSETJMP(r);
        cpp_handle_exception(state, "Error evaluating expression.");
        push_int(0);
        return t.len;
    }
    e.conditional(flags);
    UNSETJMP(r);
    svalue *v = Vesk_sp() - 1;
    // An object without a program, or a function in such an object, is replaced by 0. The subtype
    // is tested first so that u.object is not followed for callable values.
    if ((v->type == T_OBJECT || v->type == T_FUNCTION) && v->subtype != SUBTYPE_CALLABLE &&
        !v->u.object->prog) {
        pop_stack();
        push_int(0);
    }
    return e.pos;
}

bool cpp_evaluate_condition(cpp_state *state, vesk_string *line) {
    cpp_text t{string_charspan(line), line->len};
    calc_cpp_expression(state, t, 0, 0);
    // Both ways out of calc_cpp_expression leave one value, so a single pop restores the stack.
    // The reference to line stays with the caller.
    bool truth = svalue_is_true(Vesk_sp() - 1);
    pop_stack();
    return truth;
}
