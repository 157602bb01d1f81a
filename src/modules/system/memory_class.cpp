/*
 * Lets a script object own one block of raw bytes, taken from the heap or mapped from POSIX shared
 * memory, and read or write it by index, range or run of 8-, 16- or 32-bit values. The state is a
 * memory_storage, whose flags record where the block came from and so how release_memory has to
 * give it back. Methods that replace or drop the block call check_not_borrowed first, and methods
 * that touch its bytes call need_block and check the range before they copy. init_memory_class
 * builds the class from the memory_methods table and has to run before memory_storage_of_object
 * can find anything.
 */
#include "modules/system/memory_class.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fatal.h"
#include "base/heap.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "threads/threads.h"
#include "values/array.h"

// Null before the class is made and after the shutdown; memory_storage_of_object then gives null
// for every object.
program *memory_program = nullptr;

namespace {

// Blocks above this size are made and filled with the interpreter lock
// released.
constexpr INT_TYPE LARGE_BLOCK = 1048576;

// Where the class's storage lies inside its own storage area.
ptrdiff_t storage_offset = 0;

// Valid only while a method or callback of the class runs, because the storage comes from the
// current call frame.
memory_storage *this_memory() {
    return reinterpret_cast<memory_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage +
                                              storage_offset);
}

// The flags choose between dlfree and munmap, and with neither flag set nothing is released.
// Clearing all three fields makes a second call do nothing. The borrow count is not looked at, so
// callers check it first.
void release_memory(memory_storage *m) {
    if (m->flags & MEMORY_FROM_HEAP) dlfree(m->block);
    else if (m->flags & MEMORY_SHARED_SECTION) munmap(m->block, m->size);
    // Cleared only after the release, since munmap needs the size.
    m->block = nullptr;
    m->size = 0;
    m->flags = 0;
}

// The memory is about to be released or replaced: refused while a buffer
// reads it in place.
void check_not_borrowed(const memory_storage *m, const char *name) {
    if (m->borrows) Vesk_error("%s: the memory is in use by a buffer\n", name);
}

// Tests the pointer and not the size: a block allocated with size 0 exists and passes.
void need_block(const memory_storage *m, const char *name) {
    if (!m->block) Vesk_error("%s: no memory in this Memory object\n", name);
}

// Flags of 0 keep the first release_memory from freeing a block that was never there.
void memory_init(object *) {
    memory_storage *m = this_memory();
    m->block = nullptr;
    m->size = 0;
    m->flags = 0;
    m->borrows = 0;
}

// A borrower holds a reference, so only an explicit destruct meets a
// borrowed block: it is left to the borrower rather than freed under it.
void memory_exit(object *) {
    memory_storage *m = this_memory();
    if (!m->borrows) release_memory(m);
}

// Replaces the block by a new heap block and pushes no result. The new block is complete before
// the old one is released, so a failed allocation leaves the old contents in place.
void memory_allocate(int args) {
    INT_TYPE size = 0, fill = 0;
    if (args >= 2) get_all_args("allocate", args, "%+%+", &size, &fill);
    else get_all_args("allocate", args, "%+", &size);
    memory_storage *m = this_memory();
    check_not_borrowed(m, "Memory.allocate");
    pop_n_elems(args);
    // Taken while the lock is held, since the same pointer is needed to get the lock back.
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    // A block of exactly 1048576 bytes is still made with the lock held; one byte more releases
    // it.
    bool large = size > LARGE_BLOCK;
    if (large) vesk_threads_allow(state);
    // Size 0 asks for one byte, so that the pointer is not null and the object counts as having
    // memory.
    uint8_t *block = static_cast<uint8_t *>(dlmalloc(size_t(size ? size : 1)));
    // Only the low byte of the fill value is used: 257 fills with 1. Without a fill value the
    // block is zeroed.
    if (block) memset(block, int(fill & 0xff), size_t(size));
    if (large) vesk_threads_disallow(state);
    // Raised only now, because an error may not be thrown while the interpreter lock is released.
    if (!block) Vesk_error("Out of memory - failed to allocate %d bytes.\n", int(size));
    release_memory(m);
    m->block = block;
    m->size = uint32_t(size);
    m->flags = MEMORY_FROM_HEAP | MEMORY_WRITEABLE;
}

