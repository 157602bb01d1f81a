// Buffer: appending values and integers, and handing data to the output
// callback.
#include <cstring>

#include <gmp.h>

#include "io/fd_callback_box.h"
#include "io/fd_ops.h"
#include "library/memory_object.h"
#include "library/sprintf.h"
#include "modules/_Stdio/buffer_internal.h"
#include "modules/_Stdio/buffer_memory.h"
#include "modules/_Stdio/buffer_methods.h"
#include "modules/_Stdio/fd_class.h"
#include "platform/errno_map.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"
#include "values/array.h"
#include "values/cyclic.h"
#include "values/svalue_compare.h"

namespace {

// Only the address is used: it tags the cyclic records of both value_length and
// buffer_append_value.
const char append_operation = 0;

// Big-endian: fills from the last byte back, taking the low eight bits each turn, so 300 (0x012c)
// in width 2 becomes 01 2c. Higher bytes that do not fit are dropped without an error, and a width
// over 8 is filled up with copies of the sign.
void write_int(uint8_t *to, uint32_t width, int64_t v) {
    for (uint32_t i = width; i-- > 0;) {
        to[i] = uint8_t(v);
        v >>= 8;
    }
}

void append_int(buffer_storage *b, uint32_t width, int64_t v) {
    write_int(buffer_reserve(b, width), width, v);
    buffer_commit(b, width);
}

// The onerror handler for append_bignum's temporary, which would leak if the conversion, the size
// check or the reserve raised.
void clear_mpz(void *z) { mpz_clear(static_cast<mpz_ptr>(z)); }

// Appends the big integer v in width bytes, two's complement.
void append_bignum(buffer_storage *b, uint32_t width, svalue *v) {
    mpz_t t;
    mpz_init(t);
    onerror_entry cleanup;
    set_onerror(&cleanup, clear_mpz, t);
    if (!mpz_from_svalue(t, v)) Vesk_error("Non integer argument\n");
    bool negative = mpz_sgn(t) < 0;
    // The two's complement of a negative v is the inverse of -v-1. Adding 1 leaves that magnitude
    // in t, and mpz_export ignores the sign. For -2, t becomes -1, is exported as 01 and inverted
    // to fe.
    if (negative) mpz_add_ui(t, t, 1);
    size_t bytes = (mpz_sizeinbase(t, 2) + 7) / 8;
    // mpz_sizeinbase gives 1 even for zero, so 0 and -1 (now also 0) are set to no digit bytes
    // here. They come out as all 00 and, after the inversion, all ff.
    if (!mpz_sgn(t)) bytes = 0;
    if (bytes > width) Vesk_error("Number too large to store in %d bits\n", int(width * 8));
    uint8_t *to = buffer_reserve(b, width);
    // The digits are exported right-aligned, so these zeros remain as the leading bytes: 5 in
    // width 4 is written at offset 3, giving 00 00 00 05.
    memset(to, 0, width);
    if (bytes) mpz_export(to + width - bytes, nullptr, 1, 1, 1, 0, t);
    if (negative)
        for (uint32_t i = 0; i < width; i++) to[i] = uint8_t(~to[i]);
    call_and_unset_onerror(&cleanup);
    buffer_commit(b, width);
}

// An object, or the function of an object, that has not been destructed;
// every other callable counts as alive.
bool callable_alive(const svalue *f) {
    // Tested first because u.object is not to be read for this subtype. Callers must pass an
    // object or a function; an int, as in an unset output, has to be ruled out beforehand.
    if (f->type == T_FUNCTION && f->subtype == SUBTYPE_CALLABLE) return true;
    return f->u.object->prog != nullptr;
}

bool is_int(const svalue *v) { return v->type == T_INT; }

// An object that converts to a big integer.
bool is_integer_object(svalue *v) {
    if (v->type != T_OBJECT) return false;
    mpz_t t;
    mpz_init(t);
    bool ok = mpz_from_svalue(t, v);
    mpz_clear(t);
    return ok;
}

// Counts the bytes buffer_append_value would add, so that add_hstring can write the length first.
// An int is one byte and arrays are summed recursively: an array of 65 and "abc" gives 1 + 3 = 4.
// Wide strings, objects without memory and other types reach the error at the bottom.
int64_t value_length(const svalue *v) {
    switch (v->type) {
    case T_INT: return 1;
    case T_STRING:
        if (!v->u.string->size_shift) return v->u.string->len;
        break;
    case T_OBJECT: {
        ptrdiff_t len = 0;
        if (get_memory_object_memory(v->u.object, nullptr, &len, nullptr)) return len;
        break;
    }
    case T_ARRAY: {
        cyclic_record guard;
        if (begin_cyclic(&guard, &append_operation, current_thread_id(), v->u.array, nullptr)) {
            unlink_cyclic(&guard);
            Vesk_error("Attempt to append a cyclic array to a buffer.\n");
        }
        int64_t total = 0;
        for (ptrdiff_t i = 0; i < v->u.array->size; i++) total += value_length(&v->u.array->item[i]);
        unlink_cyclic(&guard);
        return total;
    }
    default: break;
    }
    Vesk_error("Illegal argument (not an 8bit string or 8bit buffer object)\n");
}

void unlink_guard(void *g) { unlink_cyclic(static_cast<cyclic_record *>(g)); }

// The arguments stay on the stack until all are appended, so their references last through an
// output callback. Each slot is found from the current stack top, which buffer_append_value must
// therefore leave where it was.
void add_method(int args) {
    buffer_storage *b = buffer_this();
    for (int i = 0; i < args; i++) buffer_append_value(b, Vesk_sp() - args + i);
    pop_n_elems(args);
    push_buffer_self(b);
}

// The parameter which counts from 1. It is compared with args first, so a missing argument raises
// before its slot is read.
INT_TYPE int_arg(const char *name, int args, int which) {
    svalue *v = Vesk_sp() - args + which - 1;
    if (which > args || v->type != T_INT) bad_argument(name, args, which, "int");
    return v->u.integer;
}

// The argument is checked before the buffer is touched. Only the low bytes are stored:
// add_int8(300) appends 2c, as 300 is 0x12c.
void add_fixed(const char *name, int args, uint32_t width) {
    int64_t v = int_arg(name, args, 1);
    buffer_storage *b = buffer_this();
    append_int(b, width, v);
    pop_n_elems(args);
    push_buffer_self(b);
}

// The write method of the object, looked up at the value's inherit level.
void replace_by_write(svalue *f) {
    object *o = f->u.object;
    // In an object value the subtype is an inherit number. The index found in that inherit's
    // program is relative to it, and adding the identifier level makes it valid for the whole
    // object. The subtype may be overwritten only after both uses.
    int fun = o->prog ? find_identifier("write", o->prog->inherits[f->subtype].prog) : -1;
    if (fun < 0) Vesk_error("Function \"write\" not available in object.\n");
    fun += o->prog->inherits[f->subtype].identifier_level;
    f->type = T_FUNCTION;
    f->subtype = uint16_t(fun);
}

// The Fd whose own write the callback is, or null.
fd_storage *fd_of_own_write(const svalue *f) {
    if (f->type != T_FUNCTION || f->subtype == SUBTYPE_CALLABLE) return nullptr;
    object *o = f->u.object;
    if (!o->prog || !file_program) return nullptr;
    // Both tests are needed: the first that the function comes from the Fd class, the second that
    // it is fd_write itself. A write overridden in an inheriting class gives null and is called
    // like any other callback.
    if (INHERIT_FROM_INT(o->prog, f->subtype)->prog != file_program) return nullptr;
    if (ID_FROM_INT(o->prog, f->subtype)->func.c_fun != fd_write) return nullptr;
    return fd_storage_of_object(o);
}

// Forgets write events already reported, then arms the write event for an Fd in a backend. For one
// outside every backend the arming is left to the caller: buffer_trigger_output does it,
// output_to_fd does not.
void rearm_write(fd_storage *s) {
    s->box.revents &= ~((1 << FD_EVENT_WRITE) | (1 << FD_EVENT_WRITE_OOB));
    if (s->box.backend) fd_rearm_if_set(s, FD_EVENT_WRITE);
}

// Takes n bytes off the buffer as a string, passes them to the callback and puts back what was not
// accepted: with n = 100 and a result of 30, 70 bytes return. The result is the accepted count, 0
// when no string could be read, or -1 when n is not positive or the callback returned a negative
// value.
int64_t call_write(buffer_storage *b, int64_t n, svalue *callback) {
    if (n <= 0) return -1;
    b->move_locks++;
    vesk_string *s = buffer_read_string(b, n);
    if (!s) {
        b->move_locks--;
        return 0;
    }
    // Set before the call, so that data the callback itself appends does not start a nested
    // output. It is still set on return, which holds back further triggers until it is cleared.
    b->output_triggered = 1;
    push_string(s);
    apply_svalue(callback, 1);
    svalue *r = Vesk_sp() - 1;
    if (r->type != T_INT) {
        b->move_locks--;
        Vesk_error("Invalid return value from write callback.\n");
    }
    int64_t w = r->u.integer;
    pop_stack();
    b->move_locks--;
    if (w < 0) {
        buffer_unread(b, n);
        return -1;
    }
    if (w < n) buffer_unread(b, n - w);
    return w;
}

int64_t output_to_fd(buffer_storage *b, fd_storage *s, int64_t n) {
    int64_t written = 0;
    while (written < n) {
        int64_t chunk = n - written < 32768 ? n - written : 32768;
        ptrdiff_t w = debug_fd_write(s->box.fd, buffer_unread_bytes(b), size_t(chunk));
        // An interrupted write is simply retried. Any other failure, or a write of 0 bytes, ends
        // the loop and leaves the errno in the Fd; bytes written before it are still reported, and
        // -1 means that none were.
        if (w < 0 && *fd_errno_location() == VESK_EINTR) continue;
        if (w <= 0) {
            s->my_errno = *fd_errno_location();
            if (!written) written = -1;
            break;
        }
        // Advances by what was really written, so after a short write the next turn continues with
        // the remainder.
        b->read_pos += uint32_t(w);
        written += w;
        rearm_write(s);
    }
    return written;
}

} // namespace

