/*
 * Turns macro definitions into records and expands the calls that use them. A body is cut at its
 * parameter references: the text before the first one stands alone, and a part holds a parameter
 * index with its flags and the text after it. A call collects its arguments as slices of the
 * source, joins text and arguments in a side buffer, and processes the result again with the macro
 * marked as busy. Newlines inside a call go to the output while its arguments are read, so the
 * expansion itself must add none. Arguments are expanded before the busy mark is set.
 */
#include "preprocessor/cpp_macros.h"

#include <cstring>

#include "base/vesk_memory.h"
#include "preprocessor/cpp_builtin_macros.h"
#include "preprocessor/cpp_define.h"
#include "preprocessor/cpp_diagnostics.h"
#include "preprocessor/cpp_scan.h"
#include "preprocessor/preprocessor.h"
#include "strings/stralloc.h"

namespace {
bool is_digit(INT_TYPE c) { return c >= '0' && c <= '9'; }

// The parts of a definition being read, in a heap array that grows.
struct part_list {
    define_part *parts;
    // The first count entries are filled and room are allocated; add_part grows the array when the
    // two meet.
    int count, room;
};

// The room goes 0, 8, 16, 32 and so on. Growing moves the array, so a pointer to a part does not
// survive the next call; the callers index list.parts anew each time.
void add_part(part_list *list, int32_t argument, vesk_string *postfix) {
    if (list->count == list->room) {
        int room = list->room ? 2 * list->room : 8;
        auto *grown = static_cast<define_part *>(debug_xalloc(sizeof(define_part) * size_t(room)));
        if (list->count) memcpy(grown, list->parts, sizeof(define_part) * size_t(list->count));
        debug_xfree(list->parts);
        list->parts = grown;
        list->room = room;
    }
    list->parts[list->count++] = {argument, postfix};
}

// Drops blanks and newlines from the end of the text. Asking the builder for -1 characters
// shortens it by one, and the loop depends on that to come to an end.
void trim_end(string_builder *sb) {
    while (sb->s->len > 0) {
        INT_TYPE c = index_shared_string(sb->s, sb->s->len - 1);
        if (!cpp_is_blank(c) && c != '\n') break;
        string_builder_allocate(sb, -1, 0);
    }
}

// Identifiers are shared strings, so equal names are the same pointer and no text is compared. If
// a name stands twice in the list, the first position wins.
int parameter_index(vesk_string *const *params, int count, const vesk_string *name) {
    for (int i = 0; i < count; i++)
        if (params[i] == name) return i;
    return -1;
}

// Reads the parameter list from just after '('; returns the position after it.
ptrdiff_t read_parameters(cpp_state *state, const cpp_text &t, ptrdiff_t pos, vesk_string **params,
                          int *count, int *varargs) {
    pos = cpp_skip_white(state, t, pos);
    // An empty list, as in F(), skips the loop and leaves count at 0, which still differs from a
    // macro without any list.
    if (cpp_char(t, pos) != ')' || pos >= t.len) {
        for (bool first = true;; first = false) {
            if (!first) {
                if (cpp_char(t, pos) == ',' && pos < t.len)
                    pos++;
                else
                    cpp_error(state, "Expecting comma in macro definition.");
                pos = cpp_skip_white(state, t, pos);
            }
            // varargs was set by the parameter before this one, so only the last parameter may
            // carry the three dots.
            if (*varargs) cpp_error(state, "Expected ) after ...");
            vesk_string *name = cpp_get_identifier(state, t, &pos);
            if (!name) {
                cpp_error(state, "Expected argument for macro.");
                break;
            }
            if (*count >= CPP_MAX_ARGS) {
                // The surplus name is reported and dropped, but reading goes on so that the
                // closing parenthesis is still found. This bound also keeps the params array of
                // the caller from overflowing.
                cpp_error(state, "Too many arguments in macro definition.");
                free_string(name);
            } else {
                params[(*count)++] = name;
            }
            pos = cpp_skip_white(state, t, pos);
            // The dots follow a name, as in "rest...", so the variable argument is referred to by
            // that name in the body.
            if (cpp_match_word(t, pos, "...", false)) {
                *varargs = 1;
                pos = cpp_skip_white(state, t, pos + 3);
            }
            if (pos >= t.len || cpp_char(t, pos) == ')') break;
        }
    }
    if (pos < t.len && cpp_char(t, pos) == ')')
        pos++;
    else
        cpp_error(state, "Missing ) in macro definition.");
    return pos;
}

// Copies a string literal of the body from just after its quote; its
// continuation newlines go to the output after it.
ptrdiff_t copy_body_string(cpp_state *state, const cpp_text &t, ptrdiff_t pos, string_builder *body) {
    // Continuations are only counted inside the loop; the literal is joined into one line in the
    // body, and the newlines are written once it is complete.
    int newlines = 0;
    string_builder_putchar(body, '"');
    while (pos < t.len) {
        INT_TYPE c = cpp_char(t, pos);
        // The position stays on the newline, which the caller's loop then takes as the end of the
        // definition.
        if (c == '\n') {
            cpp_error(state, "Newline in string.");
            break;
        }
        if (c == '\\' && cpp_char(t, pos + 1) == '\n' && pos + 1 < t.len) {
            newlines++;
            pos += 2;
            continue;
        }
        string_builder_putchar(body, c);
        pos++;
        if (c == '"') break;
        // The character after a backslash is copied along with it, so the quote in \" does not end
        // the literal.
        if (c == '\\' && pos < t.len) string_builder_putchar(body, cpp_char(t, pos++));
    }
    for (; newlines; newlines--) {
        cpp_count_line(state);
        cpp_put(state, '\n');
    }
    return pos;
}

// Copies a character constant from just after its opening quote. On an error it returns the
// position of the newline or the end of the text, with what was read so far left in the body.
ptrdiff_t copy_body_char(cpp_state *state, const cpp_text &t, ptrdiff_t pos, string_builder *body) {
    string_builder_putchar(body, '\'');
    for (;;) {
        if (pos >= t.len) {
            cpp_error(state, "End of file in character constant.");
            return pos;
        }
        INT_TYPE c = cpp_char(t, pos);
        if (c == '\n') {
            cpp_error(state, "Newline in char.");
            return pos;
        }
        string_builder_putchar(body, c);
        pos++;
        if (c == '\'') return pos;
        if (c == '\\' && pos < t.len) string_builder_putchar(body, cpp_char(t, pos++));
    }
}
} // namespace

