// The state of one encode and the writers that share it: entries and
// values (encode_value.cpp) and whole programs (encode_program.cpp).
#pragma once

#include <cstdint>

#include "base/dynamic_buffer.h"
#include "runtime/error.h"
#include "values/svalue.h"

struct array;
struct mapping;
struct object;
struct program;

namespace encoder {

struct encode_state {
    int canonic;
    bool optimised; // functions also carry their optimised records
    object *codec;  // counted; null until first needed
    INT_TYPE counter;
    mapping *seen;  // value -> number; FORWARD_MARK - n for a program sent as a forward reference
    array *delayed; // the programs sent as forward references, in the order sent
    dynamic_buffer buffer;
    onerror_entry cleanup;
};

// The seen number of a forward reference n is FORWARD_MARK - n.
constexpr INT_TYPE FORWARD_MARK = -9;

void put_byte(encode_state *s, int b);
void put_entry(encode_state *s, int tag, int64_t number);
// A number that belongs to no value: its low four bits are the tag.
void put_number(encode_state *s, int64_t n);
// Writes one value; flag 1 asks for a program in full, flag 2 completes a
// program sent as a forward reference.
void encode(encode_state *s, const svalue *v, int flag);
// The fields of a full program, after its TAG_PROGRAM entry: the portable
// byte code of its functions, never native code.
void put_full_program(encode_state *s, program *p);

} // namespace encoder
