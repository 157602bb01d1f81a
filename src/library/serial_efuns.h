// Registration of the serialisation functions.
#pragma once

extern "C" {
// Registers encode_value, encode_value_canonic and decode_value as global
// functions.
void init_serial_efuns(void);
}