// The n bytes must already lie in reserved room. The trigger may run a callback that uses the
// buffer, so pointers into its data must not be relied on afterwards.
void buffer_commit(buffer_storage *b, uint32_t n) {
    b->end += n;
    buffer_trigger_output(b);
}

// The bytes must not lie in this buffer's own data, since the reserve may move it before the copy.
// With n = 0 nothing is copied, but the output trigger still runs.
void buffer_append(buffer_storage *b, const void *bytes, uint32_t n) {
    uint8_t *to = buffer_reserve(b, n);
    if (n) memcpy(to, bytes, n);
    buffer_commit(b, n);
}

// An int gives its low byte, so 256 appends 00. An empty string returns before its width is looked
// at, and types without a case are ignored without an error.
void buffer_append_value(buffer_storage *b, const svalue *v) {
    switch (v->type) {
    case T_INT: {
        uint8_t byte = uint8_t(v->u.integer);
        buffer_append(b, &byte, 1);
        return;
    }
    case T_STRING: {
        vesk_string *s = v->u.string;
        if (!s->len) return;
        if (s->size_shift) Vesk_error("Buffer only handles 8bit data\n");
        if (uint64_t(s->len) > 0xffffffffu)
            Vesk_error("Too large buffer, can not have more than %lu bytes", 4294967295ul);
        // A buffer without data adopts the string instead of copying it: data points straight at
        // its characters, and the added reference keeps them alive.
        if (!b->data) {
            b->memory = buffer_memory_new();
            b->memory->string = add_ref(s);
            b->data = reinterpret_cast<uint8_t *>(s->str);
            b->end = uint32_t(s->len);
            buffer_trigger_output(b);
            return;
        }
        buffer_append(b, s->str, uint32_t(s->len));
        return;
    }
    case T_OBJECT: {
        void *ptr = nullptr;
        ptrdiff_t len = 0;
        int kind = get_memory_object_memory(v->u.object, &ptr, &len, nullptr);
        if (!kind) Vesk_error("Unsupported argument type\n");
        if (uint64_t(len) > 0xffffffffu)
            Vesk_error("Too large buffer, can not have more than %lu bytes", 4294967295ul);
        if (!len) return;
        if (!b->data && kind == MEMORY_OBJECT_MEMORY) {
            // Borrowed in place: the Memory object keeps its block while the
            // borrow lasts (its free and allocate raise meanwhile).
            b->memory = buffer_memory_new();
            b->memory->memory_object = v->u.object;
            v->u.object->refs++;
            borrow_memory_object_memory(v->u.object);
            b->data = static_cast<uint8_t *>(ptr);
            b->end = uint32_t(len);
            return;
        }
        // This buffer's own unread data moves when the buffer grows.
        if (buffer_storage_of_object(v->u.object) == b && len) {
            uint32_t n = uint32_t(len);
            // ptr was fetched before this reserve and may be stale after it, so the source is
            // asked for again below.
            uint8_t *to = buffer_reserve(b, n);
            memcpy(to, buffer_unread_bytes(b), n);
            buffer_commit(b, n);
            return;
        }
        buffer_append(b, ptr, uint32_t(len));
        return;
    }
    case T_ARRAY: {
        // Nested arrays are appended by recursion, one level per frame.
        check_c_stack(1024);
        cyclic_record guard;
        // The record is keyed on the buffer and the array together. Meeting an array again inside
        // itself raises, while the same array twice in a row is fine, because its guard is
        // unlinked after each pass.
        if (begin_cyclic(&guard, &append_operation, current_thread_id(), b, v->u.array)) {
            unlink_cyclic(&guard);
            Vesk_error("Attempt to append a cyclic array to a buffer.\n");
        }
        onerror_entry cleanup;
        // Appending an item may raise, and the guard lives in this frame, so it must be unlinked
        // on that way out too.
        set_onerror(&cleanup, unlink_guard, &guard);
        array *a = v->u.array;
        for (ptrdiff_t i = 0; i < a->size; i++) buffer_append_value(b, &a->item[i]);
        call_and_unset_onerror(&cleanup);
        return;
    }
    default: return;
    }
}

