/*
 * Runs the directive processor: low_cpp walks a text character by character, writes the result to
 * state->out and hands a '#' to directive, which carries out one directive and sets where the loop
 * goes on. Conditionals, includes and expanded lines call low_cpp again on the rest of the text or
 * on a new one, and the count it returns is added to the caller's own position. The flags say
 * whether a branch writes; the state carries the file, the line and the current output. Newlines
 * in skipped branches are still counted and written, which keeps output lines in step with the
 * input.
 */
#include "preprocessor/preprocessor.h"

#include "preprocessor/cpp.h"
#include "preprocessor/cpp_charset.h"
#include "preprocessor/cpp_define.h"
#include "preprocessor/cpp_diagnostics.h"
#include "preprocessor/cpp_expression.h"
#include "preprocessor/cpp_macros.h"
#include "preprocessor/cpp_scan.h"
#include "runtime/error.h"
#include "runtime/error_handlers.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "strings/utf8.h"

namespace {
// Native stack the processor keeps free below its deepest invocation.
constexpr ptrdiff_t CPP_STACK_RESERVE = 64 * 1024;

// Either flag silences the output, but they last differently: CPP_SKIP can be lifted by a later
// #elif or #else, while CPP_REGION_SKIPPED, once set, holds for the rest of the invocation.
bool output_on(int flags) { return !(flags & CPP_NO_OUTPUT); }
bool is_digit(INT_TYPE c) { return c >= '0' && c <= '9'; }

// Adds a decimal digit to a number that stops growing at the largest integer.
INT_TYPE add_digit(INT_TYPE n, INT_TYPE digit) {
    INT64 r = INT64(n) * 10 + (digit - '0');
    return r > MAX_INT_TYPE ? MAX_INT_TYPE : INT_TYPE(r);
}

// The address of a local stands for the current stack position. The stack grows down towards
// c_stack_limit, so the difference is the room left. The nesting count alone would not do, since
// how much stack is already in use when a run starts can differ.
bool nesting_allowed(cpp_state *state) {
    char here;
    ptrdiff_t room = &here - Vesk_interpreter_pointer->c_stack_limit;
    return state->nesting < CPP_MAX_NESTING && room > CPP_STACK_RESERVE;
}

// Counts and writes in one step; a newline that was only counted would shift the later output
// lines against their source lines.
void newline(cpp_state *state) {
    cpp_count_line(state);
    cpp_put(state, '\n');
}

ptrdiff_t skip_spaces_and_tabs(const cpp_text &t, ptrdiff_t pos) {
    while (pos < t.len && (cpp_char(t, pos) == ' ' || cpp_char(t, pos) == '\t')) pos++;
    return pos;
}

// The end of a comment starting at pos ("//" or "/*") and the newlines in it.
ptrdiff_t comment_end(cpp_state *state, const cpp_text &t, ptrdiff_t pos, int *newlines) {
    *newlines = 0;
    if (cpp_char(t, pos + 1) == '*') {
        for (pos += 2; pos < t.len; pos++) {
            INT_TYPE c = cpp_char(t, pos);
            if (c == '*' && pos + 1 < t.len && cpp_char(t, pos + 1) == '/') return pos + 2;
            if (c == '\n') ++*newlines;
        }
        // The newlines found have not been added to the line count yet, so current_line still
        // stands at the line where the comment began.
        cpp_error(state, "End of file in comment.");
        return pos;
    }
    for (pos += 2; pos < t.len; pos++) {
        INT_TYPE c = cpp_char(t, pos);
        // The newline itself is left to the main loop, which must see it to count it or to stop in
        // line mode.
        if (c == '\n') return pos;
        if (c == '\\' && cpp_char(t, pos + 1) == '\n' && pos + 1 < t.len) {
            ++*newlines;
            pos++;
        }
    }
    return pos;
}

// A string literal copied to the output from its opening quote.
ptrdiff_t copy_string(cpp_state *state, const cpp_text &t, ptrdiff_t pos) {
    // Continuation newlines are held back until the literal is complete, so that it stays on one
    // line. A literal "ab, backslash, newline, cd" comes out as "abcd" followed by one newline,
    // and the line count still grows by one.
    int newlines = 0;
    cpp_put(state, '"');
    for (pos++;;) {
        if (pos >= t.len) {
            cpp_error(state, "End of file in string.");
            break;
        }
        INT_TYPE c = cpp_char(t, pos);
        if (c == '\n') {
            cpp_error(state, "Newline in string.");
            break;
        }
        if (c == '\\' && cpp_char(t, pos + 1) == '\n' && pos + 1 < t.len) {
            newlines++;
            pos += 2;
            continue;
        }
        if (c == '\\' && cpp_char(t, pos + 1) == '\r' && cpp_char(t, pos + 2) == '\n' && pos + 2 < t.len) {
            newlines++;
            pos += 3;
            continue;
        }
        cpp_put(state, c);
        pos++;
        if (c == '"') break;
        // The character after a backslash is copied along with it, so an escaped quote does not
        // end the literal and the second of two backslashes does not start a new escape.
        if (c == '\\' && pos < t.len) cpp_put(state, cpp_char(t, pos++));
    }
    while (newlines--) newline(state);
    return pos;
}

// Text of the rest of the line expanded by a nested invocation.
vesk_string *expand_line(cpp_state *state, const cpp_text &t, ptrdiff_t *pos, int flags) {
    // The buffer lives in this frame but is linked into the state, so cpp_end_buffer has to run
    // before the function returns. In line mode low_cpp stops in front of the newline, and *pos is
    // left there. The caller owns the returned string.
    cpp_buffer buffer;
    cpp_begin_buffer(state, &buffer);
    *pos += low_cpp(state, cpp_subtext(t, *pos), flags | CPP_LINE_MODE);
    return cpp_end_buffer(state, &buffer);
}

// CPP_EXPRESSION is added here so that "defined" is handled as a test while the line is expanded,
// before its text reaches the evaluator.
bool evaluate_line(cpp_state *state, const cpp_text &t, ptrdiff_t *pos, int flags) {
    vesk_string *line = expand_line(state, t, pos, flags | CPP_EXPRESSION);
    bool truth = cpp_evaluate_condition(state, line);
    free_string(line);
    return truth;
}

// Copies a '#' line that is no directive, counting its continuations.
ptrdiff_t copy_line(cpp_state *state, const cpp_text &t, ptrdiff_t hash, ptrdiff_t pos) {
    cpp_buffer sink; // the continuation newlines are part of the copied text
    cpp_begin_buffer(state, &sink);
    ptrdiff_t end = cpp_skip_to_eol(state, t, pos, false);
    free_string(cpp_end_buffer(state, &sink));
    cpp_put_slice(state, t, hash, end);
    return end;
}

// A verbatim literal from just after its opening bracket to '#' and the
// matching close.
ptrdiff_t verbatim_literal(cpp_state *state, const cpp_text &t, ptrdiff_t pos, INT_TYPE close,
                           int flags) {
    string_builder sb;
    init_string_builder(&sb, 0);
    for (;;) {
        if (pos >= t.len) {
            cpp_error(state, "End of file in string.");
            break;
        }
        INT_TYPE c = cpp_char(t, pos);
        if (c == '#' && pos + 1 < t.len && cpp_char(t, pos + 1) == close) {
            pos += 2;
            break;
        }
        // The newline goes straight to the output while the text gathers in sb, so line breaks
        // come out ahead of the literal. For "#(a, newline, b#)" the output is a newline and then
        // one literal holding a, the newline and b. This happens in a skipped branch too, where
        // only the literal is left out.
        if (c == '\n') newline(state);
        string_builder_putchar(&sb, c);
        pos++;
    }
    vesk_string *s = finish_string_builder(&sb);
    if (output_on(flags)) cpp_put_string_literal(state, s);
    free_string(s);
    return pos;
}

// The name of an include directive: local or system form, or null.
vesk_string *include_name(cpp_state *state, const cpp_text &t, ptrdiff_t *pos, bool *local) {
    INT_TYPE c = cpp_char(t, *pos);
    if (*pos < t.len && c == '"') {
        *local = true;
        ++*pos;
        return cpp_read_string_literal(state, t, pos, false);
    }
    // Null with *pos unmoved tells include_directive that neither form stands here, so that it can
    // expand the line from the same position.
    if (*pos >= t.len || c != '<') return nullptr;
    *local = false;
    ptrdiff_t start = ++*pos;
    while (*pos < t.len && cpp_char(t, *pos) != '>' && cpp_char(t, *pos) != '\n') ++*pos;
    ptrdiff_t end = *pos;
    if (*pos < t.len && cpp_char(t, *pos) == '>')
        ++*pos;
    else
        cpp_error(state, "Expecting '>' in include.");
    // Shifting turns a character index into a byte offset: with a shift of 1, character 5 lies 10
    // bytes in. Passing the shift on keeps the width of the text.
    CHARSPAN p{static_cast<char *>(t.p.ptr) + (start << t.p.shift), t.p.shift};
    return make_shared_binary_charspan(p, end - start);
}

// Inserts the file of an include or string directive; true when it was read.
void insert_file(cpp_state *state, vesk_string *name, bool local, bool as_string, int flags) {
    push_string(add_ref(name));
    push_string(add_ref(state->current_file));
    push_int(local);
    // The three arguments are the name, the current file and whether the name was quoted. The
    // handler's result is left on top of the stack, and each path below has to pop it.
    if (!safe_apply_handler("handle_include", state->handler, state->compat_handler, 3,
                            (1u << T_STRING) | (1u << T_ZERO))) {
        cpp_handle_exception(state, "Couldn't find include file.");
        return;
    }
    if (Vesk_sp()[-1].type != T_STRING) {
        pop_stack();
        cpp_error(state, "Couldn't find include file.");
        return;
    }
    // The reference must be taken before the pop, which gives up the stack's own. From here on
    // path is owned by this function, and the failing exits below free it.
    vesk_string *path = add_ref(Vesk_sp()[-1].u.string);
    pop_stack();
    push_string(add_ref(path));
    if (!safe_apply_handler("read_include", state->handler, state->compat_handler, 1,
                            (1u << T_STRING) | (1u << T_INT))) {
        cpp_handle_exception(state, "Couldn't read include file.");
        free_string(path);
        return;
    }
    if (Vesk_sp()[-1].type != T_STRING) {
        pop_stack();
        my_cpp_error(state, "Couldn't read include file \"%S\".", path);
        free_string(path);
        return;
    }
    vesk_string *contents = add_ref(Vesk_sp()[-1].u.string);
    pop_stack();
    // An included string file skips the decoding, so its contents become the literal just as the
    // handler returned them.
    if (!as_string) {
        contents = cpp_decode_include(state, contents);
        if (!contents) {
            free_string(path);
            return;
        }
    }
    // The old file name is kept without a new reference: the state's reference moves to this local
    // and goes back at the end. In the same way path's reference moves into current_file.
    vesk_string *file = state->current_file;
    INT_TYPE line = state->current_line;
    state->current_file = path;
    state->current_line = 1;
    cpp_puts(state, "#line 1 ");
    cpp_put_string_literal(state, path);
    cpp_put(state, '\n');
    if (as_string) {
        cpp_put_string_literal(state, contents);
    } else {
        cpp_text text{string_charspan(contents), contents->len};
        // Both flags are cleared so that an #endif or #else in the included file cannot act on a
        // conditional of the including one; it is reported as unmatched instead.
        low_cpp(state, text, flags & ~(CPP_ELSE_OK | CPP_IN_CONDITIONAL));
    }
    free_string(contents);
    // The release goes through current_file rather than path, because a #line directive in the
    // included text may have freed path and put another name in its place.
    free_string(state->current_file);
    state->current_file = file;
    state->current_line = line;
    // File and line must be restored before this call, as the marker reports the state's current
    // values.
    cpp_put_line_marker(state, "\n");
}

ptrdiff_t include_directive(cpp_state *state, const cpp_text &t, ptrdiff_t pos, int flags,
                            bool as_string, bool internal) {
    pos = cpp_skip_blanks(state, t, pos, true);
    bool local = false;
    vesk_string *name = include_name(state, t, &pos, &local);
    if (!name) {
        if (internal) {
            cpp_error(state, "Expected file to include.");
            return pos;
        }
        // The name is neither quoted nor in angle brackets, so the line is expanded and run again
        // as an internal directive. With FILE defined as <a.h>, "#include FILE" becomes
        // "#include_recur <a.h>". The internal form reports an error instead of expanding once
        // more, so a name that never yields a file cannot recurse endlessly.
        vesk_string *rest = expand_line(state, t, &pos, flags);
        string_builder sb;
        init_string_builder(&sb, 0);
        string_builder_strcat(&sb, as_string ? "#string_recur " : "#include_recur ");
        string_builder_shared_strcat(&sb, rest);
        string_builder_putchar(&sb, '\n');
        free_string(rest);
        vesk_string *again = finish_string_builder(&sb);
        INT_TYPE line = state->current_line;
        low_cpp(state, cpp_text{string_charspan(again), again->len}, flags);
        // The built text ends in a newline of its own, which the nested run counted although the
        // source has no such line; the saved line undoes that.
        state->current_line = line;
        free_string(again);
        cpp_put_line_marker(state, "");
        return pos;
    }
    vesk_string *utf8 = string_to_utf8(name, 0);
    free_string(name);
    // A skipped branch still parses the name, so that the position moves past it, but calls no
    // handler.
    if (output_on(flags)) insert_file(state, utf8, local, as_string, flags);
    free_string(utf8);
    if (internal) {
        ptrdiff_t end = cpp_skip_to_eol(state, t, pos, true);
        cpp_put_slice(state, t, pos, end);
        pos = end;
    }
    return pos;
}

ptrdiff_t line_directive(cpp_state *state, const cpp_text &t, ptrdiff_t pos, int flags) {
    pos = cpp_skip_blanks(state, t, pos, true);
    ptrdiff_t digits = pos;
    INT_TYPE number = 0;
    while (pos < t.len && is_digit(cpp_char(t, pos))) number = add_digit(number, cpp_char(t, pos++));
    if (output_on(flags)) {
        state->current_line = number - 1;
        cpp_puts(state, "#line ");
        cpp_put_slice(state, t, digits, pos);
        ptrdiff_t p = cpp_skip_blanks(state, t, pos, true);
        if (p < t.len && cpp_char(t, p) == '"') {
            p++;
            vesk_string *file = cpp_read_string_literal(state, t, &p, false);
            // The state owns current_file, so the old name is released and the reference returned
            // by the reader is stored without adding another.
            free_string(state->current_file);
            state->current_file = file;
            cpp_put(state, ' ');
            cpp_put_string_literal(state, file);
            pos = p;
        }
    }
    return cpp_skip_to_eol(state, t, pos, true);
}

ptrdiff_t vesk_directive(cpp_state *state, const cpp_text &t, ptrdiff_t pos, int flags) {
    if (!output_on(flags)) return cpp_skip_to_eol(state, t, pos, true);
    cpp_puts(state, "#vesk");
    // The version is read back from what the nested call appended, so a version supplied by a
    // macro works as well. An offset is kept rather than a pointer into the string, and the string
    // is fetched again after the call. For "#vesk 7.8" the digits give major 7 and minor 8.
    ptrdiff_t from = state->out->s->len;
    pos += low_cpp(state, cpp_subtext(t, pos), flags | CPP_EXPRESSION | CPP_LINE_MODE);
    const vesk_string *written = state->out->s;
    ptrdiff_t i = from, end = written->len;
    while (i < end && cpp_is_blank(index_shared_string(written, i))) i++;
    INT_TYPE major = 0, minor = 0;
    while (i < end && is_digit(index_shared_string(written, i))) major = add_digit(major, index_shared_string(written, i++));
    if (i < end && index_shared_string(written, i) == '.') {
        for (i++; i < end && is_digit(index_shared_string(written, i)); i++)
            minor = add_digit(minor, index_shared_string(written, i));
    } else {
        cpp_error(state, "Missing '.' in #vesk.");
    }
    cpp_change_compat(state, major, minor);
    return pos;
}

ptrdiff_t charset_directive(cpp_state *state, const cpp_text &t, ptrdiff_t pos, int flags) {
    // The decoded text is run by a nested call whose end position is dropped. Inside a conditional
    // that call would return at the #endif, and whatever follows it would be lost.
    if (flags & CPP_IN_CONDITIONAL) {
        cpp_error(state, "#charset directive inside #if/#endif.");
        return cpp_skip_to_eol(state, t, pos, true);
    }
    pos = cpp_skip_blanks(state, t, pos, true);
    ptrdiff_t start = pos;
    while (pos < t.len && !cpp_is_blank(cpp_char(t, pos)) && cpp_char(t, pos) != '\n') pos++;
    if (pos == start) {
        cpp_error(state, "What charset?");
        return cpp_skip_to_eol(state, t, pos, true);
    }
    CHARSPAN p{static_cast<char *>(t.p.ptr) + (start << t.p.shift), t.p.shift};
    vesk_string *name = make_shared_binary_charspan(p, pos - start);
    CHARSPAN r{static_cast<char *>(t.p.ptr) + (pos << t.p.shift), t.p.shift};
    vesk_string *rest = make_shared_binary_charspan(r, t.len - pos);
    vesk_string *decoded = cpp_decode_charset(state, rest, name);
    free_string(rest);
    free_string(name);
    if (!decoded) {
        cpp_handle_exception(state, nullptr);
        // Returning the full length ends the caller's loop, as the rest of the text is of no use
        // undecoded. After a successful run the same value is returned, because the nested call
        // has then handled the rest.
        return t.len;
    }
    low_cpp(state, cpp_text{string_charspan(decoded), decoded->len}, flags);
    free_string(decoded);
    return t.len;
}

// #error and #warning: the rest of the line, quoted, as the message.
ptrdiff_t message_directive(cpp_state *state, const cpp_text &t, ptrdiff_t pos, bool out, bool error) {
    // Both skips run in a skipped branch too, so that continuation newlines are still counted;
    // only the message depends on out.
    ptrdiff_t start = cpp_skip_blanks(state, t, pos, true);
    ptrdiff_t end = cpp_skip_to_eol(state, t, start, true);
    if (out) {
        CHARSPAN m{static_cast<char *>(t.p.ptr) + (start << t.p.shift), t.p.shift};
        svalue message = {T_STRING, 0, {.string = make_shared_binary_charspan(m, end - start)}};
        if (error)
            my_cpp_error(state, "%O", &message);
        else
            cpp_warning(state, "%O", &message);
        free_string(message.u.string);
    }
    return end;
}

// #ifdef and #ifndef: the body from right after the name.
ptrdiff_t ifdef_directive(cpp_state *state, const cpp_text &t, ptrdiff_t p, bool out, bool negated) {
    p = cpp_skip_blanks(state, t, p, true);
    vesk_string *name = cpp_get_identifier(state, t, &p);
    // A missing name counts as not defined, so after its error #ifdef skips the body and #ifndef
    // processes it.
    bool defined = false;
    if (!name) {
        cpp_error(state, negated ? "#ifndef what?" : "#ifdef what?");
    } else {
        defined = find_cpp_define(state, name) != nullptr;
        free_string(name);
    }
    int body = CPP_ELSE_OK | CPP_IN_CONDITIONAL | (out ? 0 : CPP_REGION_SKIPPED);
    // Skips on #ifdef with an undefined name (false == false) and on #ifndef with a defined one
    // (true == true).
    if (defined == negated) body |= CPP_SKIP;
    return p + low_cpp(state, cpp_subtext(t, p), body);
}

// END_INVOCATION makes low_cpp return at once, past its check for a missing #endif; GO_ON resumes
// its loop at the position that was set.
enum directive_end { GO_ON, END_INVOCATION };

// Carries out the directive after the '#' at hash; *pos is where the main
// loop goes on.
directive_end directive(cpp_state *state, const cpp_text &t, ptrdiff_t hash, ptrdiff_t *pos, int *flags) {
    ptrdiff_t p = cpp_skip_blanks(state, t, hash + 1, true);
    INT_TYPE c = cpp_char(t, p);
    bool out = output_on(*flags);
    if (p < t.len && c == '"') {
        p++;
        vesk_string *s = cpp_read_string_literal(state, t, &p, true);
        if (out) cpp_put_string_literal(state, s);
        free_string(s);
        *pos = p;
        return GO_ON;
    }
    if (p < t.len && (c == '(' || c == '[' || c == '{')) {
        *pos = verbatim_literal(state, t, p + 1, c == '(' ? ')' : c == '[' ? ']' : '}', *flags);
        return GO_ON;
    }
    // These two names are built by include_directive. They are recognised ahead of the prefix and
    // underscore tests, which would otherwise copy the line through as plain text.
    bool internal = cpp_match_word(t, p, "string_recur", true) || cpp_match_word(t, p, "include_recur", true);
    if (!internal) {
        ptrdiff_t word_end = p;
        bool underscore = false;
        while (word_end < t.len && cpp_is_identifier_char(cpp_char(t, word_end))) {
            if (cpp_char(t, word_end) == '_') underscore = true;
            word_end++;
        }
        // With a prefix of "foo", "#foo_include" is a directive and "#include" is copied
        // unchanged. Without a prefix it is the other way round: a word with an underscore is
        // taken for somebody else's directive and copied.
        if (state->prefix) {
            bool prefixed = true;
            const vesk_string *prefix = state->prefix;
            for (ptrdiff_t i = 0; i < prefix->len && prefixed; i++)
                prefixed = p + i < t.len && cpp_char(t, p + i) == index_shared_string(prefix, i);
            prefixed = prefixed && p + prefix->len < t.len && cpp_char(t, p + prefix->len) == '_';
            if (!prefixed) {
                *pos = copy_line(state, t, hash, p);
                return GO_ON;
            }
            p += prefix->len + 1;
        } else if (underscore) {
            *pos = copy_line(state, t, hash, p);
            return GO_ON;
        }
    }
    // Advances p only on a match, so a failed test leaves the next one at the same place. Whole
    // words are compared, which is why "if" can be tested before "ifdef".
    auto word = [&](const char *w) {
        if (!cpp_match_word(t, p, w, true)) return false;
        p += ptrdiff_t(__builtin_strlen(w));
        return true;
    };
    if (word("charset")) {
        *pos = charset_directive(state, t, p, *flags);
    } else if (word("define")) {
        *pos = cpp_define_directive(state, t, p, *flags);
    } else if (word("endif")) {
        *pos = p;
        if (*flags & CPP_IN_CONDITIONAL) return END_INVOCATION;
        cpp_error(state, "Unmatched #endif.");
    } else if (word("else")) {
        if (!(*flags & CPP_ELSE_OK)) {
            cpp_error(state, "Unmatched #else.");
        }
        // If no branch has run yet, the flags go from 7 (skip, else allowed, conditional) to 4 and
        // output starts; if one has, they go from 6 to 5 and output stops. CPP_REGION_SKIPPED is
        // left alone, so an #else in a silenced region stays silent.
        if (*flags & CPP_IN_CONDITIONAL) {
            if (*flags & CPP_SKIP)
                *flags = (*flags & ~(CPP_SKIP | CPP_ELSE_OK | CPP_IN_CONDITIONAL)) | CPP_IN_CONDITIONAL;
            else
                *flags = (*flags & ~CPP_ELSE_OK) | CPP_SKIP | CPP_IN_CONDITIONAL;
        }
        *pos = p;
    } else if (word("elif") || word("elseif")) {
        if (!(*flags & CPP_ELSE_OK)) cpp_error(state, "Unmatched #elif.");
        if (!(*flags & CPP_IN_CONDITIONAL)) {
            *pos = cpp_skip_to_eol(state, t, p, true);
        } else if ((*flags & CPP_NO_OUTPUT) == CPP_SKIP) {
            if (evaluate_line(state, t, &p, *flags & ~CPP_NO_OUTPUT)) *flags &= ~CPP_SKIP;
            *flags |= CPP_IN_CONDITIONAL;
            *pos = p;
        } else {
            *pos = cpp_skip_to_eol(state, t, p, true);
            *flags |= CPP_SKIP | CPP_IN_CONDITIONAL | CPP_REGION_SKIPPED;
        }
    } else if (word("error")) {
        *pos = message_directive(state, t, p, out, true);
    } else if (word("warning")) {
        *pos = message_directive(state, t, p, out, false);
    } else if (word("if")) {
        int expression_flags = out ? 0 : CPP_REGION_SKIPPED;
        // The line is consumed in a skipped region as well, to reach the body, but the condition
        // is not evaluated there. The body still gets an invocation of its own, so that a nested
        // #endif closes its own #if and not the outer one.
        vesk_string *line = expand_line(state, t, &p, expression_flags | CPP_EXPRESSION);
        bool truth = out && cpp_evaluate_condition(state, line);
        free_string(line);
        int body = CPP_ELSE_OK | CPP_IN_CONDITIONAL | (out ? (truth ? 0 : CPP_SKIP) : CPP_REGION_SKIPPED);
        *pos = p + low_cpp(state, cpp_subtext(t, p), body);
    } else if (word("ifdef")) {
        *pos = ifdef_directive(state, t, p, out, false);
    } else if (word("ifndef")) {
        *pos = ifdef_directive(state, t, p, out, true);
    } else if (word("include_recur")) {
        *pos = include_directive(state, t, p, *flags, false, true);
    } else if (word("string_recur")) {
        *pos = include_directive(state, t, p, *flags, true, true);
    } else if (word("include")) {
        *pos = include_directive(state, t, p, *flags, false, false);
    } else if (word("string")) {
        *pos = include_directive(state, t, p, *flags, true, false);
    } else if (word("line") || (p < t.len && is_digit(cpp_char(t, p)))) {
        *pos = line_directive(state, t, p, *flags);
    } else if (word("pragma")) {
        if (out) {
            cpp_puts(state, "#pragma");
            *pos = p + low_cpp(state, cpp_subtext(t, p), *flags | CPP_LINE_MODE);
        } else {
            *pos = cpp_skip_to_eol(state, t, p, true);
        }
    } else if (word("vesk")) {
        *pos = vesk_directive(state, t, p, *flags);
    } else if (word("require")) {
        if (!out) {
            *pos = cpp_skip_to_eol(state, t, p, true);
        } else if (!evaluate_line(state, t, &p, *flags)) {
            // The position is set to the end of the text, so the rest is dropped and a caller
            // adding up positions finds nothing left either.
            state->dependencies_fail = 1;
            *pos = t.len;
            return END_INVOCATION;
        } else {
            *pos = p;
        }
    } else if (word("undefine") || word("undef")) {
        p = cpp_skip_blanks(state, t, p, true);
        vesk_string *name = cpp_get_identifier(state, t, &p);
        if (!name) {
            cpp_error(state, "Undefine what?");
        } else {
            if (out) cpp_undefine(name, state);
            free_string(name);
        }
        *pos = p;
    } else {
        ptrdiff_t start = p;
        vesk_string *name = cpp_get_identifier(state, t, &p);
        // In a skipped branch an unknown directive is reported only when picky is set. Without a
        // name p has not moved, and the loop goes on with the offending character as ordinary
        // text.
        if (out || state->picky) {
            if (name)
                my_cpp_error(state, "Unknown preprocessor directive %S.", name);
            else
                my_cpp_error(state, "Invalid preprocessor directive character at %d: '%c'.", int(start),
                             int(cpp_char(t, start)));
        }
        if (name) free_string(name);
        *pos = p;
    }
    return GO_ON;
}
} // namespace

