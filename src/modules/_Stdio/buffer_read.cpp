// Buffer: reads, decoders, scans, searches and input.
#include <cerrno>
#include <cstring>

#include <gmp.h>

#include "io/fd_ops.h"
#include "library/sscanf.h"
#include "main/dynamic_module.h"
#include "modules/_Stdio/buffer_internal.h"
#include "modules/_Stdio/buffer_methods.h"
#include "modules/_Stdio/fd_class.h"
#include "platform/errno_map.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "runtime/operators.h"
#include "strings/stralloc.h"
#include "strings/vesk_search.h"
#include "library/value_builtins.h"
#include "values/array.h"

namespace {

// The room reserved before each descriptor read and the most that one read asks for. A descriptor
// read that brings less than this ends the loop in buffer_input_from.
constexpr uint32_t INPUT_CHUNK = 32768;

// Arguments count from 1 and lie below the stack pointer: with args 3, argument 2 is at sp - 2. It
// must be called before the arguments are popped, and the slot is not looked at until the count
// has been checked.
INT_TYPE int_arg(const char *name, int args, int which) {
    svalue *v = Vesk_sp() - args + which - 1;
    if (which > args) wrong_number_of_args_error(name, args, which);
    if (v->type != T_INT) bad_argument(name, args, which, "int");
    return v->u.integer;
}

// An optional int argument: absent or UNDEFINED gives false.
bool optional_int(int args, int which, INT_TYPE *out) {
    if (which > args) return false;
    svalue *v = Vesk_sp() - args + which - 1;
    // A value of another type counts as absent too, so the default that the caller put in *out
    // stays.
    if (v->type != T_INT || v->subtype == UNDEFINED) return false;
    *out = v->u.integer;
    return true;
}

// Big-endian: the bytes 0x12 0x34 give 0x1234, which is 4660. Four bytes fill the result, so a
// larger n would shift the first ones out. The read position is left to the caller.
uint32_t combine(const uint8_t *p, int64_t n) {
    uint32_t v = 0;
    for (int64_t i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

// An unsigned number of n bytes, or -1 when the bytes are not there.
int64_t read_number(buffer_storage *b, int64_t n) {
    if (!buffer_avail(b, n)) return -1;
    uint32_t v = 0;
    for (int64_t i = 0; i < n; i++) {
        uint8_t byte = b->data[b->read_pos++];
        // Bytes ahead of the last four must be zero: with n = 6 the first two are checked and
        // skipped, and the other four make the value.
        if (n - i > 4) {
            if (byte) Vesk_error("Integer (%dbit) overflow.\n", 32);
            continue;
        }
        v = (v << 8) | byte;
    }
    // The top bit is refused so that a value is never negative and -1 can stand for missing bytes:
    // 0x7fffffff passes, 0x80000000 raises. The read position has already moved by then, which is
    // why callers reading a prefix hold a guard.
    if (v & 0x80000000u) Vesk_error("Signed (%dbit) overflow.\n", 32);
    return v;
}

// Pushes the unsigned big integer of n bytes; false when they are not there.
bool read_bignum(buffer_storage *b, int64_t n) {
    if (!buffer_avail(b, n)) return false;
    mpz_t t;
    mpz_init(t);
    // Most significant byte first, in words of one byte with no unused bits. The result is never
    // negative, so a signed reader has to correct it afterwards.
    mpz_import(t, size_t(n), 1, 1, 1, 0, buffer_unread_bytes(b));
    b->read_pos += uint32_t(n);
    push_bignum(t);
    mpz_clear(t);
    return true;
}

// Turns a big integer on top of the stack into an int when it fits.
void reduce_top() {
    svalue *top = Vesk_sp() - 1;
    // A plain int, or an object of another kind, stays as it is.
    if (top->type == T_OBJECT && is_bignum_object(top->u.object)) reduce_stack_top_bignum();
}

// Small values come out as plain ints and larger ones as big integers, so callers need not choose
// by width.
bool read_reduced(buffer_storage *b, int64_t n) {
    if (!read_bignum(b, n)) return false;
    reduce_top();
    return true;
}

// Serves widths of 1 to 4 bytes, which is what combine can hold. The arguments carry no
// information here and are dropped first.
void read_fixed(int args, int64_t n) {
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    if (!buffer_avail(b, n)) {
        push_int(-1);
        return;
    }
    uint32_t v = combine(buffer_unread_bytes(b), n);
    b->read_pos += uint32_t(n);
    // Four bytes are needed to set this bit, since three reach at most 0xffffff. So 0x7fffffff is
    // pushed as an int, while 0x80000000 is put back and takes the other path.
    if (v & 0x80000000u) {
        // Read again as a big integer: the unsigned value.
        buffer_unread(b, n);
        read_bignum(b, n);
        return;
    }
    push_int(INT_TYPE(v));
}

// The offset counts from the read position. One outside the unread bytes gives false, which also
// stops the loop that skips spaces at the end of the data.
bool is_json_space(buffer_storage *b, int64_t at) {
    if (at < 0 || at >= int64_t(b->end - b->read_pos)) return false;
    uint8_t c = b->data[b->read_pos + at];
    return (c >= 9 && c <= 13) || c == 32 || c == 133 || c == 160;
}

using json_parser = ptrdiff_t (*)(const void *data, int shift, ptrdiff_t length, int flags, char **message);
// Looked up by the first read_json call and kept for the later ones.
json_parser json_parse = nullptr;

// Scans the unread bytes; true with the values pushed when input was used.
bool scan_once(buffer_storage *b, vesk_string *format, ptrdiff_t *count) {
    ptrdiff_t used = 0;
    svalue *before = Vesk_sp();
    low_sscanf_charspan(buffer_unread_bytes(b), 0, b->end - b->read_pos, format->str, format->size_shift,
                        format->len, &used, 0);
    *count = Vesk_sp() - before;
    // Progress is judged by input used, not by values pushed: a format made of skipped directives
    // can succeed with a count of 0.
    if (used) {
        b->read_pos += uint32_t(used);
        return true;
    }
    // Values from a scan that used no input are dropped, so that a retry starts from the same
    // stack.
    pop_n_elems(*count);
    return false;
}

// Runs the scan, asking range_error for more input until it uses some;
// false with nothing pushed when none comes.
bool scan(const char *name, int args, ptrdiff_t *count) {
    if (args < 1 || Vesk_sp()[-args].type != T_STRING) bad_argument(name, args, 1, "string");
    buffer_storage *b = buffer_this();
    // The format stays on the stack during the scan, which keeps it alive while range_error runs.
    // Callers therefore pop the arguments themselves, on success and on failure.
    vesk_string *format = Vesk_sp()[-args].u.string;
    // A failed scan does not tell how many bytes it lacks, so range_error gets a count of 0. Each
    // retry starts again at the unmoved read position.
    while (!scan_once(b, format, count))
        if (!buffer_call_range_error(b, 0)) return false;
    return true;
}

} // namespace

void buffer_read(int args) {
    if (args > 1) wrong_number_of_args_error("read", args, 1);
    buffer_storage *b = buffer_this();
    // Without an argument, everything unread is taken.
    int64_t n = args ? int_arg("read", args, 1) : int64_t(b->end - b->read_pos);
    pop_n_elems(args);
    vesk_string *s = buffer_read_string(b, n);
    // Null means that the bytes were not there. UNDEFINED keeps that apart from an empty string,
    // which is a valid result.
    if (s) push_string(s);
    else push_undefined();
}

void buffer_try_read(int args) {
    int64_t n = int_arg("try_read", args, 1);
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    // Cut to what is there: asking for 100 with 30 unread takes 30 and needs no more input. A
    // negative count passes through and gives the empty string.
    if (n > 0 && n > int64_t(b->end - b->read_pos)) n = b->end - b->read_pos;
    vesk_string *s = buffer_read_string(b, n);
    if (s) push_string(s);
    else push_undefined();
}

void buffer_consume(int args) {
    int64_t n = int_arg("consume", args, 1);
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    // This may bring in more input through range_error, so the number of bytes left is worked out
    // after it.
    if (!buffer_avail(b, n)) {
        push_int(-1);
        return;
    }
    b->read_pos += uint32_t(n);
    push_int(INT_TYPE(b->end - b->read_pos));
}

void buffer_unread_method(int args) {
    int64_t n = int_arg("unread", args, 1);
    pop_n_elems(args);
    push_int(INT_TYPE(buffer_unread(buffer_this(), n)));
}

void buffer_truncate(int args) {
    int64_t n = int_arg("truncate", args, 1);
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    // The argument is the number of unread bytes to keep, and d the number to cut from the end.
    // With 10 unread and n = 4, the end moves back 6 and 6 is the answer. A d below 0 means n is
    // more than there is, and a d above unread means n is negative; both push -1 and change
    // nothing.
    int64_t unread = b->end - b->read_pos, d = unread - n;
    if (d < 0 || d > unread) {
        push_int(-1);
        return;
    }
    b->end -= uint32_t(d);
    push_int(INT_TYPE(d));
}

void buffer_read_int8(int args) { read_fixed(args, 1); }
void buffer_read_int16(int args) { read_fixed(args, 2); }
void buffer_read_int24(int args) { read_fixed(args, 3); }
void buffer_read_int32(int args) { read_fixed(args, 4); }

void buffer_read_int(int args) {
    int64_t n = int_arg("read_int", args, 1);
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    // One or two bytes reach at most 65535 and need no big integer. Wider numbers go through one
    // and come back as an int when they fit.
    if (n < 3) {
        push_int(INT_TYPE(read_number(b, n)));
        return;
    }
    if (!read_reduced(b, n)) push_int(-1);
}

void buffer_read_hint(int args) {
    int64_t n = int_arg("read_hint", args, 1);
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    buffer_guard guard;
    // The guard covers the length prefix and the number together. With n = 1, the bytes 02 01 00
    // give length 2 and then the value 256.
    buffer_guard_begin(&guard, b, false);
    int64_t length = read_number(b, n);
    bool ok = length >= 0;
    // Up to three bytes cannot set the top bit that read_number refuses. From four bytes on, the
    // big integer path takes any value.
    if (ok && length < 4) {
        int64_t v = read_number(b, length);
        ok = v >= 0;
        if (ok) push_int(INT_TYPE(v));
    } else if (ok) {
        ok = read_reduced(b, length);
    }
    if (!ok) {
        // The read position returns to the length prefix, so a later call with more input sees the
        // whole number again.
        buffer_guard_undo(&guard);
        push_int(-1);
        return;
    }
    buffer_guard_keep(&guard);
}

void buffer_read_sint(int args) {
    int64_t n = int_arg("read_sint", args, 1);
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    if (!buffer_avail(b, n)) {
        push_undefined();
        return;
    }
    if (n <= 4) {
        int64_t v = 0;
        for (int64_t i = 0; i < n; i++) {
            uint8_t byte = b->data[b->read_pos++];
            // The first byte carries the sign and the others are added as unsigned: FF FE gives -1
            // * 256 + 254, which is -2.
            v = i == 0 ? int64_t(int8_t(byte)) : v * 256 + byte;
        }
        push_int(INT_TYPE(v));
        return;
    }
    // The sign bit must be taken before read_bignum moves past its byte.
    bool negative = b->data[b->read_pos] & 0x80;
    read_bignum(b, n);
    if (negative) {
        // The value was read as unsigned, so 2 to the power 8n is taken off by an exclusive or
        // with -1 shifted left by 8n. Five bytes of FF read as 2^40 - 1, and combined with -2^40
        // they give -1.
        push_int(-1);
        push_int(INT_TYPE(8 * n));
        o_lsh();
        o_xor();
    }
    reduce_top();
}

void buffer_read_ints(int args) {
    int64_t count = int_arg("read_ints", args, 1), width = int_arg("read_ints", args, 2);
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    // All items are checked for at once, so the loops below run without asking again and no
    // partial array is made.
    if (!buffer_avail_items(b, count, width)) {
        push_int(0);
        return;
    }
    if (width < 3) {
        // Items this narrow are sure to be ints and go straight into the array.
        array *a = allocate_array(count);
        for (int64_t i = 0; i < count; i++) {
            a->item[i] = {T_INT, 0, {.integer = INT_TYPE(combine(buffer_unread_bytes(b), width))}};
            b->read_pos += uint32_t(width);
        }
        // The type field must tell which types the items have: ints alone here, or no type at all
        // for an empty array.
        a->type_field = count ? BIT_INT : 0;
        push_array(a);
        return;
    }
    // Wider items may be ints or big integers, so they are gathered on the stack and the array is
    // built from there.
    for (int64_t i = 0; i < count; i++) read_reduced(b, width);
    debug_f_aggregate(int(count));
}

void buffer_read_hstring(int args) {
    int64_t n = int_arg("read_hstring", args, 1);
    INT_TYPE offset = 0;
    optional_int(args, 2, &offset);
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    buffer_guard guard;
    buffer_guard_begin(&guard, b, false);
    int64_t length = read_number(b, n);
    vesk_string *s = nullptr;
    // The offset allows for a prefix that counts more than the string: with offset 2, a prefix of
    // 10 means 8 bytes. A negative difference is refused here because buffer_read_string would
    // answer it with an empty string.
    if (length >= 0 && length - offset >= 0) s = buffer_read_string(b, length - offset);
    if (!s) {
        buffer_guard_undo(&guard);
        push_int(0);
        return;
    }
    buffer_guard_keep(&guard);
    push_string(s);
}

void buffer_read_cstring(int args) {
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    for (;;) {
        // Worked out again on each round, since input added by range_error can move the bytes. A
        // buffer without storage has no address to search from.
        const uint8_t *start = b->data ? buffer_unread_bytes(b) : nullptr;
        const void *nul = start ? memchr(start, 0, b->end - b->read_pos) : nullptr;
        if (nul) {
            ptrdiff_t len = static_cast<const uint8_t *>(nul) - start;
            push_string(make_shared_binary_string(reinterpret_cast<const char *>(start), len));
            // The terminator is consumed with the string but is not part of it.
            b->read_pos += uint32_t(len + 1);
            return;
        }
        if (!buffer_call_range_error(b, 0)) {
            push_undefined();
            return;
        }
    }
}

void buffer_read_buffer(int args) {
    int64_t n = int_arg("read_buffer", args, 1);
    INT_TYPE copy = 0;
    optional_int(args, 2, &copy);
    pop_n_elems(args);
    // The sub-buffer is pushed by buffer_read_sub itself, and nothing is pushed on failure, so the
    // 0 takes its place.
    if (!buffer_read_sub(buffer_this(), n, copy != 0)) push_int(0);
}

void buffer_read_hbuffer(int args) {
    int64_t n = int_arg("read_hbuffer", args, 1);
    INT_TYPE copy = 0;
    optional_int(args, 2, &copy);
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    buffer_guard guard;
    buffer_guard_begin(&guard, b, false);
    int64_t length = read_number(b, n);
    // On either failure the stack is still without a result, and undoing the guard puts the length
    // prefix back in front of the reader.
    if (length < 0 || !buffer_read_sub(b, length, copy != 0)) {
        buffer_guard_undo(&guard);
        push_int(0);
        return;
    }
    buffer_guard_keep(&guard);
}

void buffer_sscanf(int args) {
    ptrdiff_t count = 0;
    if (!scan("sscanf", args, &count)) {
        pop_n_elems(args);
        push_int(0);
        return;
    }
    // The scanned values lie above the arguments and become one array there.
    debug_f_aggregate(int(count));
    // The result is lifted off without touching its reference count, the arguments below it are
    // freed, and it goes back into the first free slot with the same reference.
    svalue result = *--Vesk_sp();
    pop_n_elems(args);
    *Vesk_sp()++ = result;
}

void buffer_match(int args) {
    ptrdiff_t count = 0;
    if (!scan("match", args, &count)) {
        pop_n_elems(args);
        push_int(0);
        return;
    }
    if (count == 0) {
        // Only skipped directives: the format is the one value there is.
        pop_n_elems(args - 1);
        return;
    }
    // Several values are added into one; a single value is already the result.
    if (count > 1) f_add(int(count));
    svalue result = *--Vesk_sp();
    pop_n_elems(args);
    *Vesk_sp()++ = result;
}

void buffer_read_json(int args) {
    INT_TYPE require_whitespace = 0;
    optional_int(args, 1, &require_whitespace);
    pop_n_elems(args);
    if (!json_parse) {
        static const char symbol[] = "Standards.JSON.parse_json_charspan", module[] = "Standards.JSON";
        json_parse = reinterpret_cast<json_parser>(
            vesk_module_import_symbol(symbol, sizeof symbol - 1, module, sizeof module - 1));
        if (!json_parse) Vesk_error("Failed to load Standards.JSON.\n");
    }
    buffer_storage *b = buffer_this();
    for (;;) {
        char *message = nullptr;
        int64_t unread = b->end - b->read_pos;
        svalue *before = Vesk_sp();
        // Parsing starts at the read position on each round. The position moves only when a value
        // is accepted, so a retry sees the same text plus whatever was added.
        ptrdiff_t r = json_parse(buffer_unread_bytes(b), 0, unread, 9, &message);
        // A failure at offset 0 reads as 0: it is told apart by the value
        // that a success pushes.
        if (r >= 0 && Vesk_sp() > before) {
            if (!require_whitespace) {
                b->read_pos += uint32_t(r);
                return;
            }
            // The space may follow the value or be the last byte that the parser took. Spaces
            // after it are consumed as well.
            if (is_json_space(b, r) || (r > 0 && is_json_space(b, r - 1))) {
                while (is_json_space(b, r)) r++;
                b->read_pos += uint32_t(r);
                return;
            }
            // At the end of the unread bytes the space may still come, and a number such as 12 may
            // go on as 123, so the value is dropped and more input is asked for. Anywhere else the
            // next byte is known and is not a space.
            if (r != unread) Vesk_error("Missing whitespace between json values at offset %d\n", int(r));
            pop_stack();
        } else {
            // A negative result holds the offset of the failure with its sign turned.
            ptrdiff_t p = -r;
            // A failure at the very end, or an unterminated item, may just mean that the text is
            // cut short, so it asks for more input instead of raising.
            bool early = p == unread || (message && !strncmp(message, "Unterminated", 12));
            if (!early) {
                if (message) Vesk_error("Syntax error in json at offset %d: %s\n", int(p), message);
                Vesk_error("Syntax error in json at offset %d\n", int(p));
            }
        }
        if (!buffer_call_range_error(b, 0)) {
            push_undefined();
            return;
        }
    }
}

void buffer_search(int args) {
    if (args < 1) wrong_number_of_args_error("_search", args, 1);
    buffer_storage *b = buffer_this();
    int64_t unread = b->end - b->read_pos;
    INT_TYPE start = 0, last = INT_TYPE(unread);
    optional_int(args, 2, &start);
    bool has_end = optional_int(args, 3, &last);
    // The copy takes no reference. The needle's own slot stays on the stack until the search is
    // done, which keeps a string needle alive.
    svalue needle = Vesk_sp()[-args];
    if (needle.type != T_INT && needle.type != T_STRING) bad_argument("_search", args, 1, "int|string");
    pop_n_elems(args - 1);
    int64_t stop = unread; // one past the last position searched
    if (has_end) {
        if (last < 0) {
            pop_stack();
            push_int(-1);
            return;
        }
        // The given end is inclusive: last = 4 makes stop 5. An end past the data leaves stop at
        // the unread count.
        if (last < unread) stop = int64_t(last) + 1;
    }
    int64_t from = start;
    // A negative start reaches back into consumed bytes, but not before the storage begins: with
    // read_pos 3 the lowest start is -3.
    if (from < -int64_t(b->read_pos)) from = -int64_t(b->read_pos);
    int64_t found = -1;
    if (from < unread) {
        const uint8_t *base = buffer_unread_bytes(b);
        if (needle.type == T_INT) {
            // An int needle outside 0 to 255 matches no byte, and the answer stays -1.
            for (int64_t i = from; i < stop; i++)
                if (base[i] == needle.u.integer) {
                    found = i;
                    break;
                }
        } else if (!needle.u.string->size_shift) {
            vesk_string *s = needle.u.string;
            if (!s->len) {
                found = from;
            } else if (s->len <= stop - from) {
                memsearcher_head searcher;
                compile_memsearcher(&searcher, s->str, 0, s->len, stop - from, s);
                CHARSPAN hit = searcher.vtable->funcN(searcher.data, base + from, 0, stop - from);
                if (hit.ptr) found = static_cast<const uint8_t *>(hit.ptr) - base;
                // The searcher may come with an object that owns it, whose reference ends here.
                if (searcher.owner) do_free_object(searcher.owner);
            }
        }
    }
    pop_stack();
    push_int(INT_TYPE(found));
}

void buffer_index(int args) {
    int64_t i = int_arg("`[]", args, 1);
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    // With 10 bytes unread, index -1 becomes 9.
    if (i < 0) i += b->end - b->read_pos;
    // An index past the end asks for more input, which can move the bytes, so b->data is read
    // after this. The -1 for a missing byte cannot be mistaken for a byte value.
    if (i < 0 || !buffer_avail(b, i + 1)) {
        push_int(-1);
        return;
    }
    push_int(b->data[b->read_pos + i]);
}

void buffer_assign_index(int args) {
    int64_t i = int_arg("`[]=", args, 1), v = int_arg("`[]=", args, 2);
    buffer_storage *b = buffer_this();
    // Writing shared memory would change what sub-buffers and read_only
    // readers see: the locks hold here as for every other write.
    if (b->sub_locks) Vesk_error("Can not modify the buffer right now,  there are active subbuffers.\n");
    // Borrowed bytes belong to a string or memory object that others may hold, so they are copied
    // before one is changed.
    buffer_ensure_owned(b, 0);
    if (i < 0) i += b->end - b->read_pos;
    if (i < 0 || !buffer_avail(b, i + 1)) Vesk_error("Writing outside buffer\n");
    // The low eight bits are stored, and the same value is pushed: 300 becomes 44.
    b->data[b->read_pos + i] = uint8_t(v);
    pop_n_elems(args);
    push_int(INT_TYPE(uint8_t(v)));
}

void buffer_input_from(int args) {
    if (args < 1 || Vesk_sp()[-args].type != T_OBJECT) bad_argument("input_from", args, 1, "object");
    INT_TYPE given = 0, once = 0;
    // The limit when no count is given. A count of 0 returns 0 at once, while a negative one
    // leaves nothing to read and ends in -1.
    uint64_t remaining = 0xffffffffu;
    if (optional_int(args, 2, &given)) {
        if (!given) {
            pop_n_elems(args);
            push_int(0);
            return;
        }
        remaining = given < 0 ? 0 : uint64_t(given);
    }
    optional_int(args, 3, &once);
    buffer_storage *b = buffer_this();
    object *f = Vesk_sp()[-args].u.object;
    int64_t total = 0;
    if (fd_storage *s = fd_storage_of_object(f)) {
        while (remaining) {
            // A whole chunk is reserved even when less is wanted. The reservation does not move
            // `end`; that happens below, by the number of bytes that really arrived.
            uint8_t *to = buffer_reserve(b, INPUT_CHUNK);
            size_t want = remaining < INPUT_CHUNK ? size_t(remaining) : INPUT_CHUNK;
            ptrdiff_t got = debug_fd_read(s->box.fd, to, want);
            // An interrupted read brought nothing and says nothing about the input, so it is
            // repeated.
            if (got < 0 && *fd_errno_location() == VESK_EINTR) continue;
            if (got <= 0) break;
            b->end += uint32_t(got);
            total += got;
            remaining -= uint64_t(got);
            // A short read means that no more is waiting for now, and another call might block.
            if (uint32_t(got) != INPUT_CHUNK || once) break;
        }
        // Readiness noted before these reads is out of date. It is cleared, and the read event is
        // armed again so that the backend can report new input.
        s->box.revents &= ~((1 << FD_EVENT_READ) | (1 << FD_EVENT_READ_OOB));
        if (s->box.backend) fd_rearm_if_set(s, FD_EVENT_READ);
        // `end` was moved directly, without buffer_commit, so the output trigger runs here, once
        // for all the reads.
        if (total > 0) buffer_trigger_output(b);
    } else {
        // An object without a descriptor is read through its own read method. Without such a
        // method the loop does not run and the result is -1.
        int read_fun = f->prog ? find_identifier("read", f->prog) : -1;
        while (remaining && read_fun >= 0) {
            svalue method = {T_FUNCTION, uint16_t(read_fun), {.object = f}};
            push_int(INT_TYPE(remaining < INPUT_CHUNK ? remaining : INPUT_CHUNK));
            safe_apply_svalue(&method, 1, 1);
            svalue *r = Vesk_sp() - 1;
            // An empty string or a value of another type ends the input.
            if (r->type != T_STRING || !r->u.string->len) {
                pop_stack();
                break;
            }
            if (r->u.string->size_shift) Vesk_error("Can not handle non-8bit data\n");
            uint32_t n = uint32_t(r->u.string->len);
            buffer_append(b, r->u.string->str, n);
            pop_stack();
            total += n;
            // The object may answer with more than was asked for; the unsigned count stops at 0
            // instead of wrapping round.
            remaining = remaining > n ? remaining - n : 0;
        }
    }
    pop_n_elems(args);
    push_int(total > 0 ? INT_TYPE(total) : -1);
}
