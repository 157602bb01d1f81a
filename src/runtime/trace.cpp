/*
 * Composes a trace line in two stages: the callee's text is built first, then a second text adds
 * the arguments or the result, and write_line puts the source place in front and cuts the length.
 * Arguments and results are read from the top of the value stack, so a call must be traced while
 * its arguments are still there and a return while its result is. The stack dumps take another
 * path: they walk the frames of a given interpreter state and print piece by piece to stderr.
 */
#include "runtime/trace.h"

#include <cstdio>
#include <cstring>

#include "base/dynamic_buffer.h"
#include "base/heap.h"
#include "platform/port.h"
#include "program/callable.h"
#include "program/line_numbers.h"
#include "program/object.h"
#include "program/program.h"
#include "runtime/apply.h"
#include "runtime/interpret.h"
#include "threads/thread_state.h"
#include "threads/thread_table.h"
#include "values/array.h"
#include "values/describe_svalue.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "strings/stralloc.h"

namespace {

// The file and line of the innermost frame that runs code; null without one.
vesk_string *current_place(INT_TYPE *line) {
    // Frames without a pc or a code program have no position to look up, so the search moves on to
    // their callers. Whoever receives the string must release it, as write_line does.
    for (vesk_frame *f = Vesk_interpreter_pointer->frame_pointer; f; f = f->next)
        if (f->pc && frame_code_program(f)) return low_get_line(f->pc, frame_code_program(f), line);
    return nullptr;
}

// The last path component of an 8-bit file name, split at '/' (and '\\'
// with both_separators); "..." for a wide name.
const char *shown_file(vesk_string *file, bool both_separators) {
    if (file->size_shift) return "...";
    const char *name = file->str;
    for (const char *p = file->str; *p; p++)
        if (*p == '/' || (both_separators && *p == '\\')) name = p + 1;
    return name;
}

void write_line(const char *text, size_t length, bool call) {
    // In 64 bits: ten times the largest level does not fit an int.
    int64_t level = Vesk_interpreter_pointer->trace_level;
    // Level 1 allows 110 characters and level 5 allows 150; a negative level counts as 0 and
    // allows 100.
    size_t limit = size_t(10 * (level > 0 ? level : 0) + 100);
    char *cut = nullptr;
    // At limit 110 a longer text keeps 107 characters plus the dots. The 4 bytes copied last
    // include the terminating 0, which fills the limit + 1 bytes allocated. Without memory the
    // whole line is dropped.
    if (length > limit) {
        cut = static_cast<char *>(dlmalloc(limit + 1));
        if (!cut) return;
        memcpy(cut, text, limit - 3);
        memcpy(cut + limit - 3, "...", 4);
        text = cut;
    }
    INT_TYPE line = 0;
    vesk_string *file = current_place(&line);
    const char *name = file ? shown_file(file, call) : "-";
    char out[256];
    int n;
    // A call's long name goes straight into out, unpadded, avoiding place, which holds 40
    // characters. Return lines take the padded form whatever the length.
    if (call && strlen(name) >= 30) {
        n = file && line ? snprintf(out, sizeof out, "- %s:%ld: ", name, long(line))
                         : snprintf(out, sizeof out, "- %s: ", name);
    } else {
        char place[41];
        if (file && line) snprintf(place, sizeof place, "%s:%ld:", name, long(line));
        else snprintf(place, sizeof place, "%s:", name);
        n = snprintf(out, sizeof out, "- %-20s ", place);
    }
    // name may point into file's characters, so file can be released only now that out holds a
    // copy.
    if (file) free_string(file);
    // snprintf returns the length it wanted, which may exceed the buffer; the write is then held
    // to the 255 characters stored.
    write_to_stderr(out, size_t(n) < sizeof out ? size_t(n) : sizeof out - 1);
    write_to_stderr(text, strlen(text));
    write_to_stderr("\n", 1);
    dlfree(cut);
}

// Appends "%lx->" and the function's name to the global buffer.
void append_function_text(object *o, int fun) {
    char address[32];
    snprintf(address, sizeof address, "%lx->", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(o)));
    my_strcat(address);
    // Without a program there is no table to find the name in, so the text stays a bare address
    // such as "1000->".
    if (!o->prog) return;
    vesk_string *name = ID_FROM_INT(o->prog, fun)->name;
    if (name->size_shift) my_strcat("[widestring function name]");
    else my_binary_strcat(name->str, size_t(name->len));
}

