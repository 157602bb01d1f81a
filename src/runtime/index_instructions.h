// The routines of the index instructions. Each works on the value stack and
// the frame of Vesk_interpreter_pointer; a string argument names a string of
// the frame's context program. A local used as an index that holds a string
// has that string's subtype cleared in place, so that it indexes as []
// rather than as ->. None returns a code address.
#pragma once

#include <cstdint>

// The argument of the typed member instructions: the constant that holds
// the object's expected program in the high half, the member's identifier
// reference in that program in the low half (both counts are 16-bit).
constexpr int32_t typed_member_arg(int constant, int ref) { return int32_t(uint32_t(constant) << 16 | uint32_t(ref)); }

extern "C" {
// "int index", "-int index": the top indexed by n or by -n.
void instr_pos_int_index(int32_t n);
void instr_neg_int_index(int32_t n);
// "string index", "->x": the top indexed by the string as [] or as ->.
void instr_string_index(int32_t string);
void instr_arrow(int32_t string);
// "local->x": pushes the local indexed by the string as ->.
void instr_local_arrow(int32_t string, int32_t local);
// "typed ->x", "local typed->x": as "->x" and "local->x" by the member's
// name, reading the member's slot directly when the object is not
// destructed, is seen as itself and its program is the expected one.
void instr_typed_arrow(int32_t member);
void instr_local_typed_arrow(int32_t member, int32_t local);
// "typed member op=", "typed member op= & pop": below the top (the operand)
// an object whose member is updated by the native function of the constant
// (`+, `- or `*) with the operand, leaving the new value unless popping. A
// number member of an object that passes the guard above is updated in its
// slot; everything else goes the way of "ltosval, call builtin & assign".
void instr_typed_member_update(int32_t member, int32_t constant);
void instr_typed_member_update_and_pop(int32_t member, int32_t constant);
// "typed member =", "typed member = & pop": stores the top into the member
// of the object below it, leaving the value unless popping: in the slot for
// an object that passes the guard above, else the way of "assign".
void instr_typed_member_assign(int32_t member);
void instr_typed_member_assign_and_pop(int32_t member);
// "typed member ++", "typed member post ++", "typed member ++ & pop": adds
// the step (1 or -1) to the member of the object at the top, leaving the
// new value, the old one or nothing: in an int slot for an object that
// passes the guard above while the int does not overflow, else the way of
// "++x", "x++" and "x++ and pop" (or their -- forms).
void instr_typed_member_step(int32_t member, int32_t step);
void instr_typed_member_post_step(int32_t member, int32_t step);
void instr_typed_member_step_and_pop(int32_t member, int32_t step);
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
