// The state of one decode and the readers that share it: entries and
// values (decode_value.cpp), types (decode_type.cpp), whole programs
// (decode_program.cpp) and the older headerless format
// (decode_old_format.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/error.h"
#include "values/svalue.h"

struct mapping;
struct object;
struct peephole_conditions;
struct vesk_type;
struct vesk_string;
struct Vesk_interpreter;

struct program;

// What the reader of one full program keeps while the program is built:
// the area sizes it was sent with, and what its byte code uses that can
// only be checked once its constants are read and its storage laid out.
struct program_reading {
    program_reading *previous; // the program read around this one, or null
    int32_t expected_references;
    int32_t expected_inherits;
    char *constant_read;   // per constant: its value has been read
    struct code_use *switches; // jump tables of the byte code read so far
    int32_t num_switches, switch_room;
    struct code_use *slots; // storage the byte code reads and writes directly
    int32_t num_slots, slot_room;
    struct code_use *builtins; // constants the byte code calls as built-ins
    int32_t num_builtins, builtin_room;
};

// What byte code uses that is checked once the program is built: a jump
// table (its case constant and its number of cases), a storage slot (its
// offset and the run-time type of the variable that must lie there), or a
// built-in call (its constant and the instruction's code).
struct code_use {
    int32_t what;
    int32_t kind;
};

struct decode_state {
    vesk_string *data; // counted; also the decode's identity in the chain
    const unsigned char *bytes;
    ptrdiff_t length;
    ptrdiff_t position;
    mapping *decoded;  // value number -> value
    INT_TYPE counter;  // the next value number
    object *codec;     // counted; null until first needed
    bool explicit_codec;
    bool no_codec;     // the caller chose none (-1)
    int pickiness;     // above 0 while a program's contents are read
    int depth;         // values and types being read, nested
    int pending_type_arguments;
    int delay_count;   // forward-referenced programs not yet completed
    program_reading *reading; // the innermost full program being read
    // Placeholders of decoded programs whose script initialisers wait until
    // every forward-referenced program is complete (counted, oldest first).
    object **waiting_placeholders;
    int32_t num_waiting, waiting_room;
    Vesk_interpreter *thread;
    decode_state *next; // the next decode in progress
    onerror_entry cleanup;
};

// Raises a DecodeError carrying the input: "Decode error: " and the
// message, or, with a value at hand, "Error while decoding %O:\n" and the
// message.
[[noreturn]] void decode_error(decode_state *s, const svalue *at_hand, const char *fmt, ...);

// Counts one more level of nesting, refusing input that nests too deeply;
// leave_level undoes it.
void enter_level(decode_state *s);
inline void leave_level(decode_state *s) { s->depth--; }

// The next byte ("Not enough data in string.\n" at the end).
int read_byte(decode_state *s);
// One entry: its tag and number.
void read_entry(decode_state *s, int *tag, int64_t *number);
// A number that belongs to no value.
int64_t read_number(decode_state *s);
// Reads one value and pushes it.
void decode_one(decode_state *s);
// The codec, looked up on first need; "Attempt to decode value requiring
// codec.\n" when the caller chose none.
object *decode_codec(decode_state *s);

// Reads a type encoding and pushes it on the type stack.
void read_type(decode_state *s);
// Reads a type encoding: the type, a new reference. An error leaves the
// type stack as it was.
vesk_type *read_type_value(decode_state *s);

// Reads a full program (after its TAG_PROGRAM entry) and pushes it; number
// is the value number it takes, embryo the program a forward reference
// handed out earlier (or null). Native code (byte-code method 3) is refused
// with the instruction checksum message, so that no code bytes taken from
// the input run.
void decode_full_program(decode_state *s, INT_TYPE number, program *embryo);
// Checks the portable byte code in string string_number of the program
// being built and assembles it: the function's code offset.
int32_t decode_bytecode(decode_state *s, int64_t string_number);
// What the peephole rules may ask of a function being decoded: whether a
// constant of p holds a built-in, whether its locals hold no references (as
// its byte code's "function start" records tell), and nothing of the scopes
// its compiler knew (which the format does not carry), so that no rule that
// needs them fires. The last function asked for is the one answered for.
const peephole_conditions *decoded_function_conditions(const program *p, const struct bytecode_triplet *records,
                                                      ptrdiff_t n);
// The same for a function whose records were stored already optimised:
// reads those records, checks them as decode_bytecode checks its byte code
// and emits them as they stand, with the byte-code string (the program's
// string string_number) kept as the function's byte code.
int32_t decode_optimised_bytecode(decode_state *s, int64_t string_number);
// One record of portable byte code: the instruction code, its two
// arguments and the code's row of the instruction table (null for a code
// without one). Records are read once into an array that the checks and
// the emission share.
struct bytecode_triplet {
    int32_t code, arg, arg_2;
    const struct instruction_info *row;
};
// Sets record fields from a code and its arguments.
bytecode_triplet make_bytecode_triplet(int32_t code, int32_t arg, int32_t arg_2);
// The str->len / 3 records of a 16- or 32-bit byte-code string, in a new
// block that the caller frees with dlfree; a throw on a failed allocation.
bytecode_triplet *read_bytecode_triplets(const vesk_string *str);
// Emits the n records, byte code of p already checked, into the instruction
// buffer; the filename and line directives give the place of the records
// after them.
void emit_bytecode_records(const program *p, const bytecode_triplet *records, ptrdiff_t n);
// Follows the n records of a function's byte code, whose labels lie below
// labels, over every path from its start and refuses code that pops values
// or marks it has not pushed, leaves a catch it has not entered, returns
// inside a catch or call, reaches a label with two different stacks, runs
// into data or off its end.
void check_stack_effects(decode_state *s, const bytecode_triplet *records, ptrdiff_t n, int32_t labels);
// Once the program is built and its constants read: every jump table's case
// constant must be an array of as many cases as the table has, and every
// storage slot used directly must be a variable of the program of that
// run-time type.
void check_code_uses(decode_state *s, const program *p);

// Reads a string of the headerless format and pushes its value.
void decode_old_format(vesk_string *data, int no_codec);