// A string argument of a dump: quoted, escaped, at most 100 characters.
void dump_string(const vesk_string *s) {
    fputc('"', stderr);
    // A string of 130 characters shows its first 100 and, after the closing quote, "+[30]".
    ptrdiff_t shown = s->len < 100 ? s->len : 100;
    for (ptrdiff_t i = 0; i < shown; i++) {
        INT_TYPE c = index_shared_string(s, i);
        switch (c) {
        case '\b': fputs("\\b", stderr); break;
        case '\t': fputs("\\t", stderr); break;
        case '\n': fputs("\\n", stderr); break;
        case '\r': fputs("\\r", stderr); break;
        case '"':
        case '\\': fputc('\\', stderr), fputc(int(c), stderr); break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                fputc(int(c), stderr);
            } else {
                // Character 1 followed by '2' prints as \1""2, closing and reopening the literal,
                // where \12 would mean a newline.
                fprintf(stderr, "\\%o", unsigned(c));
                // A digit after an octal escape would read as part of it.
                if (i + 1 < shown && index_shared_string(s, i + 1) >= '0' && index_shared_string(s, i + 1) <= '9')
                    fputs("\"\"", stderr);
            }
        }
    }
    fputc('"', stderr);
    if (s->len > shown) fprintf(stderr, "+[%ld]", long(s->len - shown));
}

// Arrays, mappings and multisets show only their size, so nested or circular data cannot make the
// dump recurse.
void dump_value(const svalue *v) {
    INT_TYPE line = 0;
    switch (v->type) {
    case T_INT: fprintf(stderr, "%ld", long(v->u.integer)); break;
    case T_FLOAT: fprintf(stderr, "%f", double(v->u.float_number)); break;
    case T_ARRAY: fprintf(stderr, "array[%ld]", long(v->u.array->size)); break;
    case T_MAPPING: fprintf(stderr, "mapping[%ld]", long(v->u.mapping->data->size)); break;
    case T_MULTISET: fprintf(stderr, "multiset[%ld]", long(multiset_sizeof(v->u.multiset))); break;
    case T_OBJECT:
        if (v->u.object->prog) {
            char *file = low_get_program_line_plain(v->u.object->prog, &line, 0);
            if (file) {
                fprintf(stderr, "object(%s:%ld)", file, long(line));
                break;
            }
        }
        fputs("object", stderr);
        break;
    case T_FUNCTION:
        // The subtype tells how to read the union: SUBTYPE_CALLABLE means u.efun, while any other
        // value is a reference number in the program of u.object.
        if (v->subtype == SUBTYPE_CALLABLE) {
            vesk_string *name = v->u.efun->name;
            if (name && !name->size_shift) fputs(name->str, stderr);
            else fputs("function", stderr);
        } else if (v->u.object->prog) {
            fputs(identifier_name_text(v->u.object->prog, v->subtype), stderr);
        } else {
            fputs("0", stderr);
        }
        break;
    case T_PROGRAM: {
        char *file = low_get_program_line_plain(v->u.program, &line, 0);
        if (file) fprintf(stderr, "program(%s:%ld)", file, long(line));
        else fputs("program", stderr);
        break;
    }
    case T_STRING: dump_string(v->u.string); break;
    case T_TYPE: fputs("type-value", stderr); break;
    default: fprintf(stderr, "<Unknown %d>", int(v->type));
    }
}

void dump_frames(Vesk_interpreter *state) {
    // above bounds the slots that can belong to the frame at hand: the stack pointer for the
    // innermost frame, then the locals of the nearest inner frame that has them.
    svalue *above = state->stack_pointer;
    for (vesk_frame *f = state->frame_pointer; f; f = f->next) {
        if (!f->refs) {
            fputs("frame with no references\n", stderr);
            continue;
        }
        program *p = f->current_program;
        INT_TYPE line = 0;
        char *file = nullptr;
        if (f->pc && frame_code_program(f)) file = low_get_line_plain(f->pc, frame_code_program(f), &line, 0);
        else if (p) file = low_get_program_line_plain(p, &line, 0);
        if (file) fprintf(stderr, "%s:%ld: ", file, long(line));
        else fputs("unknown program: ", stderr);
        if (p) fprintf(stderr, "%s(", identifier_name_text(p, f->fun));
        else fputs("unknown function(", stderr);
        ptrdiff_t args = f->args;
        // Keeps the arguments out of the inner frame's slots: with args 3, locals at slot 10 and
        // above at slot 12, only two are printed.
        if (f->locals && above - f->locals < args) args = above - f->locals;
        for (ptrdiff_t i = 0; f->locals && i < args; i++) {
            if (i) fputs(", ", stderr);
            dump_value(&f->locals[i]);
        }
        fputs(")\n", stderr);
        if (f->locals) above = f->locals;
    }
}
} // namespace