// The result points into the same memory, so it is valid only as long as the original text. A
// position beyond the end gives an empty text instead of a negative length.
cpp_text cpp_subtext(const cpp_text &t, ptrdiff_t pos) {
    if (pos > t.len) pos = t.len;
    return cpp_text{CHARSPAN{static_cast<char *>(t.p.ptr) + (pos << t.p.shift), t.p.shift}, t.len - pos};
}

// Returns the number of characters consumed. In line mode that excludes the newline; after an
// #endif it includes the directive's word, and the caller continues behind it.
ptrdiff_t low_cpp(cpp_state *state, const cpp_text &t, int flags) {
    if (!nesting_allowed(state)) {
        cpp_error(state, "Too deep nesting of includes, conditionals or macro expansions.");
        // The text is reported as fully consumed, so that the caller moves on instead of trying
        // the same part again.
        return t.len;
    }
    state->nesting++;
    INT_TYPE start_line = state->current_line;
    ptrdiff_t pos = 0;
    while (pos < t.len) {
        INT_TYPE c = cpp_char(t, pos);
        // Worked out anew for each character, because directive changes flags through its pointer
        // when it meets #else or #elif.
        bool out = output_on(flags);
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
                if (out) cpp_put(state, ' ');
                pos = skip_spaces_and_tabs(t, pos + 1);
                continue;
            case '\n':
                if (flags & CPP_LINE_MODE) goto done;
                newline(state);
                pos = skip_spaces_and_tabs(t, pos + 1);
                continue;
            case 27:
            case 155:
                // Any following characters from 0x20 to 0x3f and then one from 0x40 to 0x7f are
                // swallowed: 155 followed by "1m" is three characters and becomes a single space.
                pos++;
                while (pos < t.len && cpp_char(t, pos) >= 0x20 && cpp_char(t, pos) <= 0x3f) pos++;
                if (pos < t.len && cpp_char(t, pos) >= 0x40 && cpp_char(t, pos) <= 0x7f) pos++;
                if (out) cpp_put(state, ' ');
                continue;
            case '"':
                if (out)
                    pos = copy_string(state, t, pos);
                else
                    pos = cpp_skip_string(state, t, pos + 1);
                continue;
            case '\'': {
                ptrdiff_t end = cpp_skip_char(state, t, pos + 1);
                if (out) cpp_put_slice(state, t, pos, end);
                pos = end;
                continue;
            }
            case '/': {
                INT_TYPE next = cpp_char(t, pos + 1);
                if (pos + 1 < t.len && (next == '/' || next == '*')) {
                    int newlines;
                    ptrdiff_t end = comment_end(state, t, pos, &newlines);
                    // A kept comment already contains its newlines, so they are only counted. A
                    // dropped one has them written after it, and a block comment leaves a space so
                    // that the tokens on both sides do not join.
                    if (state->keep_comments) {
                        cpp_put_slice(state, t, pos, end);
                        while (newlines--) cpp_count_line(state);
                    } else {
                        if (out && next == '*') cpp_put(state, ' ');
                        while (newlines--) newline(state);
                    }
                    pos = end;
                    continue;
                }
                break;
            }
            case '<':
            case '=':
            case '>': {
                ptrdiff_t end = pos;
                while (end < t.len && cpp_char(t, end) == c) end++;
                // A run of seven or more of the same character is reported, in skipped branches
                // too, but is still copied; shorter runs such as "==" pass straight through.
                if (end - pos >= 7) cpp_error(state, "Merge conflict detected.");
                if (out) cpp_put_slice(state, t, pos, end);
                pos = end;
                continue;
            }
            case '\\': {
                INT_TYPE next = cpp_char(t, pos + 1);
                ptrdiff_t after = next == '\n' ? pos + 2
                                  : next == '\r' && cpp_char(t, pos + 2) == '\n' ? pos + 3 : -1;
                if (pos + 1 < t.len && after > 0 && after <= t.len) {
                    newline(state);
                    pos = skip_spaces_and_tabs(t, after);
                    continue;
                }
                if (out) {
                    // A backslash that continues no line may begin an identifier written with an
                    // escape, so it takes the same way as a letter.
                    pos = cpp_macro_call(state, t, pos, flags);
                    continue;
                }
                break;
            }
            case '#':
                if (pos + 1 < t.len && cpp_char(t, pos + 1) == '!') {
                    pos = cpp_skip_to_eol(state, t, pos, false);
                    continue;
                }
                if (directive(state, t, pos, &pos, &flags) == END_INVOCATION) {
                    // This return bypasses the code at done, so the nesting count has to be
                    // lowered here as well.
                    state->nesting--;
                    return pos;
                }
                continue;
            default:
                if (is_digit(c)) {
                    ptrdiff_t end = pos;
                    while (end < t.len && is_digit(cpp_char(t, end))) end++;
                    if (out) cpp_put_slice(state, t, pos, end);
                    pos = end;
                    continue;
                }
                if (out && cpp_is_identifier_char(c)) {
                    pos = cpp_macro_call(state, t, pos, flags);
                    continue;
                }
                break;
        }
        if (out) cpp_put(state, c);
        pos++;
    }
done:
    // An #endif returns from inside the loop, so reaching the end of the text here means it was
    // not found. The line is set back for the message, which then names where this invocation
    // started, and is restored afterwards for the caller.
    if (flags & CPP_IN_CONDITIONAL && pos >= t.len) {
        INT_TYPE line = state->current_line;
        state->current_line = start_line;
        cpp_error(state, "End of file while searching for #endif.");
        state->current_line = line;
    }
    state->nesting--;
    return pos;
}