// Starts output once, then stays quiet until output_triggered is cleared. An int means no callback
// is set, and a destructed callback is replaced by 0. For an Fd's own write nothing is written
// here: its write event is armed instead. Any other callback is called at once with at most 100
// bytes.
void buffer_trigger_output(buffer_storage *b) {
    svalue *out = &b->output;
    if (b->output_triggered || (out->type == T_INT)) return;
    if (!callable_alive(out)) {
        free_svalue(out);
        *out = {T_INT, 0, {.integer = 0}};
        return;
    }
    if (fd_storage *s = fd_of_own_write(out)) {
        rearm_write(s);
        if (!s->box.backend) fd_rearm_if_set(s, FD_EVENT_WRITE);
        b->output_triggered = 1;
        return;
    }
    int64_t unread = b->end - b->read_pos;
    svalue callback = *out;
    call_write(b, unread < 100 ? unread : 100, &callback);
}

void buffer_add(int args) { add_method(args); }
void buffer_add_int8(int args) { add_fixed("add_int8", args, 1); }
void buffer_add_int16(int args) { add_fixed("add_int16", args, 2); }
void buffer_add_int32(int args) { add_fixed("add_int32", args, 4); }

void buffer_add_padding(int args) {
    INT_TYPE n = int_arg("add_padding", args, 1);
    INT_TYPE byte = args > 1 ? int_arg("add_padding", args, 2) : 0;
    if (n < 0) Vesk_error("Cannot add negative padding.\n");
    buffer_storage *b = buffer_this();
    memset(buffer_reserve(b, uint32_t(n)), int(uint8_t(byte)), size_t(n));
    buffer_commit(b, uint32_t(n));
    pop_n_elems(args);
    push_buffer_self(b);
}