extern "C" {
program *frame_code_program(const vesk_frame *f) { return f->context ? f->context->prog : nullptr; }

// With args 2 the loop describes Vesk_sp() - 2 and then Vesk_sp() - 1, so the arguments appear
// from the deepest to the topmost. Nothing is popped.
void trace_call_line(int args, const char *callee, size_t length) {
    size_t n;
    char *text = described_text(
        [&] {
            my_binary_strcat(callee, length);
            my_putchar('(');
            for (int i = 0; i < args; i++) {
                if (i) my_putchar(',');
                safe_describe_svalue(Vesk_sp() - args + i, 0, nullptr);
            }
            my_putchar(')');
        },
        &n);
    write_line(text, n, true);
    dlfree(text);
}

void trace_return_line(const char *callee, size_t length, int got_retval) {
    size_t n;
    char *text = described_text(
        [&] {
            my_binary_strcat(callee, length);
            if (got_retval) {
                my_strcat("returns: ");
                safe_describe_svalue(Vesk_sp() - 1, 0, nullptr);
            } else {
                my_strcat("returns with no value");
            }
        },
        &n);
    write_line(text, n, false);
    dlfree(text);
}

void trace_function_call(object *o, int fun, int args) {
    size_t n;
    // This text is finished before trace_call_line starts its own, so the two never fill the
    // global buffer at the same time.
    char *callee = described_text([&] { append_function_text(o, fun); }, &n);
    trace_call_line(args, callee, n);
    dlfree(callee);
}

void trace_value_call(const svalue *value, int args) {
    size_t n;
    char *callee = described_text([&] { safe_describe_svalue(value, 0, nullptr); }, &n);
    trace_call_line(args, callee, n);
    dlfree(callee);
}

void trace_return(int fun, object *o, int got_retval) {
    size_t n;
    char *callee = described_text(
        [&] {
            // A null o leaves the callee empty, so the text starts at "returns". Otherwise the
            // pieces join up as in "1000->foo() returns: 5".
            if (!o) return;
            if (!o->prog) {
                my_strcat("function in destructed object ");
                return;
            }
            append_function_text(o, fun);
            my_strcat("() ");
        },
        &n);
    trace_return_line(callee, n, got_retval);
    dlfree(callee);
}

// Tests each index and pointer before using it, so a null or out-of-range link yields a text. With
// 5 references, ref 5 is already outside. The result is not to be freed: it is a literal or the
// characters of the name string, valid only while that string lives.
const char *identifier_name_text(program *p, int ref) {
    if (!p) return "<null program *>";
    if (ref < 0 || ref >= p->num_identifier_references) return "<offset outside prog->identifier_references>";
    if (!p->identifier_references) return "<null prog->identifier_references>";
    const identifier_reference *r = &p->identifier_references[ref];
    if (r->inherit_offset >= p->num_inherits) return "<offset outside prog->inherits>";
    if (!p->inherits) return "<null prog->inherits>";
    program *inherited = p->inherits[r->inherit_offset].prog;
    if (!inherited) return "<null inherited prog>";
    if (r->identifier_offset >= inherited->num_identifiers) return "<offset outside inherited prog->identifiers>";
    if (!inherited->identifiers) return "<null inherited prog->identifiers>";
    vesk_string *name = inherited->identifiers[r->identifier_offset].name;
    if (!name) return "<null identifier->name>";
    if (name->size_shift) return "<wide identifier->name->str>";
    return name->str;
}

void dump_thread_backtrace(pid_t id) {
    thread_state *ts = find_thread_state_unlocked(id);
    if (!ts) {
        fputs("Not a Vesk thread.\n", stderr);
        return;
    }
    dump_frames(&ts->state);
}

void dump_all_thread_backtraces(void) {
    for_each_thread_state(
        [](thread_state *ts, void *) {
            // %p needs a pointer, so the id is converted through intptr_t first.
            fprintf(stderr, "\nTHREAD_ID %p (swapped %s):\n", reinterpret_cast<void *>(intptr_t(ts->id)),
                    ts->swapped ? "out" : "in");
            dump_frames(&ts->state);
        },
        nullptr);
}
}
