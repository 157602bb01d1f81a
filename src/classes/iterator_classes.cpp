// Registration of the iterator classes, each under its fixed program id.
#include "classes/iterator_classes.h"

#include <initializer_list>

#include "base/fatal.h"
#include "classes/iterator_methods_internal.h"
#include "program/builtin_constants.h"
#include "program/program.h"
#include "program/program_ids.h"
#include "program/program_registration.h"
#include "strings/stralloc.h"

extern "C" {
// init_iterator_classes fills these pointers through the record field of the class table. Each
// stands for one reference on its program, which exit_iterator_classes gives back.
program *iterator_program = nullptr;
program *mapping_iterator_program = nullptr;
program *array_iterator_program = nullptr;
program *multiset_iterator_program = nullptr;
program *string_iterator_program = nullptr;
program *file_line_iterator_program = nullptr;
program *string_split_iterator_program = nullptr;
vesk_string *iterator_next_string = nullptr;
vesk_string *iterator_index_string = nullptr;
vesk_string *iterator_value_string = nullptr;
}

namespace {

// The prototypes that name the iterator protocol.
void add_iterator_prototypes() {
    struct prototype {
        const char *name, *type;
        int flags;
    };
    constexpr int PROT = ID_PROTECTED, OPT = ID_OPTIONAL;
    static const prototype rows[] = {
        {"create", "function(void|mixed:void)", PROT},
        {"`!", "function(:int(0..1))", PROT},
        {"`+", "function(int:object)", PROT | OPT},
        {"`+=", "function(int:object)", PROT | OPT},
        {"`-", "function(int:int(0..1))", PROT | OPT},
        {"index", "function(:mixed)", 0},
        {"value", "function(:mixed)", 0},
        {"_sizeof", "function(:int)", OPT},
        {"_random", "function(:void)", OPT},
        {"first", "function(:int(0..1))", OPT},
        {"next", "function(:int(0..1))", 0},
        {"set_index", "function(zero:void)", OPT},
    };
    // The null function pointer registers a name and type without a body, so Iterator describes
    // the protocol but carries no behaviour.
    for (const prototype &row : rows)
        vesk_add_function2(row.name, nullptr, row.type, row.flags, ITERATOR_METHOD_FLAGS);
}

// One row of the class table. A storage_size of 0 means the class has no record, and record is the
// address of the global pointer, which lets a constant table set it at start and clear it at exit.
struct iterator_class {
    const char *name;
    int32_t id;
    size_t storage_size;
    size_t storage_alignment;
    void (*add_methods)();
    program **record;
};

// Size and alignment come from the record type itself, so they follow any change to its fields.
// The add function passed along must register methods written for the same record type.
template <typename Storage> constexpr iterator_class with_storage(const char *name, int32_t id, void (*add)(),
                                                                  program **record) {
    return {name, id, sizeof(Storage), alignof(Storage), add, record};
}

// Both init and exit walk this table in order. A new class that foreach should step without method
// calls also needs a branch in step_directly, and one for a new container type needs a case in
// iterator_class_for.
const iterator_class classes[] = {
    {"Iterator", PROG_GET_ITERATOR_ID, 0, 0, add_iterator_prototypes, &iterator_program},
    with_storage<mapping_iterator_storage>("mapping_iterator", PROG_MAPPING_ITERATOR_ID,
                                           add_mapping_iterator_methods, &mapping_iterator_program),
    with_storage<array_iterator_storage>("array_iterator", PROG_ARRAY_ITERATOR_ID, add_array_iterator_methods,
                                         &array_iterator_program),
    with_storage<multiset_iterator_storage>("multiset_iterator", PROG_MULTISET_ITERATOR_ID,
                                            add_multiset_iterator_methods, &multiset_iterator_program),
    with_storage<string_iterator_storage>("string_iterator", PROG_STRING_ITERATOR_ID,
                                          add_string_iterator_methods, &string_iterator_program),
    with_storage<file_line_iterator_storage>("file_line_iterator", PROG_FILE_LINE_ITERATOR_ID,
                                             add_file_line_iterator_methods, &file_line_iterator_program),
    with_storage<string_split_iterator_storage>("string_split_iterator", PROG_STRING_SPLIT_ITERATOR_ID,
                                                add_string_split_iterator_methods,
                                                &string_split_iterator_program),
};

// Storage, methods and callbacks attach to whichever program is being built and name none
// themselves, so all of it has to happen between the start and end calls.
program *build_class(const iterator_class &c) {
    debug_start_new_program(__LINE__, __FILE__);
    // The fixed id is written while new_program still refers to this class; once debug_end_program
    // has run, that is no longer so.
    Vesk_compiler->new_program->id = c.id;
    if (c.storage_size) {
        // iterator_storage reads the record at the start of the storage.
        ptrdiff_t offset = low_add_storage(ptrdiff_t(c.storage_size), ptrdiff_t(c.storage_alignment), 0);
        // foreach casts the start of an object's storage straight to the record, so at any other
        // offset it would read the wrong bytes. Stopping during start-up prevents that.
        if (offset != 0) debug_fatal("Storage of %s at offset %ld.\n", c.name, long(offset));
    }
    c.add_methods();
    return debug_end_program();
}
} // namespace

extern "C" {

// For each class the global pointer is set before the program is added as a constant under its
// name. Building needs a surrounding program already under construction, as add_program_constant
// adds to that one.
void init_iterator_classes(void) {
    iterator_next_string = make_shared_string("next");
    iterator_index_string = make_shared_string("index");
    iterator_value_string = make_shared_string("value");
    for (const iterator_class &c : classes) {
        *c.record = build_class(c);
        add_program_constant(c.name, *c.record, 0);
    }
    // Iterator alone also becomes a global name here; the container classes are added only as
    // constants.
    add_global_program("Iterator", iterator_program);
}

// The null tests and the clearing mean that a call without a preceding init, or a second call,
// frees nothing.
void exit_iterator_classes(void) {
    for (const iterator_class &c : classes) {
        if (*c.record) do_free_program(*c.record);
        *c.record = nullptr;
    }
    // The loop runs over the addresses of the globals, not their values, so that it can clear them
    // as well as free the strings.
    for (vesk_string **name : {&iterator_next_string, &iterator_index_string, &iterator_value_string}) {
        if (*name) free_string(*name);
        *name = nullptr;
    }
}
}
