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

// A class the master's resolv gives for a path: one reference, or null
// until a resolution gives a program.
struct resolved_class {
    const char *path;
    program *prog;
};

resolved_class string_buffer_class = {"String.Buffer", nullptr};
resolved_class byte_buffer_class = {"Stdio.Buffer", nullptr};
resolved_class memory_class = {"System.Memory", nullptr};

// Resolves the class once through the master's resolv: an error is reported
// and counts as no program, and a value that is not a program is dropped so
// that the next call asks again. A missing master is fatal.
void resolve(resolved_class *c) {
    if (c->prog) return;
    debug_master();
    push_text(c->path);
    safe_apply_master(MASTER_RESOLV, 1);
    program *p = program_from_svalue(Vesk_sp() - 1);
    if (p) {
        p->refs++;
        c->prog = p;
    }
    pop_stack();
}

// Whether the object is of the resolved class or inherits it.
bool is_of(object *o, const resolved_class &c) { return c.prog && get_storage(o, c.prog); }

void release(resolved_class *c) {
    if (c->prog) do_free_program(c->prog);
    c->prog = nullptr;
}

// The characters of a String.Buffer, read from the Builtin Buffer's storage
// (which a resolved class that does not inherit it lacks).
int string_buffer_memory(object *o, void **ptr, ptrdiff_t *len, int *shift) {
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

} // namespace

extern "C" {

int get_memory_object_memory(object *o, void **ptr, ptrdiff_t *len, int *shift) {
    if (!o || !o->prog) return MEMORY_OBJECT_NONE;
    resolve(&string_buffer_class);
    resolve(&byte_buffer_class);
    resolve(&memory_class);
    // The resolved classes decide membership; the memory is read from the
    // storage of the module's own class, so a class resolved in its place
    // that does not inherit it gives nothing.
    if (is_of(o, string_buffer_class)) return string_buffer_memory(o, ptr, len, shift);
    if (is_of(o, byte_buffer_class)) {
        buffer_storage *bytes = buffer_storage_of_object(o);
        if (!bytes) return MEMORY_OBJECT_NONE;
        if (shift) *shift = 0;
        if (len) *len = bytes->end - bytes->read_pos;
        if (ptr) *ptr = buffer_unread_bytes(bytes);
        return MEMORY_OBJECT_BYTE_BUFFER;
    }
    if (is_of(o, memory_class)) {
        const memory_storage *m = memory_storage_of_object(o);
        if (!m) return MEMORY_OBJECT_NONE;
        if (shift) *shift = 0;
        if (len) *len = ptrdiff_t(m->size);
        if (ptr) *ptr = m->block;
        return MEMORY_OBJECT_MEMORY;
    }
    return MEMORY_OBJECT_NONE;
}

void exit_memory_object_classes(void) {
    release(&string_buffer_class);
    release(&byte_buffer_class);
    release(&memory_class);
}

void borrow_memory_object_memory(object *o) {
    if (memory_storage *m = memory_storage_of_object(o)) m->borrows++;
}

void return_memory_object_memory(object *o) {
    memory_storage *m = memory_storage_of_object(o);
    if (m && m->borrows > 0) m->borrows--;
}
}
