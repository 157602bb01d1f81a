// The program record: a class that objects are cloned from, with its flags,
// its ten growable areas and their entry records, the list of all programs
// and the release of a program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/svalue.h"

struct node_s;
struct object;
struct vesk_string;
struct vesk_type;

// Program flags.
constexpr uint16_t PROGRAM_OPTIMIZED = 0x1;       // the areas after the code share one block
constexpr uint16_t PROGRAM_FIXED = 0x2;           // sorted identifier index, filled lfun cache
constexpr uint16_t PROGRAM_FINISHED = 0x4;        // fully compiled
constexpr uint16_t PROGRAM_PASS_1_DONE = 0x8;     // may be cloned
constexpr uint16_t PROGRAM_DESTRUCT_IMMEDIATE = 0x10;
constexpr uint16_t PROGRAM_HAS_C_METHODS = 0x20;
constexpr uint16_t PROGRAM_CONSTANT = 0x40;       // constants holding it get optimiser flags 0
constexpr uint16_t PROGRAM_USES_PARENT = 0x80;
constexpr uint16_t PROGRAM_NO_WEAK_FREE = 0x100;
constexpr uint16_t PROGRAM_NO_EXPLICIT_DESTRUCT = 0x200; // destruct() refuses its objects
constexpr uint16_t PROGRAM_AVOID_CHECK = 0x400;   // areas not valid while decoding
constexpr uint16_t PROGRAM_VIRGIN = 0x800;
constexpr uint16_t PROGRAM_NEEDS_PARENT = 0x1000;
constexpr uint16_t PROGRAM_LIVE_OBJ = 0x2000;     // objects need exit handling
constexpr uint16_t PROGRAM_CLEAR_STORAGE = 0x4000;

// Identifier flags: the kind in the low two bits.
constexpr uint8_t IDENTIFIER_VARIABLE = 0;
constexpr uint8_t IDENTIFIER_CONSTANT = 1;
constexpr uint8_t IDENTIFIER_C_FUNCTION = 2;
constexpr uint8_t IDENTIFIER_VESK_FUNCTION = 3;
constexpr uint8_t IDENTIFIER_KIND_MASK = 3;
constexpr uint8_t IDENTIFIER_ALIAS = 0x04;
constexpr uint8_t IDENTIFIER_NO_THIS_REF = 0x08; // the variable does not count a reference to its own object
constexpr uint8_t IDENTIFIER_HAS_BODY = 0x10;
constexpr uint8_t IDENTIFIER_SCOPED = 0x20;

// Run-time types of identifiers besides the value tags.
constexpr uint8_t VESK_T_MIXED = 251;      // a full value
constexpr uint8_t VESK_T_GET_SET = 32;     // a getter/setter pair
constexpr uint8_t VESK_T_NO_STORAGE = T_FREE;

// Reference flags (modifiers).
constexpr uint16_t ID_PROTECTED = 0x0001;
constexpr uint16_t ID_PRIVATE = 0x0002;
constexpr uint16_t ID_FINAL = 0x0004;
constexpr uint16_t ID_PUBLIC = 0x0008;
constexpr uint16_t ID_USED = 0x0010;
constexpr uint16_t ID_LOCAL = 0x0020;
constexpr uint16_t ID_HIDDEN = 0x0040;
constexpr uint16_t ID_INHERITED = 0x0080;
constexpr uint16_t ID_OPTIONAL = 0x0100;
constexpr uint16_t ID_EXTERN = 0x0200;
constexpr uint16_t ID_VARIANT = 0x0400;

// The cached kind of a reference before its first use in an object.
constexpr uint16_t REFERENCE_NOT_CACHED = 247;

// Events passed to a program's event callback.
enum program_event : int {
    PROG_EVENT_INIT = 0,
    PROG_EVENT_EXIT = 1,
    PROG_EVENT_GC_RECURSE = 2,
    PROG_EVENT_GC_CHECK = 3,
};
typedef void program_event_callback(int event);
// The compile-time hook of a class: given a call of the class, the node
// that replaces it, or null to keep the call.
typedef node_s *program_optimize_callback(node_s *call);

// Native function of an identifier of kind 2.
typedef void identifier_native_function(int args);

// What an identifier's func word holds, by kind.
union identifier_func {
    int32_t offset; // variable: storage offset; constant: index; compiled function: code offset
    identifier_native_function *c_fun; // native function
    struct {
        uint16_t depth; // alias: levels out
        uint16_t id;    // alias: reference number at that level
    } ext_ref;
    struct {
        int16_t getter; // getter/setter variable: reference numbers, -1 when absent
        int16_t setter;
    } gs_info;
};