// The view of the section, or null; the section's descriptor is not kept,
// the mapping holds the section. A section smaller than the size asked for
// grows to it, so that no byte of the view lies beyond its end.
uint8_t *attach_section(INT_TYPE key, INT_TYPE size) {
    // mmap refuses a length of 0, and a negative size would turn into a huge one when converted to
    // size_t.
    if (size <= 0) return nullptr;
    char name[32];
    // The key alone makes the name: key 7 opens "/vesk.7", so all who use that key share one
    // section. The longest 64-bit key needs 27 bytes with the terminator.
    snprintf(name, sizeof name, "/vesk.%ld", long(key));
    // O_CREAT without O_EXCL opens an existing section or makes a new one. Mode 0600 limits a new
    // one to the same user.
    int fd = shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    // Starts as failed, so that a failing fstat or ftruncate leaves by the same path as a failing
    // mmap.
    void *view = MAP_FAILED;
    // With 4096 bytes present, asking for 8192 grows the section, while asking for 1024 leaves its
    // length alone and maps only the start.
    if (fstat(fd, &st) == 0 && (st.st_size >= size || ftruncate(fd, off_t(size)) == 0))
        view = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return view == MAP_FAILED ? nullptr : static_cast<uint8_t *>(view);
}

// Attaches the section of a key and pushes 0. Unlike memory_allocate it releases the old block
// first, so after a failure the object has no memory.
void memory_shmat(int args) {
    INT_TYPE key = 0, size = 0;
    get_all_args("shmat", args, "%i%i", &key, &size);
    memory_storage *m = this_memory();
    check_not_borrowed(m, "Memory.shmat");
    release_memory(m);
    pop_n_elems(args);
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    // The section calls may block, so they run without the lock and use only the two local
    // numbers.
    vesk_threads_allow(state);
    uint8_t *view = attach_section(key, size);
    vesk_threads_disallow(state);
    if (!view) Vesk_error("Failed to create segment\n");
    m->block = view;
    m->size = uint32_t(size);
    m->flags = MEMORY_SHARED_SECTION | MEMORY_WRITEABLE;
    push_int(0);
}

// Chooses by the arguments: none empties the object, one integer allocates that many bytes, and
// two integers are the key and size of a section. So create(5, 4096) attaches section 5; a fill
// value can be given only to allocate itself.
void memory_create(int args) {
    if (args == 0) {
        memory_storage *m = this_memory();
        check_not_borrowed(m, "Memory.create");
        release_memory(m);
        return;
    }
    svalue *argv = Vesk_sp() - args;
    if (argv[0].type == T_STRING || argv[0].type == T_OBJECT)
        Vesk_error("Memory.mmap(): system has no mmap() (sorry)\n");
    if (argv[0].type == T_INT && args == 1) return memory_allocate(args);
    if (argv[0].type == T_INT && args == 2 && argv[1].type == T_INT) {
        memory_shmat(args);
        // memory_shmat leaves its 0 on the stack, but create returns nothing, so it is dropped to
        // match the allocate path.
        pop_stack();
        return;
    }
    bad_arg_error("create", argv, args, 1, "int|string", argv, "Bad argument %d to %s(). Expected %s.\n", 1,
                  "create", "int|string");
}

// Gives 0 for an object without memory, where _sizeof raises.
void memory_size_object(int args) {
    pop_n_elems(args);
    push_int(INT_TYPE(this_memory()->size));
}

// Freeing an object that has no memory does nothing and also gives 0.
void memory_free(int args) {
    memory_storage *m = this_memory();
    check_not_borrowed(m, "Memory.free");
    pop_n_elems(args);
    push_int(0);
    release_memory(m);
}

void memory_valid(int args) {
    pop_n_elems(args);
    push_int(this_memory()->block != nullptr);
}

void memory_writeable(int args) {
    pop_n_elems(args);
    // The comparison turns the flag value 0x02 into 1. Without a block the flags are 0, and so is
    // the answer.
    push_int((this_memory()->flags & MEMORY_WRITEABLE) != 0);
}

// Raises without a block, so a result of 0 means a block of size 0.
void memory_sizeof(int args) {
    memory_storage *m = this_memory();
    need_block(m, "Memory._sizeof");
    pop_n_elems(args);
    push_int64(INT64(m->size));
}