void buffer_add_int(int args) {
    if (args < 2) wrong_number_of_args_error("add_int", args, 2);
    INT_TYPE width = int_arg("add_int", args, 2);
    buffer_storage *b = buffer_this();
    svalue *v = Vesk_sp() - args;
    if (width < 0) Vesk_error("Illegal int width\n");
    if (is_int(v)) {
        append_int(b, uint32_t(width), v->u.integer);
    } else {
        // A copy is converted, so the argument slot keeps its value. Unlike the native branch,
        // which drops high bytes, append_bignum raises when the number needs more than width
        // bytes.
        push_svalue(v);
        convert_stack_top_to_bignum();
        append_bignum(b, uint32_t(width), Vesk_sp() - 1);
        pop_stack();
    }
    pop_n_elems(args);
    push_buffer_self(b);
}

void buffer_add_hint(int args) {
    if (args < 2) wrong_number_of_args_error("add_hint", args, 2);
    INT_TYPE size_width = int_arg("add_hint", args, 2);
    if (size_width < 0) Vesk_error("Illegal int width\n");
    buffer_storage *b = buffer_this();
    svalue *v = Vesk_sp() - args;
    if (is_int(v)) {
        int64_t x = v->u.integer;
        // Finds the smallest count from 1 to 3 bytes that holds x, signed if negative and unsigned
        // otherwise; when none does, the loop leaves 4. So 200 takes 1 and -129 takes 2, while 0
        // takes none and only its size field is written.
        uint32_t d = 0;
        if (x) {
            for (d = 1; d < 4; d++)
                if (x >= -(int64_t(1) << (8 * d - 1)) && x < (int64_t(1) << (8 * d))) break;
        }
        append_int(b, uint32_t(size_width), d);
        append_int(b, d, x);
    } else {
        push_svalue(v);
        convert_stack_top_to_bignum();
        mpz_t t;
        mpz_init(t);
        mpz_from_svalue(t, Vesk_sp() - 1);
        // The size comes from the magnitude, as mpz_sizeinbase ignores the sign. t is cleared
        // before the appends because they may raise.
        size_t d = mpz_sgn(t) ? (mpz_sizeinbase(t, 2) + 7) / 8 : 0;
        mpz_clear(t);
        append_int(b, uint32_t(size_width), int64_t(d));
        append_bignum(b, uint32_t(d), Vesk_sp() - 1);
        pop_stack();
    }
    pop_n_elems(args);
    push_buffer_self(b);
}

