// The script functions that write a value in the serialised format
// (codec/serial_format.h): objects, functions and programs that the
// format cannot carry by themselves are named by a codec object.
#pragma once

struct program;
struct vesk_string;

extern "C" {
// encode_value(mixed value, object|zero|void codec): the 8-bit string. The
// codec's nameof names objects, functions and programs; an object it does
// not name is rebuilt from its program and the state its encode_object
// returns. Without a codec the master's "Encoder" (or the master) serves.
void f_encode_value(int args);
// encode_value_canonic(mixed value, object|zero|void codec): as
// encode_value, with mapping and multiset elements in the switch order, so
// that equal values give equal strings; refuses types, functions, objects
// other than big integers, and programs without a fixed id.
void f_encode_value_canonic(int args);
// The encoding of p, as encode_value without a codec gives it, in which
// every function with code also carries its records as the assembler
// optimised them, so that a decode emits them without optimising again (a
// new reference). For programs compiled here, outside any compilation: the
// compiled master.
vesk_string *encode_optimised_program(program *p);
}
