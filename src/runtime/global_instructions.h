// The routines of the instructions that read and assign the variables of the
// current object (globals) and any assignable place named by an lvalue pair
// on the stack, with the compound assignments on lvalues (+=, ++, --) and
// the automap assignments. Each takes the instruction's arguments as 32-bit
// integers and works on the stacks and the frame of Vesk_interpreter_pointer;
// none returns a code address.
//
// An identifier argument is relative to the frame's context inherit and read
// and written through object indexing. A storage offset argument names a
// slot of the context inherit's part of the current object's storage
// directly: a plain slot holds a whole value, a typed slot the payload of a
// value of the given tag. The storage-slot forms (except the typed read)
// raise "Lookup in destructed object.\n" on a destructed current object.
//
// An lvalue pair is two stack slots naming a place (runtime/lvalue.h): a container
// and an index, a value pointer, an object and an obj_index, or a list of
// lvalues.
#pragma once

#include <cstdint>

extern "C" {
// Reading globals.
void instr_global(int32_t identifier);
void instr_mark_and_global(int32_t identifier);
void instr_private_global(int32_t offset);
// The plain slot when the current object's program is the context's own,
// else the identifier.
void instr_private_if_direct_global(int32_t offset, int32_t identifier);
// A null payload of a counted tag reads as UNDEFINED.
void instr_private_typed_global(int32_t offset, int32_t tag);
// Pushes the lvalue pair (current object, obj_index) of the identifier.
void instr_global_lvalue(int32_t identifier);
void instr_global_2_local(int32_t identifier, int32_t local);
void instr_local_2_global(int32_t identifier, int32_t local);

// Assigning globals from the stack top.
void instr_assign_global(int32_t identifier);
void instr_assign_global_and_pop(int32_t identifier);
void instr_assign_global_number_and_pop(int32_t identifier, int32_t number);
void instr_assign_private_global(int32_t offset);
void instr_assign_private_global_and_pop(int32_t offset);
void instr_assign_private_if_direct_global(int32_t offset, int32_t identifier);
void instr_assign_private_typed_global(int32_t offset, int32_t tag);
void instr_assign_private_typed_global_and_pop(int32_t offset, int32_t tag);

// Lvalues. The top 2 * pairs values become one list-of-lvalues pair.
void instr_array_lvalue(int32_t pairs);
// Push the value read through the pair below the top; the "and free" forms
// leave int 0 in a place holding an array, mapping, multiset or string, so
// that the stack holds the only reference, and insert the value below the
// one or two values above the pair.
void instr_ltosval(void);
void instr_ltosval_and_free(void);
void instr_ltosval2_and_free(void);
void instr_ltosval3_and_free(void);
// "indirect": the lvalue pair on top becomes the value read through it, or,
// when that is a string, a string_assignment object over the pair and the
// string, through which single characters are read and assigned.
void instr_indirect(void);
// Pair, value: stores the value through the pair; the value takes the
// pair's place, or all three are popped.
void instr_assign(void);
void instr_assign_and_pop(void);
// Pair, addend: the place's value plus the addend is stored and left in the
// pair's place (or nothing is left). An object with `+= held by at most one
// other reference changes itself and is the result. A failing addition
// leaves the place's old value in it.
void instr_add_to(void);
void instr_add_to_and_pop(void);
// Pair: the place's value plus or minus 1 is stored; the new value, the old
// value or nothing takes the pair's place.
void instr_inc(void);
void instr_dec(void);
void instr_post_inc(void);
void instr_post_dec(void);
void instr_post_inc_and_pop(void);
void instr_post_dec_and_pop(void);
// Destination array, source array: the source's items replace the
// destination's at the automap depth; the source is popped.
void instr_assign_indices(int32_t depth);
// Destination array, value: every item at the automap depth becomes the
// value; the value is popped.
void instr_assign_all_indices(int32_t depth);
}
