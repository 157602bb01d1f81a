// The routines of the index instructions. Each works on the value stack and
// the frame of Vesk_interpreter_pointer; a string argument names a string of
// the frame's context program. A local used as an index that holds a string
// has that string's subtype cleared in place, so that it indexes as []
// rather than as ->. None returns a code address.
#pragma once

#include <cstdint>

extern "C" {
// "int index", "-int index": the top indexed by n or by -n.
void instr_pos_int_index(int32_t n);
void instr_neg_int_index(int32_t n);
// "string index", "->x": the top indexed by the string as [] or as ->.
void instr_string_index(int32_t string);
void instr_arrow(int32_t string);
// "local->x": pushes the local indexed by the string as ->.
void instr_local_arrow(int32_t string, int32_t local);
// "local index": the top indexed by the local.
void instr_local_index(int32_t local);
// "local[local]": pushes the second local indexed by the first.
void instr_local_local_index(int32_t index_local, int32_t local);
// "global[local]": pushes the global indexed by the local.
void instr_global_local_index(int32_t identifier, int32_t local);
// "->lfun": the top's overloadable method number lfun. An object whose
// class has no `-> gives its public method (UNDEFINED when the method is
// missing, protected, private or hidden); any other value is indexed by
// the method's name as ->.
void instr_lookup_lfun(int32_t lfun);
}