void buffer_add_hstring(int args) {
    if (args < 2) wrong_number_of_args_error("add_hstring", args, 2);
    INT_TYPE size_width = int_arg("add_hstring", args, 2);
    INT_TYPE offset = args > 2 ? int_arg("add_hstring", args, 3) : 0;
    if (size_width < 0) Vesk_error("Illegal int width\n");
    buffer_storage *b = buffer_this();
    svalue *v = Vesk_sp() - args;
    // Measured before anything is appended, so an unsuitable value leaves the buffer as it was.
    // The offset changes only the number written: "hello" with offset 1 is announced as 6. A
    // 1-byte field allows up to 255, and a negative sum wraps to a huge value that fails the check
    // below.
    uint64_t length = uint64_t(value_length(v) + offset);
    if (size_width < 4 && length > (uint64_t(1) << (8 * size_width)) - 1)
        Vesk_error("Too long string, need larger size field\n");
    append_int(b, uint32_t(size_width), int64_t(length));
    buffer_append_value(b, v);
    pop_n_elems(args);
    push_buffer_self(b);
}

void buffer_add_ints(int args) {
    if (args < 2) wrong_number_of_args_error("add_ints", args, 2);
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type != T_ARRAY) bad_argument("add_ints", args, 1, "array(int)");
    INT_TYPE width = int_arg("add_ints", args, 2);
    buffer_storage *b = buffer_this();
    buffer_guard guard;
    buffer_guard_begin(&guard, b, true);
    if (width < 0) Vesk_error("Illegal int width\n");
    array *a = argv[0].u.array;
    int64_t total = int64_t(a->size) * width;
    if (total > 0x7fffffff) Vesk_error("Result size exceeds ptrdiff_t size\n");
    // Room for all items is made at once, because the loop writes straight at data + end without
    // reserving again.
    buffer_reserve(b, uint32_t(total));
    for (ptrdiff_t i = 0; i < a->size; i++) {
        svalue *item = &a->item[i];
        // Widths 1 to 4 take a big integer through a 64-bit value and keep its low bytes. Width 0
        // and widths over 4 pass it to append_bignum, which checks that it fits.
        if (width <= 4 && width != 0) {
            INT64 x = 0;
            if (item->type == T_INT) {
                x = item->u.integer;
            } else if (is_integer_object(item)) {
                if (!int64_from_bignum(&x, item->u.object))
                    Vesk_error("Too big bignum, can not fit in indicated width\n");
            } else {
                Vesk_error("Non integer argument\n");
            }
            write_int(b->data + b->end, uint32_t(width), x);
            b->end += uint32_t(width);
        } else if (item->type == T_INT) {
            write_int(b->data + b->end, uint32_t(width), item->u.integer);
            b->end += uint32_t(width);
        } else if (is_integer_object(item)) {
            // The room was reserved; the output trigger waits for the end.
            svalue saved = b->output;
            b->output = {T_INT, 0, {.integer = 0}};
            append_bignum(b, uint32_t(width), item);
            b->output = saved;
        } else {
            Vesk_error("Illegal argument.\n");
        }
    }
    buffer_guard_keep(&guard);
    buffer_trigger_output(b);
    pop_n_elems(args);
    push_buffer_self(b);
}