void memory_cast(int args) {
    char *type = nullptr;
    get_all_args("cast", args, "%s", &type);
    memory_storage *m = this_memory();
    // The type name lies inside the argument, so it is compared before the pop.
    bool as_string = !strcmp(type, "string"), as_array = !strcmp(type, "array");
    pop_n_elems(args);
    need_block(m, "Memory.cast");
    if (as_string) {
        push_string(make_shared_binary_string0(m->block, ptrdiff_t(m->size)));
    } else if (as_array) {
        array *a = allocate_array(ptrdiff_t(m->size));
        // Each byte becomes one integer from 0 to 255.
        for (uint32_t i = 0; i < m->size; i++) a->item[i] = {T_INT, SUBTYPE_NUMBER, {.integer = m->block[i]}};
        a->type_field = BIT_INT;
        push_array(a);
    } else {
        // A type other than "string" and "array" gives undefined and does not raise.
        push_undefined();
    }
}

// The byte position of an index that may count from the end, or raises.
uint32_t byte_position(const memory_storage *m, INT_TYPE index, const char *message) {
    INT64 i = index, size = m->size;
    if (i < 0) {
        if (i <= -size) Vesk_error("%s", message);
        // In a block of 10 bytes, index -1 becomes 9.
        i += size;
    } else if (i >= size) {
        Vesk_error("%s", message);
    }
    return uint32_t(i);
}

// One index gives a byte as an integer and raises when it is out of range. Two give the bytes
// between them, both ends included, as a string, cut to what exists: with 10 bytes, (2, 4) gives
// three, (8, 50) the last two and (7, 3) the empty string.
void memory_index(int args) {
    memory_storage *m = this_memory();
    need_block(m, "Memory.`[]");
    if (args < 2) {
        INT_TYPE index = 0;
        get_all_args("`[]", args, "%i", &index);
        uint32_t at = byte_position(m, index, "Memory.`[]: Index is out of range\n");
        pop_n_elems(args);
        push_int(m->block[at]);
        return;
    }
    INT_TYPE from = 0, to = 0;
    get_all_args("`[]", args, "%i%i", &from, &to);
    pop_n_elems(args);
    // Handled apart, because size - 1 would wrap to the largest unsigned number below.
    if (m->size == 0) {
        push_string(make_shared_binary_string("", 0));
        return;
    }
    if (from < 0) from = 0;
    // A negative upper bound, read unsigned, lies past the end.
    uint32_t last = uint32_t(to) >= m->size ? m->size - 1 : uint32_t(to);
    if (INT64(last) < INT64(from)) push_string(make_shared_binary_string("", 0));
    else push_string(make_shared_binary_string0(m->block + from, ptrdiff_t(last) - from + 1));
}

// Writes one byte, or a range that the string has to fill exactly. The result is the value
// assigned, and each check comes before the first byte is changed.
void memory_index_assign(int args) {
    memory_storage *m = this_memory();
    need_block(m, "Memory.`[]=");
    if (!(m->flags & MEMORY_WRITEABLE)) Vesk_error("`[]=: can't write in this memory\n");
    if (args < 3) {
        INT_TYPE index = 0, value = 0;
        get_all_args("`[]=", args, "%i%i", &index, &value);
        uint32_t at = byte_position(m, index, "Memory.`[]=: Index is out of range\n");
        // A value that does not fit a byte raises instead of being cut down.
        if (value < 0 || value > 255) Vesk_error("Memory.`[]=: Can only write bytes (0..255)\n");
        m->block[at] = uint8_t(value);
        pop_n_elems(args);
        push_int(value);
        return;
    }
    INT_TYPE from = 0, to = 0;
    vesk_string *bytes = nullptr;
    get_all_args("`[]=", args, "%i%i%S", &from, &to, &bytes);
    // Negative bounds are raised to 0 before the length is compared: (-2, 3) is the range 0 to 3
    // and needs 4 bytes.
    if (from < 0) from = 0;
    if (to < 0) to = 0;
    INT64 span = INT64(to) - from + 1;
    if (to < from || bytes->len != span)
        Vesk_error("Memory.`[]=: source and destination not equally long (%ld v/s %ld; can't resize memory)\n",
                   long(bytes->len), long(span));
    // The block never grows: a range past its end is refused.
    if (INT64(to) >= INT64(m->size)) Vesk_error("Memory.`[]=: Index is out of range\n");
    memcpy(m->block + from, bytes->str, size_t(span));
    // The string changes places with the first argument, so popping all but one value leaves it as
    // the result and frees the rest, with no reference count to adjust.
    svalue *argv = Vesk_sp() - args;
    svalue result = argv[2];
    argv[2] = argv[0];
    argv[0] = result;
    pop_n_elems(args - 1);
}

enum class byte_order { big, little };
// Serves the methods ending in n and the memcpy shortcut in write_run.
constexpr byte_order native_order =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? byte_order::little : byte_order::big;