struct identifier {
    vesk_string *name; // counted
    vesk_type *type;   // counted
    uint32_t filename_strno; // index into strings; not below the count means no file
    int32_t linenumber;
    uint8_t identifier_flags;
    uint8_t run_time_type;
    uint16_t opt_flags;
    identifier_func func;
};

struct identifier_reference {
    uint16_t inherit_offset;
    uint16_t identifier_offset;
    uint16_t id_flags;
    uint16_t run_time_type; // the cached kind, REFERENCE_NOT_CACHED until first use
    union {
        int32_t integer;
        void *ptr;
    } func; // the cached payload
};

struct inherit {
    int16_t inherit_level;
    uint16_t identifier_level;
    int16_t parent_identifier;
    int16_t parent_offset; // -18 no parent, -17 the parent field, else levels out
    uint32_t identifier_ref_offset;
    int32_t storage_offset;
    object *parent;        // counted, may be null
    struct program *prog;  // counted, except in inherit 0
    vesk_string *name;     // counted; direct inherits only
};

constexpr int16_t INHERIT_NO_PARENT = -18;
constexpr int16_t INHERIT_PARENT_FIELD = -17;

struct program_constant {
    svalue sval;    // counted
    int32_t offset; // -1
};

constexpr int NUM_LFUNS = 45;

struct program {
    int32_t refs;
    int32_t id;
    int32_t storage_size;
    int32_t front_storage;
    int32_t parent_info_offset; // -1 unless flag 0x80
    uint16_t flags;
    uint8_t max_alignment;
    int32_t created[2]; // seconds, microseconds
    program *next;
    program *prev;
    program *enclosing_program; // counted
    program_optimize_callback *optimize_callback;
    program_event_callback *event_callback;
    int32_t packed_size;

    uint8_t *program; // native code, in executable memory
    uint32_t *relocations;
    uint8_t *linenumbers;
    uint16_t *identifier_index;
    uint16_t *variable_index;
    vesk_string **strings;
    program_constant *constants;
    identifier_reference *identifier_references;
    inherit *inherits;
    identifier *identifiers;

    uint32_t num_program;
    uint32_t num_relocations;
    uint32_t num_linenumbers;
    uint16_t num_identifier_index;
    uint16_t num_variable_index;
    uint16_t num_strings;
    uint16_t num_constants;
    uint16_t num_identifier_references;
    uint16_t num_inherits;
    uint16_t num_identifiers;

    int16_t lfuns[NUM_LFUNS];
};

// Element capacities of the areas of a program under construction.
struct program_area_capacities {
    uint32_t program, relocations, linenumbers;
    uint32_t identifier_index, variable_index, strings, constants, identifier_references,
        inherits, identifiers;
};

// The state of one compilation of a program, as far as building its areas
// and registering its definitions needs it.
struct compiler_state {
    program *new_program;                 // counted
    program_area_capacities capacities;
    int compiler_pass;                    // 1 or 2
    int num_parse_error;                  // errors reported for this program
    vesk_string *current_file;            // counted, or null
    int32_t current_line;
    compiler_state *previous;             // the enclosing compilation
    struct compilation *compilation;      // the compiler object's record, or null
    // The compatibility level the program is compiled for; -1 when not set,
    // which means the current language. A nested class starts with its
    // enclosing program's.
    int32_t compat_major, compat_minor;
    int32_t compiler_flags;               // COMPILER_FORCE_RESOLVE
    struct node_allocator *nodes;         // syntax-tree records of the pass, or null
    // The line-number writer: the position of the last entry written.
    vesk_string *last_file;               // counted, or null
    int32_t last_line;
    uint32_t last_pc;
    int32_t inherit_counter; // pass 2: the inherits of pass 1 met so far
    int state_flags;         // COMPILER_STATE_CHECK_FINAL
    // The parser's fields (all zero at the start of a pass).
    int32_t current_modifiers;           // modifier bits of the declaration being parsed
    struct node_s *current_attributes;   // counted list node of attribute names, or null
    int varargs;                         // the last argument was declared with ...
    int32_t num_create_args;             // implicit create variables of the class
    vesk_string *last_identifier;        // counted: the last name looked up, or null
    int32_t name_counter;                // shared by anonymous classes and lambdas
    int32_t catch_depth;                 // nesting of catch bodies
    // Above 0 while a node is type-checked again after a rewrite below it:
    // its diagnostics were given when it was first checked and are dropped.
    int32_t muted_reports;
    struct node_s *init_node;            // counted: code of the variable initialisers, or null
    // The parser's chain of local scopes of the functions being compiled
    // (its current scope is the innermost function), or null.
    struct local_scope_chain *local_scopes;
    // The stand-alone object that stands for `this` while the program is
    // built (its storage a fake_object_storage); counted.
    object *fake_object;
    int32_t num_used_modules;             // modules this state pushed on the module stack
    struct mapping *module_index_cache;   // counted, or null: name -> value found in the modules
    struct reference_name_index *name_index; // the program's references by name, or null
    struct interning_index *interning_index; // the program's strings and constants by value, or null
};