ptrdiff_t cpp_define_directive(cpp_state *state, const cpp_text &t, ptrdiff_t pos, int flags) {
    pos = cpp_skip_blanks(state, t, pos, true);
    vesk_string *name = cpp_get_identifier(state, t, &pos);
    if (!name) {
        cpp_error(state, "Define what?");
        return cpp_skip_to_eol(state, t, pos, true);
    }
    vesk_string *params[CPP_MAX_ARGS];
    int count = 0, varargs = 0;
    // The parenthesis must touch the name. "#define F(x) x" has a parameter list, while "#define F
    // (x)" has none and its body is "(x)".
    bool has_list = cpp_char(t, pos) == '(' && pos < t.len;
    if (has_list) pos = read_parameters(state, t, pos + 1, params, &count, &varargs);
    pos = cpp_skip_blanks(state, t, pos, true);

    part_list list = {nullptr, 0, 0};
    string_builder text;
    init_string_builder(&text, 0);
    vesk_string *first = nullptr;
    int32_t pending = 0; // flags for the next reference
    while (pos < t.len) {
        INT_TYPE c = cpp_char(t, pos);
        if (c == '\n') break;
        // A continued line becomes one blank in the body, while its newline goes to the output to
        // keep the line count in step.
        if (c == '\\' && (cpp_char(t, pos + 1) == '\n' && pos + 1 < t.len)) {
            cpp_count_line(state);
            cpp_put(state, '\n');
            string_builder_putchar(&text, ' ');
            pos += 2;
            continue;
        }
        int32_t reference_flags = 0;
        bool marker = false; // '#', "##" or ", ##" read: a reference may follow
        if (c == '#' && cpp_char(t, pos + 1) == '#') {
            trim_end(&text);
            // Nothing but blanks stood between the last parameter and the "##", so that parameter
            // is pasted on its right side. For "a ## b" the first part gets DEF_ARG_NOPOSTSPACE
            // here, and b gets DEF_ARG_NOPRESPACE when it is read.
            if (text.s->len == 0 && list.count) list.parts[list.count - 1].argument |= DEF_ARG_NOPOSTSPACE;
            reference_flags = DEF_ARG_NOPRESPACE;
            pos += 2;
            marker = true;
        } else if (c == '#') {
            reference_flags = DEF_ARG_STRINGIFY;
            pos++;
            marker = true;
        } else if (c == ',') {
            ptrdiff_t after = cpp_skip_blanks(state, t, pos + 1, true);
            if (cpp_match_word(t, after, "##", false)) {
                // The comma is not copied into the text. The flag makes assemble write it, because
                // only the call shows whether the variable argument is empty.
                reference_flags = DEF_ARG_NEED_COMMA;
                pos = after + 2;
                marker = true;
            }
        }
        if (marker) {
            pending |= reference_flags;
            pos = cpp_skip_blanks(state, t, pos, true);
            // The marker and the blanks after it are passed, so c must be read again before the
            // cases below look at it.
            c = cpp_char(t, pos);
            if (pos >= t.len || c == '\n') break;
        }
        if (c == '"') {
            pos = copy_body_string(state, t, pos + 1, &text);
        } else if (c == '\'') {
            pos = copy_body_char(state, t, pos + 1, &text);
        } else if (c == '/' && (cpp_char(t, pos + 1) == '*' || cpp_char(t, pos + 1) == '/')) {
            bool block = cpp_char(t, pos + 1) == '*';
            ptrdiff_t start = pos;
            cpp_buffer sink; // the newlines of the comment, kept for the output
            cpp_begin_buffer(state, &sink);
            pos = block ? cpp_skip_block_comment(state, t, pos + 2) : cpp_skip_line_comment(state, t, pos + 2);
            vesk_string *newlines = cpp_end_buffer(state, &sink);
            string_builder_shared_strcat(state->out, newlines);
            free_string(newlines);
            if (state->keep_comments) {
                // The slice starts at the comment's opening slash, so the whole comment is kept.
                // Otherwise a single blank stands in for it and keeps the tokens on both sides
                // apart.
                CHARSPAN p{static_cast<char *>(t.p.ptr) + (start << t.p.shift), t.p.shift};
                string_builder_append(&text, p, pos - start);
            } else {
                string_builder_putchar(&text, ' ');
            }
        } else if (is_digit(c)) {
            while (pos < t.len && is_digit(cpp_char(t, pos))) string_builder_putchar(&text, cpp_char(t, pos++));
        } else if (cpp_is_identifier_char(c) || c == '\\') {
            ptrdiff_t before = pos;
            vesk_string *id = cpp_get_identifier(state, t, &pos);
            int index = id ? parameter_index(params, count, id) : -1;
            if (index >= 0) {
                // A parameter closes the text gathered so far. That text belongs after the
                // previous part, or becomes first when there is none. For "x + a * b" first is "x
                // + ", the part for a has the postfix " * " and the part for b an empty one.
                vesk_string *done = finish_string_builder(&text);
                if (list.count)
                    list.parts[list.count - 1].postfix = done;
                else
                    first = done;
                // The index sits in the bits of DEF_ARG_MASK and the flags beside them. The
                // postfix is filled in at the next reference or at the end of the body.
                add_part(&list, index | pending, nullptr);
                pending = 0;
                init_string_builder(&text, 0);
            } else if (id) {
                string_builder_shared_strcat(&text, id);
            } else {
                // A backslash that begins no identifier is copied as it is, and stepping one
                // character on keeps the loop moving.
                string_builder_putchar(&text, c);
                pos = before + 1;
            }
            if (id) free_string(id);
            continue;
        } else {
            string_builder_putchar(&text, c);
            pos++;
        }
        pending = 0;
    }
    trim_end(&text);
    vesk_string *rest = finish_string_builder(&text);
    if (list.count)
        list.parts[list.count - 1].postfix = rest;
    else
        first = rest;

    // A skipped region is still parsed in full, so that its newlines and the end position come out
    // right; only the result is thrown away.
    if (flags & CPP_NO_OUTPUT) {
        do_free_string(first);
        for (int i = 0; i < list.count; i++) do_free_string(list.parts[i].postfix);
        free_string(name);
    } else {
        cpp_define *def = alloc_cpp_define(name, list.count);
        // -1 marks a macro without a list, which expands wherever its name stands. 0 marks an
        // empty list, and such a macro needs parentheses at the call.
        def->args = has_list ? count : -1;
        def->varargs = int16_t(varargs);
        def->first = first;
        // The record takes over first and the postfix strings by pointer, so they must not be
        // freed here. Only the temporary array is released below.
        if (list.count) memcpy(def->parts, list.parts, sizeof(define_part) * size_t(list.count));
        cpp_install_define(state, def);
    }
    debug_xfree(list.parts);
    // The references in the body are stored as indexes, so the parameter names are no longer
    // needed on either path.
    for (int i = 0; i < count; i++) free_string(params[i]);
    return pos;
}

