#include "values/describe_svalue.h"

#include "runtime/apply.h"
#include "values/array.h"
#include "values/array_text.h"
#include "program/callable.h"
#include "values/cyclic.h"
#include "base/dynamic_buffer.h"
#include "runtime/error.h"
#include "gc/gc.h"
#include "base/heap.h"
#include "runtime/interpret.h"
#include "program/lfuns.h"
#include "values/mapping.h"
#include "values/mapping_text.h"
#include "values/multiset_text.h"
#include "runtime/master.h"
#include "program/line_numbers.h"
#include "program/object.h"
#include "program/placeholders.h"
#include "platform/port.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/storage_access.h"
#include "strings/stralloc.h"
#include "values/svalue.h"
#include "values/svalue_compare.h"
#include "types/type_printing.h"

namespace {
// Raised by the safe forms: while above zero no description asks script
// code or the master.
int safe_descriptions = 0;

// The identities of the recursion guards: objects (their _sprintf, keyed by
// (object, method), and the master's describe_object, keyed by (0, object)),
// programs (keyed by (program, 0)) and modules (keyed by (object, 0)).
const char object_guard = 0;
const char program_guard = 0;
const char module_guard = 0;

// Native-stack bytes an object's _sprintf must find left.
constexpr ptrdiff_t SPRINTF_C_STACK_ROOM = 1016;
// Characters that the compact form shows of a long string.
constexpr ptrdiff_t COMPACT_STRING_LENGTH = 80;

void append_text(const char *text) { my_strcat(text); }

void append_escape(INT_TYPE ch) {
    char escape[16];
    snprintf(escape, sizeof escape, ch >= 0 && ch <= 0xffff ? "\\u%04x" : "\\U%08x", unsigned(ch));
    append_text(escape);
}

// Printable by the C locale's rules, whatever locale the process runs in,
// so that descriptions do not change with the user's locale.
bool printable(INT_TYPE ch) { return ch >= 0x20 && ch <= 0x7e; }

// The first len characters of a string as one or more adjacent quoted
// literals, one per line.
void describe_string(const vesk_string *s, ptrdiff_t len, int indent) {
    my_putchar('"');
    for (ptrdiff_t i = 0; i < len; i++) {
        INT_TYPE ch = index_shared_string(s, i);
        switch (ch) {
            case 7: append_text("\\a"); continue;
            case 8: append_text("\\b"); continue;
            case 9: append_text("\\t"); continue;
            case 11: append_text("\\v"); continue;
            case 12: append_text("\\f"); continue;
            case 13: append_text("\\r"); continue;
            case '"': append_text("\\\""); continue;
            case '\\': append_text("\\\\"); continue;
            case '\n':
                append_text("\\n");
                if (i + 1 < len) {
                    append_text("\"\n");
                    for (int k = 2; k < indent; k++) my_putchar(' ');
                    my_putchar('"');
                }
                continue;
        }
        if (ch > 0xff || ch < 0) {
            append_escape(ch);
        } else if (printable(ch)) {
            my_putchar(int(ch));
        } else {
            // An octal escape must not swallow a digit that follows it.
            INT_TYPE next = i + 1 < len ? index_shared_string(s, i + 1) : 0;
            char escape[16];
            snprintf(escape, sizeof escape, (next >= '0' && next <= '9') ? "\\%o\"\"" : "\\%o", unsigned(ch));
            append_text(escape);
        }
    }
    my_putchar('"');
}

// Texts from _sprintf and the master, and names, unquoted. Characters that
// are not printable (other than newline and carriage return) become \u or
// \U escapes; so that the text still reads back as these escapes, a 'u' or
// 'U' after an odd run of backslashes is doubled and an escape after one is
// preceded by "u005c".
void append_plain_string(const vesk_string *s) {
    ptrdiff_t backslashes = 0;
    for (ptrdiff_t i = 0; i < s->len; i++) {
        INT_TYPE ch = index_shared_string(s, i);
        if (ch == '\\') {
            my_putchar('\\');
            backslashes++;
            continue;
        }
        if (ch == 'u' || ch == 'U') {
            if (backslashes & 1) my_putchar(int(ch));
            my_putchar(int(ch));
        } else if (!printable(ch) && ch != '\n' && ch != '\r') {
            if (backslashes & 1) append_text("u005c");
            append_escape(ch);
        } else {
            my_putchar(int(ch));
        }
        backslashes = 0;
    }
}

// Whether script code or the master may be asked about a thing of p.
bool may_ask(const program *p) {
    const Vesk_interpreter *state = Vesk_interpreter_pointer;
    return (p->flags & PROGRAM_FINISHED) && state && state->evaluator_stack && !gc_holds_released_things() &&
           !safe_descriptions;
}

// The further conditions of an object's _sprintf and describe_object.
bool object_may_ask(const program *p) {
    if (!may_ask(p)) return false;
    const Vesk_interpreter *state = Vesk_interpreter_pointer;
    if (vesk_stack_depth() + state->svalue_stack_margin + 50 >= Vesk_stack_size) return false;
    // The frame address lies on the real stack also when locals do not.
    const char *here = static_cast<const char *>(__builtin_frame_address(0));
    return here - state->c_stack_limit >= state->c_stack_margin + SPRINTF_C_STACK_ROOM;
}

// Runs call, which leaves one result on the stack, under the guard (op, a,
// b) with the buffer put aside and tracing off. A true result is the
// description: a string is written as plain text, anything else as the
// illegal text. False when the guard was active or the result false.
template <class Call>
bool describe_by_call(const void *op, const void *a, const void *b, const char *illegal, Call call) {
    cyclic_record guard;
    if (begin_cyclic(&guard, op, current_thread_id(), a, b)) {
        unlink_cyclic(&guard);
        return false;
    }
    dynamic_buffer saved;
    save_buffer(&saved);
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    int trace_level = state->trace_level;
    state->trace_level = 0;
    call();
    state->trace_level = trace_level;
    restore_buffer(&saved);
    unlink_cyclic(&guard);
    svalue *result = Vesk_sp() - 1;
    bool written = svalue_is_true(result);
    if (written) {
        if (result->type == T_STRING)
            append_plain_string(result->u.string);
        else
            append_text(illegal);
    }
    pop_stack();
    return written;
}

// Asks the master's method about the value, when there is a master with
// that method.
bool describe_by_master(master_method method, const svalue *value, const void *op, const void *a,
                        const void *b, const char *illegal) {
    object *master = get_master();
    if (!master || find_master_method(master, method) < 0) return false;
    return describe_by_call(op, a, b, illegal, [=] {
        push_svalue(value);
        safe_apply_master(method, 1);
    });
}

// The object's _sprintf('O', (["indent": indent])) through the inherit the
// value names.
bool describe_by_sprintf(object *o, int inherit_number, int indent) {
    const inherit *inh = &o->prog->inherits[inherit_number];
    int ref = lookup_lfun(inh->prog, LFUN__SPRINTF);
    if (ref < 0) return false;
    ref += inh->identifier_level;
    static vesk_string *indent_key = make_shared_string("indent");
    return describe_by_call(&object_guard, o, reinterpret_cast<const void *>(intptr_t(ref)),
                            "(object returned illegal value from _sprintf)", [=] {
                                push_int('O');
                                mapping *options = allocate_mapping(1);
                                svalue n = {T_INT, 0, {.integer = indent}};
                                mapping_string_insert(options, indent_key, &n);
                                *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = options}};
                                recovery_context r;
                                if (SETJMP_SP(r, 2)) {
                                    call_handle_error();
                                    push_int(0);
                                } else {
                                    mega_apply(APPLY_LOW, 2, o, ref);
                                }
                                UNSETJMP(r);
                            });
}