// A value of 1 << shift bytes at p in the order.
template <int shift, byte_order order> uint32_t read_value(const uint8_t *p) {
    // Collects the bytes from the most significant down: the bytes 12 34 (hex) give 0x1234 in big
    // order and 0x3412 in little. Reading single bytes also lets p have any alignment.
    uint32_t v = 0;
    for (int i = 0; i < (1 << shift); i++) {
        int at = order == byte_order::big ? i : (1 << shift) - 1 - i;
        v = v << 8 | p[at];
    }
    return v;
}

// The reverse of read_value, taking the least significant byte first: 0x1234 in big order puts 34
// at p[1], then 12 at p[0].
template <int shift, byte_order order> void write_value(uint8_t *p, uint32_t v) {
    for (int i = (1 << shift) - 1; i >= 0; i--) {
        int at = order == byte_order::big ? i : (1 << shift) - 1 - i;
        p[at] = uint8_t(v);
        v >>= 8;
    }
}

// The position counts bytes and the count counts values. The result is a string whose characters
// are 8 << shift bits wide, one for each value.
template <int shift, byte_order order> void read_run(int args, const char *name) {
    INT_TYPE position = 0, count = 0;
    get_all_args(name, args, "%+%+", &position, &count);
    memory_storage *m = this_memory();
    need_block(m, name);
    // Worked out in INT64 so that the shifted count is not cut short. Three 16-bit values from
    // position 4 end at 4 + 6 = 10, which still fits a block of 10 bytes.
    if (INT64(position) + (INT64(count) << shift) > INT64(m->size))
        Vesk_error("%s: reading (some) outside allocation\n", name);
    // Made only after the checks, so that an error leaves no unfinished string and the block
    // limits the length.
    vesk_string *s = debug_begin_wide_shared_string(count, shift);
    const uint8_t *from = m->block + position;
    for (INT_TYPE i = 0; i < count; i++) {
        uint32_t v = read_value<shift, order>(from + (i << shift));
        if (shift == 0) STR0(s)[i] = p_wchar0(v);
        else if (shift == 1) STR1(s)[i] = p_wchar1(v);
        else STR2(s)[i] = p_wchar2(v);
    }
    pop_n_elems(args);
    push_string(end_shared_string(s));
}

// Writes each character as one value of 1 << shift bytes from a byte position on, and gives the
// number of bytes written: five characters through pwrite16 give 10.
template <int shift, byte_order order> void write_run(int args, const char *name) {
    INT_TYPE position = 0;
    vesk_string *text = nullptr;
    get_all_args(name, args, "%+%W", &position, &text);
    // Compares the widths of the strings and not their characters. A narrower string is widened as
    // it is written; a wider one is refused.
    if (text->size_shift > shift)
        Vesk_error("%s: given string wider (%d) then what we write (%d)\n", name, 8 << text->size_shift,
                   8 << shift);
    memory_storage *m = this_memory();
    need_block(m, name);
    if (!(m->flags & MEMORY_WRITEABLE)) Vesk_error("%s: can't write in this memory\n", name);
    INT64 written = INT64(text->len) << shift;
    if (INT64(position) + written > INT64(m->size)) Vesk_error("%s: writing outside allocation\n", name);
    uint8_t *to = m->block + position;
    // With equal width and the machine's own order the characters already lie in memory as they
    // should be written, so one copy does it.
    if (text->size_shift == shift && order == native_order) {
        memcpy(to, text->str, size_t(written));
    } else {
        for (ptrdiff_t i = 0; i < text->len; i++)
            write_value<shift, order>(to + (i << shift), uint32_t(index_shared_string(text, i)));
    }
    pop_n_elems(args);
    push_int64(written);
}

