// Portable byte code: the instruction records of a function as they stand
// before optimisation, as a string of 32-bit triplets (code, arg, arg_2),
// with ("filename", string number, 0) before a record whose file differs
// from the one before it and ("line", n, 0) before one whose line differs.
#pragma once

#include <cstdint>

struct code_instruction;
struct vesk_string;

extern "C" {
// The byte code of the records (a new reference); file names are added to
// the strings of the program being built.
vesk_string *portable_bytecode(const code_instruction *records, int32_t count);
// The same layout with the file names numbered by file_number(file, context)
// (-1 for records without a file).
vesk_string *bytecode_of_records(const code_instruction *records, int32_t count,
                                 int32_t (*file_number)(vesk_string *file, void *context), void *context);
}