void buffer_sprintf(int args) {
    string_builder sb;
    init_string_builder(&sb, 0);
    onerror_entry cleanup;
    set_onerror(&cleanup, reinterpret_cast<void (*)(void *)>(free_string_builder), &sb);
    low_sprintf_into_builder(args, 0, &sb);
    // Wide output is refused before the buffer is touched; the onerror entry frees the builder
    // here as it does after a successful append.
    if (sb.known_shift || sb.s->size_shift) Vesk_error("Buffer only handles 8bit data\n");
    buffer_storage *b = buffer_this();
    buffer_append(b, sb.s->str, uint32_t(sb.s->len));
    call_and_unset_onerror(&cleanup);
    pop_n_elems(args);
    push_buffer_self(b);
}

void buffer_fd_set_output(int args) {
    if (args < 1) wrong_number_of_args_error("__fd_set_output", args, 1);
    buffer_storage *b = buffer_this();
    svalue f = Vesk_sp()[-args];
    // An object stands for its write method, and a value that is neither object nor function
    // switches the output off.
    if (f.type == T_OBJECT) replace_by_write(&f);
    else if (f.type != T_FUNCTION) f = {T_INT, 0, {.integer = 0}};
    assign_svalues(&b->output, &f, 1, BIT_MIXED);
    // Lets the next append trigger the new callback even if the old one had already been
    // triggered.
    b->output_triggered = 0;
    pop_n_elems(args);
}

void buffer_try_output(int args) {
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    if (b->output.type == T_INT || b->output_triggered) {
        push_int(0);
        return;
    }
    // The trigger's result is the callback's, or 0 when it only re-armed.
    svalue *out = &b->output;
    // The callback is run from here because buffer_trigger_output drops its result. Destructed
    // callbacks and an Fd's own write still go through the trigger, and the method then returns 0.
    if (callable_alive(out) && !fd_of_own_write(out)) {
        int64_t unread = b->end - b->read_pos;
        svalue callback = *out;
        push_int(INT_TYPE(call_write(b, unread < 100 ? unread : 100, &callback)));
        return;
    }
    buffer_trigger_output(b);
    push_int(0);
}

void buffer_output_to(int args) {
    if (args < 1) wrong_number_of_args_error("output_to", args, 1);
    buffer_storage *b = buffer_this();
    int64_t n = b->end - b->read_pos;
    if (!n) {
        buffer_call_range_error(b, 0);
        // Read again, since the call may have added data. If there is still none, neither output
        // loop runs and the result is 0.
        n = b->end - b->read_pos;
    }
    svalue *nbytes = args > 1 ? Vesk_sp() - args + 1 : nullptr;
    // The limit can only lower n; an undefined or non-int argument leaves all unread data to be
    // written.
    if (nbytes && nbytes->type == T_INT && nbytes->subtype != UNDEFINED && nbytes->u.integer < n)
        n = nbytes->u.integer;
    svalue *f = Vesk_sp() - args;
    if ((f->type != T_OBJECT && f->type != T_FUNCTION) || !callable_alive(f))
        bad_argument("output_to", args, 1, "object|function");
    if (f->type == T_OBJECT) replace_by_write(f);
    int64_t result;
    if (fd_storage *s = fd_of_own_write(f)) {
        result = output_to_fd(b, s, n);
    } else {
        int64_t total = 0;
        result = 0;
        while (total < n) {
            int64_t chunk = n - total < 32768 ? n - total : 32768;
            int64_t w = call_write(b, chunk, f);
            if (w <= 0) {
                result = total ? total : -1;
                break;
            }
            total += w;
            result = total;
            // A chunk taken only in part ends the output, as does a last chunk below full size:
            // 40000 bytes go as 32768 and then 7232.
            if (w != 32768) break;
        }
    }
    pop_n_elems(args);
    push_int(INT_TYPE(result));
}
