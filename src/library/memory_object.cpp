#include "library/memory_object.h"

#include "classes/builtin_classes_internal.h"
#include "classes/string_buffer.h"
#include "modules/_Stdio/buffer_class.h"
#include "modules/system/memory_class.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_relations.h"
#include "program/storage_access.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "strings/stralloc.h"

namespace {

// The Buffer class's number in the module's class table.
constexpr int BUFFER_CLASS = 6;

// The empty text of a Buffer that holds no string yet.
char empty_text[4];

// The program "String.Buffer" resolved to (one reference), or null until a
// resolution gives a program.
program *string_buffer_class;

// Resolves the class once through the master's resolv: an error is reported
// and counts as no program, and a value that is not a program is dropped so
// that the next call asks again. A missing master is fatal.
program *resolved_string_buffer_class() {
    if (string_buffer_class) return string_buffer_class;
    debug_master();
    push_text("String.Buffer");
    safe_apply_master(MASTER_RESOLV, 1);
    program *p = program_from_svalue(Vesk_sp() - 1);
    if (p) {
        p->refs++;
        string_buffer_class = p;
    }
    pop_stack();
    return string_buffer_class;
}

} // namespace

extern "C" {

int get_memory_object_memory(object *o, void **ptr, ptrdiff_t *len, int *shift) {
    if (const memory_storage *m = memory_storage_of_object(o)) {
        if (shift) *shift = 0;
        if (len) *len = ptrdiff_t(m->size);
        if (ptr) *ptr = m->block;
        return MEMORY_OBJECT_MEMORY;
    }
    if (buffer_storage *bytes = buffer_storage_of_object(o)) {
        if (shift) *shift = 0;
        if (len) *len = bytes->end - bytes->read_pos;
        if (ptr) *ptr = buffer_unread_bytes(bytes);
        return MEMORY_OBJECT_BYTE_BUFFER;
    }
    if (!o || !o->prog) return MEMORY_OBJECT_NONE;
    // The resolved class decides membership; the characters are read from
    // the Builtin Buffer's storage, which a resolved class that does not
    // inherit it lacks.
    program *resolved = resolved_string_buffer_class();
    if (!resolved || !get_storage(o, resolved)) return MEMORY_OBJECT_NONE;
    char *storage = static_cast<char *>(get_storage(o, builtin_class_program(BUFFER_CLASS)));
    if (!storage) return MEMORY_OBJECT_NONE;
    const string_buffer_storage *b =
        reinterpret_cast<const string_buffer_storage *>(storage + builtin_class_storage_offset(BUFFER_CLASS));
    const vesk_string *s = b->builder.s;
    int width = s ? s->size_shift : 0;
    if (width && !shift) return MEMORY_OBJECT_NONE;
    if (shift) *shift = width;
    if (len) *len = s ? s->len : 0;
    if (ptr) *ptr = s ? const_cast<char *>(s->str) : empty_text;
    return MEMORY_OBJECT_STRING_BUFFER;
}

void exit_memory_object_classes(void) {
    if (string_buffer_class) do_free_program(string_buffer_class);
    string_buffer_class = nullptr;
}

void borrow_memory_object_memory(object *o) {
    if (memory_storage *m = memory_storage_of_object(o)) m->borrows++;
}

void return_memory_object_memory(object *o) {
    memory_storage *m = memory_storage_of_object(o);
    if (m && m->borrows > 0) m->borrows--;
}
}
