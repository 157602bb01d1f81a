// The script functions that write a value in the serialised format
// (codec/serial_format.h): objects, functions and programs that the
// format cannot carry by themselves are named by a codec object.
#pragma once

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
}