// The kind, followed by the program's file and line as "(file:line)" when
// its line-number stream names a file (":line" only for a line other than 0).
void append_place(const char *kind, program *p) {
    INT_TYPE line = 0;
    const char *file = low_get_program_line_plain(p, &line, 0);
    append_text(kind);
    if (!file) return;
    my_putchar('(');
    append_text(file);
    if (line) {
        char number[24];
        snprintf(number, sizeof number, ":%ld", long(line));
        append_text(number);
    }
    my_putchar(')');
}

void describe_object(const svalue *value, int indent) {
    object *o = value->u.object;
    if (!o->prog) {
        append_text("0");
        return;
    }
    if (value->subtype < o->prog->num_inherits && object_may_ask(o->prog->inherits[value->subtype].prog) &&
        describe_by_sprintf(o, value->subtype, indent))
        return;
    // An object destructed meanwhile reads as 0.
    if (o->prog && object_may_ask(o->prog) &&
        describe_by_master(MASTER_DESCRIBE_OBJECT, value, &object_guard, nullptr, o,
                           "(master returned illegal value from describe_object)"))
        return;
    if (!o->prog) {
        append_text("0");
        return;
    }
    append_place("object", value->subtype < o->prog->num_inherits ? o->prog->inherits[value->subtype].prog
                                                                  : o->prog);
}

