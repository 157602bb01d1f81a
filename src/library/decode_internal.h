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
struct vesk_type;
struct vesk_string;
struct Vesk_interpreter;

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

// Reads the fields of a full program (after its TAG_PROGRAM entry) up to
// its byte-code method, checking them, then refuses it: native code with
// the instruction checksum message, portable code because programs are not
// rebuilt from it yet. number is the value number the program would take.
[[noreturn]] void decode_full_program(decode_state *s, INT_TYPE number);

// Reads a string of the headerless format and pushes its value.
void decode_old_format(vesk_string *data, int no_codec);