namespace {
bool blank_or_newline(INT_TYPE c) { return cpp_is_blank(c) || c == '\n'; }

// The result points into the source text of the call and owns nothing; it is valid only as long as
// that text is.
cpp_text argument_text(const cpp_argument &a) {
    return cpp_text{CHARSPAN{const_cast<void *>(a.start), a.shift}, a.len};
}

// The argument without white space at its ends.
cpp_text trimmed(const cpp_argument &a) {
    cpp_text t = argument_text(a);
    ptrdiff_t from = 0, to = t.len;
    while (from < to && blank_or_newline(cpp_char(t, from))) from++;
    while (to > from && blank_or_newline(cpp_char(t, to - 1))) to--;
    cpp_text r = cpp_subtext(t, from);
    r.len = to - from;
    return r;
}

// Writes the argument as a string literal's body.
void stringify(string_builder *out, const cpp_text &t) {
    string_builder_putchar(out, '"');
    bool space = false;
    for (ptrdiff_t i = 0; i < t.len; i++) {
        INT_TYPE c = cpp_char(t, i);
        // A run of white space is only remembered and written as one blank before the next
        // character, so "a  \n b" becomes "a b" and nothing is written for a run at the end.
        if (blank_or_newline(c)) {
            space = true;
            continue;
        }
        if (space) string_builder_putchar(out, ' ');
        space = false;
        // A string inside the argument keeps its white space, and its quotes and backslashes are
        // escaped once more: "a\"b" becomes "\"a\\\"b\"". The pair after a backslash is taken
        // together, so an escaped quote does not end the inner string.
        if (c == '"') {
            string_builder_strcat(out, "\\\"");
            for (i++; i < t.len; i++) {
                INT_TYPE d = cpp_char(t, i);
                if (d == '"') break;
                if (d == '\\') {
                    string_builder_strcat(out, "\\\\");
                    if (i + 1 < t.len && (cpp_char(t, i + 1) == '"' || cpp_char(t, i + 1) == '\\')) {
                        string_builder_putchar(out, '\\');
                        string_builder_putchar(out, cpp_char(t, ++i));
                    }
                    continue;
                }
                string_builder_putchar(out, d);
            }
            string_builder_strcat(out, "\\\"");
        } else if (c == '\\') {
            string_builder_strcat(out, "\\\\");
        } else {
            string_builder_putchar(out, c);
        }
    }
    string_builder_putchar(out, '"');
}

// Processes a text into the current output without changing the line count.
void process_inline(cpp_state *state, const cpp_text &t, int flags) {
    // The newlines of this text were counted when the call was read. Counting them again would
    // move every later line number.
    INT_TYPE line = state->current_line;
    low_cpp(state, t, flags);
    state->current_line = line;
}

// Writes first, then for each part its argument and its postfix. Unless pasted, an argument gets a
// blank on either side so that it cannot merge with its neighbours into another token.
void assemble(cpp_state *state, cpp_define *def, cpp_argument *args, int nargs, int flags) {
    if (def->first) string_builder_shared_strcat(state->out, def->first);
    for (int i = 0; i < def->num_parts; i++) {
        const define_part &part = def->parts[i];
        int index = part.argument & DEF_ARG_MASK;
        // Happens when the call gave too few arguments; args holds nothing valid from nargs on.
        if (index >= nargs) {
            cpp_error(state, "Macro not expanded correctly.");
            continue;
        }
        cpp_text arg = trimmed(args[index]);
        if (part.argument & DEF_ARG_NEED_COMMA) {
            // With "#define LOG(f, r...) p(f, ##r)" the call LOG(1) gives an empty last argument
            // and yields no comma, while LOG(1, 2) yields ", " before the 2.
            if (!(def->varargs && index == def->args - 1 && arg.len == 0)) cpp_puts(state, ", ");
        }
        if (!(part.argument & DEF_ARG_NOPRESPACE)) cpp_put(state, ' ');
        if (part.argument & DEF_ARG_STRINGIFY) {
            stringify(state->out, arg);
        } else if (part.argument & (DEF_ARG_NOPRESPACE | DEF_ARG_NOPOSTSPACE)) {
            // Pasted arguments go in unexpanded, so that "##" joins the words as they were written
            // in the call.
            cpp_put_slice(state, arg, 0, arg.len);
        } else {
            uint16_t inside = def->inside;
            // cpp_macro_call tests only bit 1, so bit 2 leaves the macro open to expansion within
            // its own arguments, as in F(F(1)).
            def->inside |= 2;
            process_inline(state, arg, flags & ~(CPP_ELSE_OK | CPP_IN_CONDITIONAL | CPP_LINE_MODE));
            def->inside = inside;
        }
        if (!(part.argument & DEF_ARG_NOPOSTSPACE)) cpp_put(state, ' ');
        if (part.postfix) string_builder_shared_strcat(state->out, part.postfix);
    }
}

// Collects the arguments from just after '('; returns the position after
// the call, or -1 when the call ended the text.
ptrdiff_t collect_arguments(cpp_state *state, const cpp_text &t, ptrdiff_t pos, cpp_define *def,
                            INT_TYPE start_line, cpp_argument *args, int *nargs) {
    *nargs = 0;
    int wanted = def->args;
    while (wanted > 0) {
        pos = cpp_skip_white(state, t, pos);
        ptrdiff_t start = pos;
        // The last parameter of a macro with varargs takes the rest of the call, commas included.
        bool takes_commas = def->varargs && *nargs == wanted - 1;
        INT_TYPE c = 0;
        while (pos < t.len) {
            c = cpp_char(t, pos);
            if (c == ')' || (c == ',' && !takes_commas)) break;
            // The helpers below expect the position after the opening character. They skip nested
            // text whole, so F((1, 2), 3) has the two arguments "(1, 2)" and "3". Square brackets
            // do not group.
            pos++;
            switch (c) {
                case '\n': cpp_count_line(state); cpp_put(state, '\n'); break;
                case '(': pos = cpp_find_end_parenthesis(state, t, pos); break;
                case '{': pos = cpp_find_end_brace(state, t, pos); break;
                case '"': pos = cpp_skip_string(state, t, pos); break;
                case '\'': pos = cpp_skip_char(state, t, pos); break;
                case '#':
                    if (cpp_char(t, pos) == '"' && pos < t.len) pos = cpp_skip_string(state, t, pos + 1);
                    break;
                case '/':
                    if (cpp_char(t, pos) == '*' && pos < t.len) pos = cpp_skip_block_comment(state, t, pos + 1);
                    else if (cpp_char(t, pos) == '/' && pos < t.len) pos = cpp_skip_line_comment(state, t, pos + 1);
                    break;
            }
        }
        if (pos >= t.len) {
            INT_TYPE line = state->current_line;
            // The error is reported at the line where the call began, then the real line is put
            // back.
            state->current_line = start_line;
            cpp_error(state, "End of file in macro call.");
            state->current_line = line;
            return -1;
        }
        // No text is copied: the argument is a slice of t, white space at its end included, and
        // trimmed cuts that off later.
        args[(*nargs)++] = {static_cast<char *>(t.p.ptr) + (start << t.p.shift), t.p.shift, pos - start};
        // A closing parenthesis is left in place for the check below. With one parameter, F(1, 2)
        // stops on the comma and is reported as a missing parenthesis.
        if (c == ')' || *nargs == wanted) break;
        pos++;
    }
    if (*nargs < wanted && cpp_char(t, pos) == ')') {
        // A variable argument that was left out altogether counts as present but empty.
        if (def->varargs && *nargs == wanted - 1)
            args[(*nargs)++] = {static_cast<char *>(t.p.ptr) + (pos << t.p.shift), t.p.shift, 0};
        else
            my_cpp_error(state, "Too few arguments to macro %S, expected %d.", def->name, wanted);
    }
    pos = cpp_skip_white(state, t, pos);
    if (pos < t.len && cpp_char(t, pos) == ')') {
        pos++;
    } else {
        INT_TYPE line = state->current_line;
        state->current_line = start_line;
        my_cpp_error(state, "Missing ) in the macro %S.", def->name);
        state->current_line = line;
    }
    if (*nargs != wanted) cpp_error(state, "Wrong number of arguments to macro.");
    return pos;
}

// Changes the characters in place, so it may only be given a string that is not yet shared.
void replace_newlines(vesk_string *s) {
    CHARSPAN p = string_charspan(s);
    for (ptrdiff_t i = 0; i < s->len; i++)
        if (index_charspan(p, i) == '\n') set_index_charspan(p, i, ' ');
}
} // namespace