void describe_function(const svalue *value) {
    if (value->subtype == SUBTYPE_CALLABLE) {
        append_plain_string(value->u.efun->name);
        return;
    }
    object *o = value->u.object;
    if (o->prog && o->prog == vesk_trampoline_program) {
        // A trampoline stands for the function it binds to its frame.
        auto *t = static_cast<const trampoline_storage *>(get_storage(o, vesk_trampoline_program));
        object *bound = t->frame ? t->frame->current_object : nullptr;
        if (!bound || !bound->prog) {
            append_text("function");
            return;
        }
        const svalue function = {T_FUNCTION, uint16_t(t->func), {.object = bound}};
        describe_function(&function);
        return;
    }
    if (!o->prog) {
        append_text("0");
        return;
    }
    identifier *id = ID_FROM_INT(o->prog, value->subtype);
    if (!id->name) {
        append_text("function");
        return;
    }
    if (may_ask(o->prog)) {
        svalue module = {T_OBJECT, 0, {.object = o}};
        describe_by_master(MASTER_DESCRIBE_MODULE, &module, &module_guard, o, nullptr,
                           "(master returned illegal value from describe_module)");
    }
    append_plain_string(id->name);
}

void describe_program(const svalue *value) {
    program *p = value->u.program;
    if (may_ask(p) && describe_by_master(MASTER_DESCRIBE_PROGRAM, value, &program_guard, p, nullptr,
                                         "(master returned illegal value from describe_program)"))
        return;
    append_place("program", p);
}

// Runs body with the safe counter raised; an error thrown through it lowers
// the counter again.
void lower_safe_descriptions(void *) { safe_descriptions--; }
template <class Body> void safely(Body body) {
    safe_descriptions++;
    onerror_entry cleanup;
    set_onerror(&cleanup, lower_safe_descriptions, nullptr);
    body();
    call_and_unset_onerror(&cleanup);
}

// Writes what describe appends to the global buffer to the stream.
template <class Describe> void print_described(FILE *stream, const Describe &describe) {
    size_t length;
    char *text = described_text(describe, &length);
    for (size_t done = 0; done < length;) {
        size_t n = fwrite(text + done, 1, length - done, stream);
        if (!n) break;
        done += n;
    }
    dlfree(text);
}

// The full value of a short value: the integer 0 for a null counted pointer.
svalue from_short(const short_svalue *value, int kind) {
    if (refcounted_type(unsigned(kind)) && !value->ptr) return svalue_int_zero;
    svalue full = {uint16_t(kind), 0, {}};
    full.u = *value;
    return full;
}
} // namespace

