/*
 * Implements the core of a byte queue that scripts see as a class: its memory handling, shortage
 * handling, sub-buffers, rewind keys and registration. Writers call buffer_reserve or
 * buffer_make_room, which turn borrowed memory into an owned block, shift or grow it, and return
 * the place to write; readers pass through buffer_avail, which may ask range_error for more bytes.
 * Two counters in the storage tie the parts together: sub_locks forbids modification and
 * move_locks keeps saved offsets valid. init_buffer_class must run before any buffer is made, and
 * exit_buffer_class drops the programs it built.
 */
#include "modules/_Stdio/buffer_class.h"

#include <cstdio>
#include <cstring>

#include "base/heap.h"
#include "library/basic_builtins.h"
#include "library/memory_object.h"
#include "library/sprintf.h"
#include "modules/_Stdio/buffer_internal.h"
#include "modules/_Stdio/buffer_memory.h"
#include "modules/_Stdio/buffer_methods.h"
#include "modules/_Stdio/stdio_ids.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_inherit.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "program/program_relations.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/error_classes.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"

program *buffer_program = nullptr;

namespace {

program *rewind_key_program = nullptr;
program *buffer_error_program = nullptr;
// Index of range_error among Buffer's own functions, set at registration. buffer_call_range_error
// needs it to reach an override in an inheriting class.
int range_error_fun = -1;
// Every method may change or read the buffer: the compiler must keep each call.
constexpr int METHOD_OPT_FLAGS = 0x24;

// A saved read position. The counted object reference keeps the object itself around, but a
// destruct can still end its storage, so `buffer` may be followed only after key_buffer_alive says
// yes.
struct rewind_key_storage {
    buffer_storage *buffer;
    object *buffer_object; // counted
    uint32_t rewind_to;
    int32_t auto_rewind;
};

rewind_key_storage *this_key() {
    return reinterpret_cast<rewind_key_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

// Gives up whatever the bytes came from. For a sub-buffer this also lowers the parent's sub_locks,
// so the parent can be modified again once its last lock goes. A destructed parent has no storage
// to update, hence the null test; the count is lowered before the reference is dropped, since that
// may free the parent.
void release_sources(buffer_storage *b) {
    if (b->parent) {
        buffer_storage *p = buffer_storage_of_object(b->parent);
        if (p) p->sub_locks--;
        do_free_object(b->parent);
        b->parent = nullptr;
    }
    buffer_memory_release(b->memory);
    b->memory = nullptr;
}

[[noreturn]] void out_of_memory(uint64_t size) {
    Vesk_error("Out of memory - failed to allocate %d bytes.\n", int(size));
}

void buffer_init(object *o) {
    buffer_storage *b = buffer_this();
    memset(static_cast<void *>(b), 0, sizeof *b);
    b->output = {T_INT, 0, {.integer = 0}};
    b->max_waste = 0.615f;
    // Takes no reference, because a counted pointer to itself would keep the object from ever
    // being freed.
    b->self = o;
}

void buffer_exit(object *) {
    buffer_storage *b = buffer_this();
    release_sources(b);
    if (b->error_mode) do_free_program(b->error_mode);
    b->error_mode = nullptr;
    // With data null, buffer_unread_bytes falls back to its static empty byte and never follows
    // the released memory.
    b->data = nullptr;
    b->owns_memory = 0;
    b->allocated = b->read_pos = b->end = 0;
}

// The base range_error: no more data will come.
void buffer_range_error_method(int args) {
    if (args < 1 || Vesk_sp()[-args].type != T_INT) bad_argument("range_error", args, 1, "int");
    pop_n_elems(args);
    push_int(0);
}

// Borrowed memory reports 0, since the block is not this buffer's own.
void buffer_size_object(int args) {
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    push_int(b->owns_memory ? INT_TYPE(b->allocated) : 0);
}

void buffer_sizeof(int args) {
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    push_int(INT_TYPE(b->end - b->read_pos));
}

void buffer_cast(int args) {
    if (args < 1 || Vesk_sp()[-args].type != T_STRING) bad_argument("cast", args, 1, "string");
    vesk_string *string_name = make_shared_string("string");
    // Comparing addresses is enough because equal shared strings are one object. It must happen
    // before pop_n_elems, which may free the argument.
    bool to_string = Vesk_sp()[-args].u.string == string_name;
    free_string(string_name);
    pop_n_elems(args);
    if (!to_string) {
        push_undefined();
        return;
    }
    buffer_storage *b = buffer_this();
    if (b->end - b->read_pos > 0x7fffffffu) Vesk_error("This buffer is too large to convert to a string.\n");
    push_string(make_shared_binary_string(reinterpret_cast<const char *>(buffer_unread_bytes(b)),
                                          b->end - b->read_pos));
}

// Integer 0 switches throwing off, another integer selects the built-in error class, and a program
// is used as the class itself.
void buffer_set_error_mode(int args) {
    if (args < 1) wrong_number_of_args_error("set_error_mode", args, 1);
    buffer_storage *b = buffer_this();
    svalue *m = Vesk_sp() - args;
    program *p = m->type == T_INT ? (m->u.integer ? buffer_error_program : nullptr) : program_from_svalue(m);
    // The new reference is taken before the old one is dropped, so setting the same class again
    // cannot free it in between.
    if (p) p->refs++;
    if (b->error_mode) do_free_program(b->error_mode);
    b->error_mode = p;
    pop_n_elems(args);
    push_buffer_self(b);
}

// The lock is the zero-length sub-buffer left on the stack as the result. It raises sub_locks, and
// the count falls again when that object is destroyed or first written to, as both go through
// release_sources.
void buffer_lock(int args) {
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    uint32_t pos = b->read_pos;
    buffer_read_sub(b, 0, false);
    b->read_pos = pos;
}

// Unlike lock, this hands out no object whose release would lower the count again.
void buffer_read_only(int args) {
    pop_n_elems(args);
    buffer_this()->sub_locks++;
}

void push_unread_string(buffer_storage *b) {
    push_string(make_shared_binary_string(reinterpret_cast<const char *>(buffer_unread_bytes(b)),
                                          b->end - b->read_pos));
}

// The unread data, read and put back: putting data back counts as new data
// for the output trigger.
void push_read_back_string(buffer_storage *b) {
    vesk_string *s = buffer_read_string(b, b->end - b->read_pos);
    push_string(s);
    buffer_unread(b, s->len);
}

void buffer_sprintf_method(int args) {
    if (args < 1 || Vesk_sp()[-args].type != T_INT) bad_argument("_sprintf", args, 1, "int");
    INT_TYPE letter = Vesk_sp()[-args].u.integer;
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    switch (letter) {
    case 'O': {
        // The parent test comes first because a sub-buffer shares its parent's memory record,
        // whose string may be set as well.
        bool borrows_string = !b->parent && b->memory && b->memory->string;
        const char *kind = borrows_string ? "string" : b->owns_memory ? "allocated" : "subbuffer";
        push_text("%O(%d bytes, read=[..%d] data=[%d..%d] free=[%d..%d] %s%s)");
        b->self->prog->refs++;
        *Vesk_sp()++ = {T_PROGRAM, 0, {.program = b->self->prog}};
        push_int(INT_TYPE(b->end - b->read_pos));
        // Upper bounds for read and data are inclusive, hence the -1. With 10 bytes written and 3
        // read, this prints 7 bytes, read=[..2] and data=[3..9].
        push_int(INT_TYPE(b->read_pos) - 1);
        push_int(INT_TYPE(b->read_pos));
        push_int(INT_TYPE(b->end) - 1);
        push_int(INT_TYPE(b->end));
        push_int(INT_TYPE(b->allocated));
        push_text(kind);
        push_text(b->sub_locks ? " (read only)" : "");
        f_sprintf(10);
        return;
    }
    case 's': push_read_back_string(b); return;
    case 'q':
        push_text("%q");
        push_read_back_string(b);
        f_sprintf(2);
        return;
    default: push_undefined(); return;
    }
}

// Only the offsets change; the memory stays for later data.
void buffer_clear(int args) {
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    b->read_pos = b->end = 0;
}

// The forced make_room throws while sub_locks is set, copies borrowed bytes into an owned block
// and, unless move_locks is set, shifts unread data to the start. buffer_shrink then measures
// waste against unread bytes alone.
void buffer_trim(int args) {
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    buffer_reset_if_empty(b);
    buffer_make_room(b, 0, true);
    buffer_shrink(b);
}

void buffer_set_max_waste(int args) {
    if (args < 1 || Vesk_sp()[-args].type != T_FLOAT) bad_argument("set_max_waste", args, 1, "float");
    buffer_storage *b = buffer_this();
    b->max_waste = Vesk_sp()[-args].u.float_number;
    pop_n_elems(args);
    buffer_reset_if_empty(b);
    buffer_make_room(b, 0, true);
    // The limit is relative to the unread bytes: with 100 unread and max_waste 0.5, a 160-byte
    // block is over the limit of 150 and goes to buffer_shrink, which applies its own tests too.
    if (double(b->allocated) > double(b->end - b->read_pos) * (1.0 + double(b->max_waste))) buffer_shrink(b);
}

// Encoding consumes the buffer: the bytes are returned and the read position moves to the end.
void buffer_encode(int args) {
    pop_n_elems(args);
    buffer_storage *b = buffer_this();
    push_unread_string(b);
    b->read_pos = b->end;
}

void buffer_decode(int args) {
    if (args < 1 || Vesk_sp()[-args].type != T_STRING) bad_argument("_decode", args, 1, "string(8bit)");
    buffer_storage *b = buffer_this();
    if (b->data) Vesk_error("Can not initialize twice.\n");
    vesk_string *s = Vesk_sp()[-args].u.string;
    if (s->size_shift) Vesk_error("Can not handle non-8bit data.\n");
    // The string is borrowed, not copied. Its extra reference outlives the popped argument, and
    // owns_memory stays 0 so that the first write makes a private copy.
    b->memory = buffer_memory_new();
    b->memory->string = add_ref(s);
    b->data = reinterpret_cast<uint8_t *>(s->str);
    b->end = uint32_t(s->len);
    pop_n_elems(args);
}

void buffer_create(int args) {
    buffer_storage *b = buffer_this();
    // data stays null until the buffer gets memory, so this refuses a second create that would
    // lose the memory already held.
    if (b->data) Vesk_error("Can not initialize twice.\n");
    svalue *a = args ? Vesk_sp() - args : nullptr;
    if (!a || a->type == T_INT) {
        // No argument or an undefined one gives 224 bytes. Zero and negative sizes become 1, so
        // the block is never empty and data is set.
        INT_TYPE n = !a || a->subtype == UNDEFINED ? 224 : a->u.integer;
        uint32_t size = n < 1 ? 1u : uint32_t(n);
        b->memory = buffer_memory_new_block(size);
        b->data = b->memory->block;
        b->owns_memory = 1;
        b->allocated = size;
    } else {
        buffer_append_value(b, a);
    }
    pop_n_elems(args);
}

// Leaves a new key on the stack. The initializers run first because key_init clears the storage
// filled in below. Raising move_locks keeps the saved offset pointing at the same byte until
// key_exit lowers it.
void push_rewind_key(bool auto_rewind) {
    buffer_storage *b = buffer_this();
    object *o = low_clone(rewind_key_program);
    call_c_initializers(o);
    rewind_key_storage *k = reinterpret_cast<rewind_key_storage *>(get_storage(o, rewind_key_program));
    k->buffer = b;
    k->buffer_object = b->self;
    b->self->refs++;
    k->rewind_to = b->read_pos;
    k->auto_rewind = auto_rewind;
    b->move_locks++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

// Made to be held by the caller while it parses: if an error drops the last reference, key_destroy
// moves the buffer back, whereas release() keeps what was read.
void buffer_rewind_on_error(int args) {
    pop_n_elems(args);
    push_rewind_key(true);
}

void buffer_rewind_key(int args) {
    pop_n_elems(args);
    push_rewind_key(false);
}

// A destructed object has a null prog even while references to it remain, and its storage must not
// be touched then.
bool key_buffer_alive(rewind_key_storage *k) { return k->buffer && k->buffer_object && k->buffer_object->prog; }

// The explicit reason is one that key_destroy ignores, so the read position stays where it is even
// for an auto-rewinding key.
void key_release(int args) {
    pop_n_elems(args);
    destruct_object(Vesk_interpreter_pointer->frame_pointer->current_object, DESTRUCT_EXPLICIT);
}

void key_update(int args) {
    pop_n_elems(args);
    rewind_key_storage *k = this_key();
    if (key_buffer_alive(k)) k->rewind_to = k->buffer->read_pos;
}

// Sets auto_rewind and then destructs with a reason that key_destroy accepts, so both kinds of key
// go back through the same code.
void key_rewind(int args) {
    pop_n_elems(args);
    this_key()->auto_rewind = 1;
    destruct_object(Vesk_interpreter_pointer->frame_pointer->current_object, DESTRUCT_GC);
}

void key_destroy(int args) {
    INT_TYPE reason = args > 0 && Vesk_sp()[-args].type == T_INT ? Vesk_sp()[-args].u.integer : 0;
    pop_n_elems(args);
    rewind_key_storage *k = this_key();
    if ((reason == DESTRUCT_NO_REFS || reason == DESTRUCT_GC) && k->auto_rewind && key_buffer_alive(k)) {
        // The data end may have dropped below the saved position meanwhile.
        buffer_storage *b = k->buffer;
        // For example, a position saved at 10 becomes 0 if clear() has since set the end to 0.
        // This keeps read_pos from passing end, which would make the unsigned unread count wrap.
        b->read_pos = k->rewind_to < b->end ? k->rewind_to : b->end;
    }
}

// Always throws, so a key cannot be constructed directly. push_rewind_key gets past this because
// it runs only the C initializers.
void key_create(int args) {
    pop_n_elems(args);
    rewind_key_storage *k = this_key();
    k->buffer = nullptr;
    if (k->buffer_object) do_free_object(k->buffer_object);
    k->buffer_object = nullptr;
    Vesk_error("Not supported\n");
}

// Runs for every way a key can end, rewound or not, so the buffer gets its move lock back.
// Dropping the reference comes last because it may free the buffer.
void key_exit(object *) {
    rewind_key_storage *k = this_key();
    if (k->buffer && k->buffer_object && k->buffer_object->prog) k->buffer->move_locks--;
    k->buffer = nullptr;
    if (k->buffer_object) do_free_object(k->buffer_object);
    k->buffer_object = nullptr;
}

void key_init(object *) { memset(static_cast<void *>(this_key()), 0, sizeof(rewind_key_storage)); }

void build_rewind_key() {
    debug_start_new_program(__LINE__, __FILE__);
    low_add_storage(sizeof(rewind_key_storage), alignof(rewind_key_storage), 0);
    set_init_callback(key_init);
    set_exit_callback(key_exit);
    vesk_add_function2("release", key_release, "function(:void)", 0, METHOD_OPT_FLAGS);
    vesk_add_function2("update", key_update, "function(:void)", 0, METHOD_OPT_FLAGS);
    vesk_add_function2("destroy", key_destroy, "function(void|int:void)", ID_PROTECTED, METHOD_OPT_FLAGS);
    vesk_add_function2("rewind", key_rewind, "function(:void)", 0, METHOD_OPT_FLAGS);
    vesk_add_function2("create", key_create, "function(:void)", ID_PROTECTED, METHOD_OPT_FLAGS);
    rewind_key_program = debug_end_program();
}

struct buffer_method {
    const char *name;
    identifier_native_function *function;
    const char *type;
    uint16_t flags;
};

// After range_error, in registration order. object(this_program) is a
// Buffer; a %d stands for RewindKey's program id.
const buffer_method buffer_methods[] = {
    {"input_from", buffer_input_from, "function(object,int|void,int|void:int(-1..2147483647))", 0},
    {"__fd_set_output", buffer_fd_set_output, "function(int(0..0)|object|function:void)", 0},
    {"output_to", buffer_output_to, "function(object|function(string:int),int|void:int(-1..2147483647))", 0},
    {"try_output", buffer_try_output, "function(:int(-1..2147483647))", 0},
    {"read_sint", buffer_read_sint, "function(int:int)", 0},
    {"_size_object", buffer_size_object, "function(zero|void:int(0..2147483647))", 0},
    {"add_padding", buffer_add_padding, "function(int(0..2147483647),int|void:object(this_program))", 0},
    {"add", buffer_add, "function(object|string|int|array(object|string|int)...:object(this_program))", 0},
    {"add_int8", buffer_add_int8, "function(int:object(this_program))", 0},
    {"add_int16", buffer_add_int16, "function(int:object(this_program))", 0},
    {"add_int32", buffer_add_int32, "function(int:object(this_program))", 0},
    {"add_hstring", buffer_add_hstring, "function(int|string|object|array,int,void|int:object(this_program))", 0},
    {"add_int", buffer_add_int, "function(object|int,int:object(this_program))", 0},
    {"add_hint", buffer_add_hint, "function(object|int,int:object(this_program))", 0},
    {"add_ints", buffer_add_ints, "function(array(int),int:object(this_program))", 0},
    {"`[]", buffer_index, "function(int:int(0..255))", ID_PROTECTED},
    {"`[]=", buffer_assign_index, "function(int,int:int(0..255))", ID_PROTECTED},
    {"_sizeof", buffer_sizeof, "function(:int(0..2147483647))", ID_PROTECTED},
    {"cast", buffer_cast, "function(string:string(0..255))", ID_PROTECTED},
    {"set_error_mode", buffer_set_error_mode, "function(int|program:object(this_program))", 0},
    {"lock", buffer_lock, "function(:object(this_program))", 0},
    {"_sprintf", buffer_sprintf_method, "function(int,mapping|void:string(0..255))", ID_PROTECTED},
    {"read_hstring", buffer_read_hstring, "function(int,void|int:string(0..255))", 0},
    {"read_cstring", buffer_read_cstring, "function(:string(0..255))", 0},
    {"_search", buffer_search,
     "function(int(0..255),int|void,int|void:int)|function(string(0..255),int|void,int|void:int)", ID_PROTECTED},
    {"read_hbuffer", buffer_read_hbuffer, "function(int,int|void:object(this_program))", 0},
    {"read_buffer", buffer_read_buffer, "function(int,int|void:object(this_program))", 0},
    {"sprintf", buffer_sprintf,
     "function(__attribute__(\"strict_sprintf_format\", string|object), __attribute__(\"sprintf_args\", mixed)..."
     ":object(this_program))",
     0},
    {"sscanf", buffer_sscanf, "function(string:array)", 0},
    {"read_json", buffer_read_json, "function(int|void:mixed)", 0},
    {"match", buffer_match, "function(string:string|int|float|array)", 0},
    {"clear", buffer_clear, "function(:void)", 0},
    {"set_max_waste", buffer_set_max_waste, "function(float:void)", 0},
    {"trim", buffer_trim, "function(:void)", 0},
    {"consume", buffer_consume, "function(int:int(-1..2147483647))", 0},
    {"truncate", buffer_truncate, "function(int(0..2147483647):int(-1..2147483647))", 0},
    {"unread", buffer_unread_method, "function(int:int(-1..2147483647))", 0},
    {"read", buffer_read, "function(int:string(0..255))|function(:string(0..255))", 0},
    {"try_read", buffer_try_read, "function(int:string(0..255))", 0},
    {"read_int8", buffer_read_int8, "function(:int(0..255))", 0},
    {"read_int16", buffer_read_int16, "function(:int(0..65535))", 0},
    {"read_int24", buffer_read_int24, "function(:int(0..16777215))", 0},
    {"read_int32", buffer_read_int32, "function(:int(0..))", 0},
    {"read_int", buffer_read_int, "function(int:int)", 0},
    {"read_hint", buffer_read_hint, "function(int:int)", 0},
    {"read_ints", buffer_read_ints, "function(int,int:array(int))", 0},
    {"_encode", buffer_encode, "function(:string)", 0},
    {"_decode", buffer_decode, "function(string(0..255):void)", 0},
    {"read_only", buffer_read_only, "function(:void)", 0},
    {"rewind_on_error", buffer_rewind_on_error, "function(:object(implements %d))", 0},
    {"rewind_key", buffer_rewind_key, "function(:object(implements %d))", 0},
    {"create", buffer_create, "function(int|void|string|object|array:void)", ID_PROTECTED},
};

} // namespace

// Valid only while a Buffer method or callback is the running frame, since it takes that frame's
// storage.
buffer_storage *buffer_this() {
    return reinterpret_cast<buffer_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

void push_buffer_self(buffer_storage *b) {
    b->self->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = b->self}};
}

// Restarts an empty buffer at offset 0 so the whole block can be reused without a move. Under
// move_locks the consumed bytes must stay, because a key may still go back to them.
void buffer_reset_if_empty(buffer_storage *b) {
    if (!b->sub_locks && !b->move_locks && b->read_pos == b->end) b->read_pos = b->end = 0;
}

// Copies borrowed bytes into a block of its own, with room for e more and 100 spare: end 50 and e
// 10 give 160. Consumed bytes are copied too, so that read_pos and saved offsets keep their
// meaning. An owned buffer is left alone, even if e does not fit.
void buffer_ensure_owned(buffer_storage *b, uint32_t e) {
    if (b->owns_memory) return;
    uint64_t size = uint64_t(b->end) + e + 100;
    if (size > 0xffffffffu) out_of_memory(uint32_t(uint32_t(b->end + e) + 100u));
    buffer_memory *m = buffer_memory_new_block(size);
    // Must precede release_sources, which may free the memory that data points into.
    if (b->end) memcpy(m->block, b->data, b->end);
    release_sources(b);
    b->memory = m;
    b->data = m->block;
    b->num_malloc++;
    b->owns_memory = 1;
    b->allocated = uint32_t(size);
}

// Needs an owned block and no move_locks, which the callers check, since every offset changes. The
// ranges can overlap, hence memmove.
void buffer_discard_consumed(buffer_storage *b) {
    memmove(b->data, buffer_unread_bytes(b), b->end - b->read_pos);
    b->end -= b->read_pos;
    b->read_pos = 0;
    b->num_move++;
}

// Returns the place for n new bytes but leaves end unchanged: the caller advances it after
// writing. The pointer holds only until the buffer next moves or reallocates. With force, consumed
// bytes are dropped however few they are.
uint8_t *buffer_make_room(buffer_storage *b, uint32_t n, bool force) {
    if (n && uint64_t(b->end) + n > 0xffffffffu)
        Vesk_error("Too large buffer, can not have more than %lu bytes", 4294967295ul);
    // This test also protects the realloc below, which could otherwise take the block away from
    // under a sub-buffer reading it.
    if (b->sub_locks) Vesk_error("Can not modify the buffer right now,  there are active subbuffers.\n");
    buffer_ensure_owned(b, n);
    // Unforced, a move waits until over half the block is consumed, so that its cost is spread
    // over many reads: at 224 bytes, read_pos must reach 113.
    if (!b->move_locks && ((force && b->read_pos) || (b->read_pos != b->end && b->read_pos > b->allocated / 2)))
        buffer_discard_consumed(b);
    if (uint64_t(b->end) + n > b->allocated) {
        // Grows by about five eighths, or by one and a half times n if that step is too small.
        // From 224 bytes the step is 28 + 112 = 140, giving 364; for n = 200 it is 300, giving
        // 524. If that passes 32 bits, the step falls back to n + 1 before giving up.
        uint64_t g = b->allocated / 8 + b->allocated / 2;
        if (g < n) g = uint64_t(n) + n / 2;
        if (b->allocated + g > 0xffffffffu) {
            g = uint64_t(n) + 1;
            if (b->allocated + g > 0xffffffffu) Vesk_error("Overflow in buffer size calculations\n");
        }
        uint8_t *block = static_cast<uint8_t *>(dlrealloc(b->data, b->allocated + g));
        if (!block) out_of_memory(b->allocated + g);
        // The memory record must follow the block too, since it is what gets released later.
        b->data = b->memory->block = block;
        b->num_malloc++;
        b->allocated += uint32_t(g);
    }
    return b->data + b->end;
}

// The usual entry for appending: it skips make_room when space is plainly left. An exact fit takes
// the slow path, which need not reallocate. As with make_room, the caller advances end.
uint8_t *buffer_reserve(buffer_storage *b, uint32_t n) {
    buffer_reset_if_empty(b);
    if (!b->sub_locks && b->owns_memory && uint64_t(b->end) + n < b->allocated) return b->data + b->end;
    return buffer_make_room(b, n, false);
}

void buffer_shrink(buffer_storage *b) {
    if (b->sub_locks || !b->owns_memory) return;
    if (b->read_pos > 64 && b->read_pos > b->end - b->read_pos && !b->move_locks) buffer_discard_consumed(b);
    // With the initial max_waste of 0.615 and end at 100, a 224-byte block exceeds 161.5 and is
    // cut to exactly 100. Contents of 64 bytes or less are not worth a realloc.
    if (b->end > 64 && double(b->allocated) > double(b->end) * (1.0 + double(b->max_waste))) {
        uint8_t *block = static_cast<uint8_t *>(dlrealloc(b->data, b->end));
        if (!block) out_of_memory(b->end);
        b->data = b->memory->block = block;
        b->num_malloc++;
        b->allocated = b->end;
    }
}

// Returns quietly without an error mode, and the caller then reports its own failure value.
// Otherwise it builds an error object and throws it. Zero or negative howmuch means bad arguments
// rather than a shortage.
void buffer_range_error(buffer_storage *b, int64_t howmuch) {
    if (!b->error_mode) return;
    if (howmuch > 0) {
        push_text("Trying to read %d bytes outside allowed range\n");
        push_int(INT_TYPE(howmuch));
        f_sprintf(2);
    } else {
        push_text("Illegal arguments\n");
    }
    int args = 1;
    // The built-in class is given only the message; a class chosen by the script also gets the
    // buffer.
    if (b->error_mode != buffer_error_program) {
        push_buffer_self(b);
        args = 2;
    }
    svalue cls = {T_PROGRAM, 0, {.program = b->error_mode}};
    apply_svalue(&cls, args);
    f_throw(1);
}

// True means range_error returned non-zero and the caller should test again. On zero this throws
// if an error mode is set, else returns false.
bool buffer_call_range_error(buffer_storage *b, int64_t howmuch) {
    push_int(INT_TYPE(howmuch));
    vesk_frame *f = Vesk_interpreter_pointer->frame_pointer;
    // The stored index counts from Buffer's own functions; adding the identifier level of the
    // running context finds the function in an object that inherits Buffer, so overrides are
    // called.
    mega_apply(APPLY_LOW, 1, b->self, range_error_fun + f->context->identifier_level);
    svalue *r = Vesk_sp() - 1;
    bool again = r->u.integer != 0;
    pop_stack();
    if (!again) buffer_range_error(b, howmuch);
    return again;
}

// Loops because range_error may supply only part of what is missing. Asking for 10 with 4 unread
// reports 6; if 2 arrive, the next call reports 4. The handler can move or reallocate the data, so
// callers must take pointers only after this returns.
bool buffer_avail(buffer_storage *b, int64_t n) {
    if (n < 0) {
        buffer_range_error(b, 0);
        return false;
    }
    while (uint64_t(b->read_pos) + uint64_t(n) > b->end)
        if (!buffer_call_range_error(b, n - int64_t(b->end - b->read_pos))) return false;
    return true;
}

// Counts whole items only: 10 unread bytes hold 2 items of width 4, so asking for 3 reports 12 -
// 10 = 2 missing bytes.
bool buffer_avail_items(buffer_storage *b, int64_t count, int64_t width) {
    if (count < 0 || width <= 0) {
        buffer_range_error(b, 0);
        return false;
    }
    while (uint64_t(b->end - b->read_pos) / uint64_t(width) < uint64_t(count))
        if (!buffer_call_range_error(b, count * width - int64_t(b->end - b->read_pos))) return false;
    return true;
}

// Returns how many bytes could still be put back, so n = 0 merely asks; -1 means failure. Going
// too far back reports a negative amount: read_pos 3 and n 5 give -2, which an error mode turns
// into the illegal arguments message.
int64_t buffer_unread(buffer_storage *b, int64_t n) {
    if (n < 0) {
        buffer_range_error(b, 0);
        return -1;
    }
    while (uint64_t(n) > b->read_pos)
        if (!buffer_call_range_error(b, int64_t(b->read_pos) - n)) return -1;
    b->read_pos -= uint32_t(n);
    buffer_trigger_output(b);
    return b->read_pos;
}

// On success the new buffer is left on the stack; on failure nothing is pushed. It shares the
// parent's bytes and blocks changes to the parent through sub_locks. With copy,
// buffer_ensure_owned duplicates the bytes and releases that lock at once.
bool buffer_read_sub(buffer_storage *b, int64_t n, bool copy) {
    if (!buffer_avail(b, n)) return false;
    object *o = low_clone(buffer_program);
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
    call_c_initializers(o);
    buffer_storage *s = buffer_storage_of_object(o);
    s->data = buffer_unread_bytes(b);
    s->end = uint32_t(n);
    s->parent = b->self;
    b->self->refs++;
    // The sub-buffer holds the memory itself: it outlives a destruct of the parent.
    s->memory = b->memory;
    if (s->memory) s->memory->refs++;
    b->sub_locks++;
    b->read_pos += uint32_t(n);
    if (copy) buffer_ensure_owned(s, 0);
    return true;
}

namespace {

// Runs when an error unwinds past the guard or when buffer_guard_undo asks for it. The read
// position can be put back as saved because move_locks kept the data in place.
void guard_restore(void *p) {
    buffer_guard *g = static_cast<buffer_guard *>(p);
    if (g->restore_end) {
        g->b->end = g->saved;
    } else {
        g->b->read_pos = g->saved;
        g->b->move_locks--;
    }
}

} // namespace

// Must be ended by exactly one of buffer_guard_keep or buffer_guard_undo unless an error ends it
// first. The guard has to stay at its address until then, as the handler is given a pointer to it.
void buffer_guard_begin(buffer_guard *g, buffer_storage *b, bool restore_end) {
    g->b = b;
    g->restore_end = restore_end;
    g->saved = restore_end ? b->end : b->read_pos;
    if (!restore_end) b->move_locks++;
    set_onerror(&g->entry, guard_restore, g);
}

// Accepts what was done: the handler is removed without running, so the move lock it would have
// dropped is dropped here.
void buffer_guard_keep(buffer_guard *g) {
    unset_onerror(&g->entry);
    if (!g->restore_end) g->b->move_locks--;
}

void buffer_guard_undo(buffer_guard *g) { call_and_unset_onerror(&g->entry); }

// A negative length gives an empty string, while a shortage gives null, which callers must check.
// The read position advances only after the string is made.
vesk_string *buffer_read_string(buffer_storage *b, int64_t n) {
    if (n < 0) return make_shared_binary_string("", 0);
    if (!buffer_avail(b, n)) return nullptr;
    vesk_string *s = make_shared_binary_string(reinterpret_cast<const char *>(buffer_unread_bytes(b)), n);
    b->read_pos += uint32_t(n);
    return s;
}

extern "C" {

buffer_storage *buffer_storage_of_object(object *o) {
    // A destructed object has no prog, and buffer_program is null before init and after exit; each
    // case counts as not a Buffer.
    if (!o || !o->prog || !buffer_program) return nullptr;
    return static_cast<buffer_storage *>(get_storage(o, buffer_program));
}

void init_buffer_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = BUFFER_PROGRAM_ID;
    ptrdiff_t offset = low_add_storage(sizeof(buffer_storage), alignof(buffer_storage), 0);
    map_variable("num_malloc", "int", 0, offset + ptrdiff_t(offsetof(buffer_storage, num_malloc)), T_INT);
    map_variable("num_move", "int", 0, offset + ptrdiff_t(offsetof(buffer_storage, num_move)), T_INT);
    map_variable("__output", "mixed", ID_HIDDEN | ID_PRIVATE | ID_PROTECTED,
                 offset + ptrdiff_t(offsetof(buffer_storage, output)), VESK_T_MIXED);
    // Built while Buffer is still open, because the method types registered below need its program
    // id.
    build_rewind_key();
    add_program_constant("RewindKey", rewind_key_program, 0x10);
    set_init_callback(buffer_init);
    set_exit_callback(buffer_exit);
    range_error_fun = vesk_add_function2("range_error", buffer_range_error_method, "function(int:int(0..1))",
                                         ID_PROTECTED, METHOD_OPT_FLAGS);
    for (const buffer_method &m : buffer_methods) {
        char type[256];
        // Types without a %d ignore the extra argument. Each type is a format here, so a literal
        // percent sign would have to be doubled, and the result must fit in 256 bytes.
        snprintf(type, sizeof type, m.type, rewind_key_program->id);
        vesk_add_function2(m.name, m.function, type, m.flags, METHOD_OPT_FLAGS);
    }
    buffer_program = debug_end_program();
    add_program_constant("Buffer", buffer_program, 0);

    // The class thrown for set_error_mode(1): a generic error marked by the constant buffer_error.
    debug_start_new_program(__LINE__, __FILE__);
    low_inherit(generic_error_program, nullptr, -1, 0, 0, nullptr);
    add_integer_constant("buffer_error", 1, 0);
    buffer_error_program = debug_end_program();
}

// Each pointer is tested and then cleared, so a second call or one after an incomplete init does
// no harm.
void exit_buffer_class(void) {
    if (buffer_error_program) do_free_program(buffer_error_program);
    buffer_error_program = nullptr;
    if (rewind_key_program) do_free_program(rewind_key_program);
    rewind_key_program = nullptr;
    if (buffer_program) do_free_program(buffer_program);
    buffer_program = nullptr;
}
}