// The first template argument is the shift, so 0, 1 and 2 mean 8, 16 and 32 bits. Names without a
// suffix use big-endian order, i means little-endian and n the machine's own; for single bytes the
// order makes no difference.
void memory_pread(int args) { read_run<0, byte_order::big>(args, "Memory.pread"); }
void memory_pread16(int args) { read_run<1, byte_order::big>(args, "Memory.pread16"); }
void memory_pread32(int args) { read_run<2, byte_order::big>(args, "Memory.pread32"); }
void memory_pread16i(int args) { read_run<1, byte_order::little>(args, "Memory.pread16i"); }
void memory_pread32i(int args) { read_run<2, byte_order::little>(args, "Memory.pread32i"); }
void memory_pread16n(int args) { read_run<1, native_order>(args, "Memory.pread16n"); }
void memory_pread32n(int args) { read_run<2, native_order>(args, "Memory.pread32n"); }
void memory_pwrite(int args) { write_run<0, byte_order::big>(args, "pwrite"); }
void memory_pwrite16(int args) { write_run<1, byte_order::big>(args, "pwrite16"); }
void memory_pwrite32(int args) { write_run<2, byte_order::big>(args, "pwrite32"); }
void memory_pwrite16i(int args) { write_run<1, byte_order::little>(args, "pwrite16i"); }
void memory_pwrite32i(int args) { write_run<2, byte_order::little>(args, "pwrite32i"); }
void memory_pwrite16n(int args) { write_run<1, native_order>(args, "pwrite16n"); }
void memory_pwrite32n(int args) { write_run<2, native_order>(args, "pwrite32n"); }

constexpr const char READ_TYPE[] = "function(int,int:string)";
constexpr const char WRITE_TYPE[] = "function(int,string:int)";

// init_memory_class registers the rows in this order, so a new method needs only its function and
// a row here.
const struct {
    const char *name;
    identifier_native_function *function;
    const char *type;
    int flags;
} memory_methods[] = {
    {"create", memory_create,
     "function(:void)|function(string|object,int(0..2147483647)|void,int(0..2147483647)|void:void)|"
     "function(int(0..2147483647),int(0..255)|void:void)",
     0},
    {"shmat", memory_shmat, "function(int,int:int)", 0},
    {"allocate", memory_allocate, "function(int(0..2147483647),int(0..255)|void:void)", 0},
    {"_size_object", memory_size_object, "function(zero|void:int)", 0},
    {"free", memory_free, "function(:void)", 0},
    {"valid", memory_valid, "function(:int(0..1))", 0},
    {"writeable", memory_writeable, "function(:int(0..1))", 0},
    {"_sizeof", memory_sizeof, "function(:int(0..2147483647))", 0},
    {"cast", memory_cast, "function(string:array(int)|string)", ID_PRIVATE},
    {"`[]", memory_index, "function(int:int)|function(int,int:string)", 0},
    {"`[]=", memory_index_assign, "function(int,int:int)|function(int,int,string:string)", 0},
    {"pread", memory_pread, READ_TYPE, 0},
    {"pread16", memory_pread16, READ_TYPE, 0},
    {"pread32", memory_pread32, READ_TYPE, 0},
    {"pread16i", memory_pread16i, READ_TYPE, 0},
    {"pread32i", memory_pread32i, READ_TYPE, 0},
    {"pread16n", memory_pread16n, READ_TYPE, 0},
    {"pread32n", memory_pread32n, READ_TYPE, 0},
    {"pwrite", memory_pwrite, WRITE_TYPE, 0},
    {"pwrite16", memory_pwrite16, WRITE_TYPE, 0},
    {"pwrite32", memory_pwrite32, WRITE_TYPE, 0},
    {"pwrite16i", memory_pwrite16i, WRITE_TYPE, 0},
    {"pwrite32i", memory_pwrite32i, WRITE_TYPE, 0},
    {"pwrite16n", memory_pwrite16n, WRITE_TYPE, 0},
    {"pwrite32n", memory_pwrite32n, WRITE_TYPE, 0},
};

} // namespace

extern "C" {

memory_storage *memory_storage_of_object(object *o) {
    // A destructed object has no prog, so it is turned away before its storage is looked up.
    if (!o || !o->prog || !memory_program) return nullptr;
    char *storage = static_cast<char *>(get_storage(o, memory_program));
    return storage ? reinterpret_cast<memory_storage *>(storage + storage_offset) : nullptr;
}

void init_memory_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    // The storage is reserved while the class is open, and the offset is kept because each access
    // to a Memory object adds it.
    storage_offset = low_add_storage(sizeof(memory_storage), alignof(memory_storage), 0);
    for (const auto &method : memory_methods) vesk_add_function2(method.name, method.function, method.type,
                                                                 method.flags, 0x24);
    // memory_init has to be in place before any object is cloned, since the methods rely on
    // cleared fields.
    set_init_callback(memory_init);
    set_exit_callback(memory_exit);
    memory_program = debug_end_program();
    add_program_constant("Memory", memory_program, 0);
}

void exit_memory_class(void) {
    if (memory_program) do_free_program(memory_program);
    // Cleared so that later lookups give null instead of using a released program.
    memory_program = nullptr;
}
}