char *described_text(void (*describe)(const void *context), const void *context, size_t *length) {
    dynamic_buffer saved;
    init_buf(&saved);
    onerror_entry cleanup;
    set_onerror(&cleanup, abandon_buf_on_error, &saved);
    describe(context);
    unset_onerror(&cleanup);
    return complex_free_buf(&saved, length);
}

bool describe_cycle(const void *container, const comparison_chain *chain) {
    long depth = 0;
    for (const comparison_chain *link = chain; link; link = link->next, depth++) {
        if (link->a != container) continue;
        char text[24];
        snprintf(text, sizeof text, "@%ld", depth);
        append_text(text);
        return true;
    }
    return false;
}

extern "C" {

void describe_svalue(const svalue *value, int indent, const comparison_chain *chain) {
    check_c_stack(250);
    char text[VESK_FLOAT_TEXT_SIZE];
    indent += 2;
    switch (value->type) {
        case T_INT:
            snprintf(text, sizeof text, "%ld", long(value->u.integer));
            append_text(text);
            break;
        case T_FLOAT:
            format_vesk_float(text, value->u.float_number);
            append_text(text);
            break;
        case T_ARRAY: describe_array(value->u.array, chain, indent); break;
        case T_MAPPING: describe_mapping(value->u.mapping, chain, indent); break;
        case T_MULTISET: describe_multiset_value(value->u.multiset, indent, chain); break;
        case T_STRING: describe_string(value->u.string, value->u.string->len, indent); break;
        case T_TYPE: describe_type(value->u.type); break;
        case T_OBJECT: describe_object(value, indent); break;
        case T_FUNCTION: describe_function(value); break;
        case T_PROGRAM: describe_program(value); break;
        default:
            snprintf(text, sizeof text, "<Unknown %d>", int(value->type));
            append_text(text);
    }
}

void safe_describe_svalue(const svalue *value, int indent, const comparison_chain *chain) {
    safely([=] { describe_svalue(value, indent, chain); });
}

void print_svalue(FILE *stream, const svalue *value) {
    print_described(stream, [=] { describe_svalue(value, 0, nullptr); });
}

void safe_print_svalue(FILE *stream, const svalue *value) {
    safely([=] { print_svalue(stream, value); });
}

void print_short_svalue(FILE *stream, const short_svalue *value, int kind) {
    svalue full = from_short(value, kind);
    print_svalue(stream, &full);
}

void safe_print_short_svalue(FILE *stream, const short_svalue *value, int kind) {
    safely([=] { print_short_svalue(stream, value, kind); });
}

void print_svalue_compact(FILE *stream, const svalue *value) {
    char text[48];
    switch (value->type) {
        case T_ARRAY:
            snprintf(text, sizeof text, "array of size %d", int(value->u.array->size));
            fputs(text, stream);
            return;
        case T_MAPPING:
            snprintf(text, sizeof text, "mapping of size %d", int(value->u.mapping->data->size));
            fputs(text, stream);
            return;
        case T_STRING: {
            const vesk_string *s = value->u.string;
            if (s->len <= COMPACT_STRING_LENGTH) break;
            print_described(stream, [=] {
                check_c_stack(250);
                describe_string(s, COMPACT_STRING_LENGTH, 2);
                char more[48];
                snprintf(more, sizeof more, "... (%ld chars more)", long(s->len - COMPACT_STRING_LENGTH));
                append_text(more);
            });
            return;
        }
    }
    print_svalue(stream, value);
}

void print_short_svalue_compact(FILE *stream, const short_svalue *value, int kind) {
    svalue full = from_short(value, kind);
    print_svalue_compact(stream, &full);
}

void safe_print_svalue_compact(FILE *stream, const svalue *value) {
    safely([=] { print_svalue_compact(stream, value); });
}

void safe_print_short_svalue_compact(FILE *stream, const short_svalue *value, int kind) {
    safely([=] { print_short_svalue_compact(stream, value, kind); });
}
}