// compiler_flags: unknown names are errors even in pass 1.
constexpr int32_t COMPILER_FORCE_RESOLVE = 0x2;

// Whether the compilation's compatibility level is below major.minor (an
// unset level is the current language).
inline bool compat_below(const compiler_state *c, int major, int minor) {
    return c->compat_major > 0 && (c->compat_major < major ||
                                   (c->compat_major == major && c->compat_minor < minor));
}

// The initial capacity of each area at the start of pass 1.
constexpr uint32_t INITIAL_AREA_CAPACITY = 64;
// Capacity limits of the areas with 16-bit and with 32-bit counts.
constexpr uint32_t AREA_LIMIT_16 = 65534;
constexpr uint32_t AREA_LIMIT_32 = 4294967294u;
// Bytes of the native event table at the start of a class's code area.
constexpr size_t EVENT_TABLE_BYTES = 4 * sizeof(void (*)(object *));

extern "C" {
extern program *program_list;
// The compilation in progress, or null.
extern compiler_state *Vesk_compiler;

program *alloc_program(void);
program *allocate_program_record(void);
void really_free_program(program *p);
void do_free_program(program *p);
void free_program_areas(program *p);

// Starts a compilation of p (taking a reference) with each area allocated at
// its initial capacity and inherit 0 made; it becomes Vesk_compiler.
void start_program_areas(compiler_state *c, program *p);
// Ends the compilation Vesk_compiler; the enclosing one becomes current.
void end_program_areas(compiler_state *c);

// Appenders: each stores one element at the end of its area and counts it;
// at an area's limit the compile error names the area and the element is
// dropped.
void append_program_byte(compiler_state *c, uint8_t b);
void append_program_bytes(compiler_state *c, const void *bytes, size_t n);
void add_program_byte(uint8_t b);
void add_relocation(uint32_t offset);
void add_linenumber_byte(uint8_t b);
void add_identifier_index_entry(uint16_t entry);
void add_variable_index_entry(uint16_t entry);
// The caller has added the string's reference.
void add_string_entry(vesk_string *s);
// Takes over the value's reference.
void add_constant_entry(const svalue *value, int32_t offset);
void append_identifier_reference(compiler_state *c, const identifier_reference *ref);
void add_identifier_reference(const identifier_reference *ref);
void add_inherit_entry(const inherit *inh);
// Takes over the references of the identifier's name and type.
void add_identifier_entry(const identifier *id);
// A relocation entry with this bit names an 8-byte absolute address in the
// code (a call of a routine out of reach of relative calls), which moving the
// code leaves alone; the other entries name 32-bit displacements to absolute
// targets, measured from the end of the word.
constexpr uint32_t RELOCATION_ABSOLUTE64 = 0x80000000u;
// Records the current code size as a relocation, then adds the word's four
// bytes, lowest first.
void append_relocated_word(uint32_t word);
void emit_int_bytes(uint32_t value, void (*emit)(uint8_t b));

void pack_program_areas(program *p);
void flush_instruction_cache(void *address, size_t length);
void flush_program_code(program *p);

// The event callback of classes with per-event handlers: calls the handler
// of the event from the table of the frame's current inherit.
void event_table_dispatcher(int event);

void count_memory_in_programs(size_t *num, size_t *bytes);

// The reference of p that the general lookup by name finds
// (lookup_identifier_cached), or -1.
int find_reference_by_name(const program *p, const vesk_string *name);
}

inline identifier_reference *PTR_FROM_INT(const program *p, int ref) {
    return &p->identifier_references[ref];
}
inline inherit *INHERIT_FROM_INT(const program *p, int ref) {
    return &p->inherits[p->identifier_references[ref].inherit_offset];
}
inline identifier *ID_FROM_INT(const program *p, int ref) {
    const identifier_reference *r = &p->identifier_references[ref];
    return &p->inherits[r->inherit_offset].prog->identifiers[r->identifier_offset];
}