ptrdiff_t cpp_macro_call(cpp_state *state, const cpp_text &t, ptrdiff_t pos, int flags) {
    ptrdiff_t start = pos;
    vesk_string *name = cpp_get_identifier(state, t, &pos);
    if (!name) {
        // Copying one character guarantees progress when no identifier could be read.
        cpp_put(state, cpp_char(t, start));
        return start + 1;
    }
    cpp_define *def = nullptr;
    // The record for "defined" is matched only inside expressions; elsewhere the name goes through
    // the ordinary lookup.
    if ((flags & CPP_EXPRESSION) && cpp_defined_record && name == cpp_defined_record->name)
        def = cpp_defined_record;
    else
        def = find_cpp_define(state, name);
    // Bit 1 is set while the macro's own expansion is rescanned. With "#define x x + 1" the inner
    // x is copied as a plain name, which ends the recursion.
    if (!def || (def->inside & 1)) {
        string_builder_shared_strcat(state->out, name);
        free_string(name);
        return pos;
    }
    INT_TYPE start_line = state->current_line;
    cpp_argument args[CPP_MAX_ARGS];
    int nargs = 0;
    if (def->args >= 0) {
        pos = cpp_skip_white(state, t, pos);
        // Without a parenthesis the name is no call. The white space after it has been consumed,
        // so one blank is written in its place.
        if (pos >= t.len || cpp_char(t, pos) != '(') {
            string_builder_shared_strcat(state->out, name);
            cpp_put(state, ' ');
            free_string(name);
            return pos;
        }
        pos = collect_arguments(state, t, pos + 1, def, start_line, args, &nargs);
        if (pos < 0) {
            free_string(name);
            return t.len;
        }
    }
    free_string(name);
    // The call has been read to its end, but with errors present no expansion is produced.
    if (state->compile_errors) return pos;

    cpp_buffer expansion;
    // Output is redirected from here until cpp_end_buffer, so the expansion can be changed and
    // rescanned before it reaches the real output.
    cpp_begin_buffer(state, &expansion);
    uint16_t inside = def->inside;
    if (def->magic)
        def->magic(state, def, args, nargs, state->out);
    else
        assemble(state, def, args, nargs, flags);
    vesk_string *text = cpp_end_buffer(state, &expansion);
    if (!def->magic || !cpp_magic_keeps_newlines(def->magic)) {
        // The text is an interned string: a copy is changed, not it.
        vesk_string *copy = begin_wide_shared_string(text->len, text->size_shift);
        memcpy(copy->str, text->str, size_t(text->len) << text->size_shift);
        free_string(text);
        replace_newlines(copy);
        text = end_shared_string(copy);
    }
    // Set only now, after the arguments were expanded. The saved value is restored rather than the
    // bit cleared, since calls can nest.
    def->inside = uint16_t(inside | 1);
    // The rescan borrows the characters of text, which must therefore be freed after it. It sees
    // the expansion alone: a name at its end cannot take a parenthesis that follows the call.
    cpp_text rescan{string_charspan(text), text->len};
    process_inline(state, rescan, flags & ~(CPP_ELSE_OK | CPP_IN_CONDITIONAL));
    def->inside = inside;
    free_string(text);
    return pos;
}
