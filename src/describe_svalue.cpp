/*
 * Turns one value into readable text at the end of the global string buffer. describe_svalue
 * chooses by type tag and hands strings, types, objects and functions to helpers that append their
 * text as they go. An object is first asked through its own _sprintf; the global buffer is set
 * aside for that call and put back afterwards, so the method may use the buffer itself. When the
 * method declines or fails, a fixed word stands for the object.
 */
#include "describe_svalue.h"

#include <cctype>
#include <cstdio>

#include "apply.h"
#include "callable.h"
#include "cyclic.h"
#include "dynamic_buffer.h"
#include "error.h"
#include "interpret.h"
#include "mapping.h"
#include "object.h"
#include "port.h"
#include "program.h"
#include "svalue_compare.h"
#include "stralloc.h"
#include "svalue.h"
#include "type_printing.h"

namespace {
void append_text(const char *text) { my_strcat(text); }

// A string as one or more adjacent quoted literals, one per line.
void describe_string(const vesk_string *s, int indent) {
    // Room for the longest escape: \U with eight hex digits, ten characters and the terminator.
    char escape[16];
    my_putchar('"');
    for (ptrdiff_t i = 0; i < s->len; i++) {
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
            // A newline in mid-string closes the literal and opens another on the next line. The
            // loop starts at 2 because describe_svalue has already added 2 to the indent: a
            // caller's 0 arrives as 2 and gives no spaces, a 4 arrives as 6 and gives four.
            case '\n':
                append_text("\\n");
                if (i + 1 < s->len) {
                    append_text("\"\n");
                    for (int k = 2; k < indent; k++) my_putchar(' ');
                    my_putchar('"');
                }
                continue;
        }
        if (ch < 0 || ch > 0xffff) {
            snprintf(escape, sizeof escape, "\\U%08x", unsigned(ch));
        } else if (ch > 0xff) {
            snprintf(escape, sizeof escape, "\\u%04x", unsigned(ch));
        } else if (isprint(ch)) {
            my_putchar(ch);
            continue;
        } else {
            // An octal escape must not swallow a digit that follows it.
            INT_TYPE next = i + 1 < s->len ? index_shared_string(s, i + 1) : 0;
            // Character 1 before the digit 2 comes out as \1""2, where the two quotes end one
            // literal and start the next. At the end of the string next is 0, which is no digit.
            snprintf(escape, sizeof escape, (next >= '0' && next <= '9') ? "\\%o\"\"" : "\\%o",
                     unsigned(ch));
        }
        append_text(escape);
    }
    my_putchar('"');
}
// The characters of a name as they are; wider characters as escapes.
void append_plain(const vesk_string *s) {
    if (s->size_shift == 0) {
        my_binary_strcat(s->str, size_t(s->len));
        return;
    }
    char escape[16];
    for (ptrdiff_t i = 0; i < s->len; i++) {
        INT_TYPE ch = index_shared_string(s, i);
        if (ch >= 0 && ch < 256) {
            my_putchar(ch);
            continue;
        }
        snprintf(escape, sizeof escape, ch > 0xffff || ch < 0 ? "\\U%08x" : "\\u%04x", unsigned(ch));
        append_text(escape);
    }
}

// The identity of the guard of an object's _sprintf.
const char object_sprintf_guard = 0;

// An object asked to describe itself with _sprintf('O', (["indent": n])):
// true when it wrote a description.
bool describe_by_sprintf(const svalue *value, int indent) {
    object *o = value->u.object;
    program *p = o->prog;
    // The subtype is the inherit through which the object is seen, so it has to index the
    // program's inherits table.
    if (!(p->flags & PROGRAM_FINISHED) || value->subtype >= p->num_inherits) return false;
    if (vesk_stack_depth() + Vesk_interpreter_pointer->svalue_stack_margin + 50 >= Vesk_stack_size)
        return false;
    const inherit *inh = &p->inherits[value->subtype];
    vesk_string *name = make_shared_string("_sprintf");
    int ref = find_reference_by_name(inh->prog, name);
    free_string(name);
    if (ref < 0) return false;
    // The lookup numbered the method within the inherited program; adding the level gives its
    // number in the object's own program, so 3 with a level of 10 becomes 13.
    ref += inh->identifier_level;
    cyclic_record guard;
    // A hit means this method is already running on this object in this thread, for instance
    // because it describes itself. Declining ends the recursion. The record lives in this stack
    // frame, so it is unlinked on both ways out.
    if (begin_cyclic(&guard, &object_sprintf_guard, current_thread_id(), o, reinterpret_cast<void *>(intptr_t(ref)))) {
        unlink_cyclic(&guard);
        return false;
    }
    dynamic_buffer saved;
    save_buffer(&saved);
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    int trace_level = state->trace_level;
    state->trace_level = 0;
    push_int('O');
    mapping *options = allocate_mapping(1);
    vesk_string *key = make_shared_string("indent");
    svalue n = {T_INT, 0, {.integer = indent}};
    mapping_string_insert(options, key, &n);
    free_string(key);
    svalue *s = Vesk_sp()++;
    *s = {T_MAPPING, 0, {.mapping = options}};
    recovery_context r;
    // An error in the method becomes 0, the same as declining. The two arguments are gone in
    // either branch and one value stands in their place, which is read as the result below.
    if (SETJMP_SP(r, 2)) {
        call_handle_error();
        push_int(0);
    } else {
        mega_apply(APPLY_LOW, 2, o, ref);
    }
    UNSETJMP(r);
    state->trace_level = trace_level;
    restore_buffer(&saved);
    unlink_cyclic(&guard);
    svalue *result = Vesk_sp() - 1;
    bool written = svalue_is_true(result);
    // Appending has to wait until the outer buffer is back. A true result that is no string also
    // counts as written, so the caller adds nothing after the notice.
    if (written) {
        if (result->type == T_STRING)
            append_plain(result->u.string);
        else
            append_text("(object returned illegal value from _sprintf)");
    }
    pop_stack();
    return written;
}

void describe_object(const svalue *value, int indent) {
    // An object without a program has been destructed and has no method to ask.
    if (!value->u.object->prog) {
        append_text("0");
        return;
    }
    if (describe_by_sprintf(value, indent)) return;
    // An object that _sprintf destructed reads as 0. Programs carry no
    // line-number stream yet, so no file is known.
    append_text(value->u.object->prog ? "object" : "0");
}

void describe_function(const svalue *value) {
    // A callable carries its name itself. Otherwise the subtype is a reference number that means
    // something just within the object's program, which is gone once the object is destructed.
    if (value->subtype == SUBTYPE_CALLABLE) {
        append_plain(value->u.efun->name);
        return;
    }
    program *p = value->u.object->prog;
    if (!p) {
        append_text("0");
        return;
    }
    identifier *id = ID_FROM_INT(p, value->subtype);
    if (id->name)
        append_plain(id->name);
    else
        append_text("function");
}
} // namespace

extern "C" {

void describe_svalue(const svalue *value, int indent, void *) {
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
        case T_STRING: describe_string(value->u.string, indent); break;
        case T_TYPE: describe_type(value->u.type); break;
        case T_OBJECT: describe_object(value, indent); break;
        case T_FUNCTION: describe_function(value); break;
        case T_PROGRAM: append_text("program"); break;
        default:
            snprintf(text, sizeof text, "<Unknown %d>", int(value->type));
            append_text(text);
    }
}
}
