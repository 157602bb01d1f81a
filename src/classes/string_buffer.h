// Buffer, the Builtin module's string buffer: text collected piece by piece
// in a string builder and handed out as one string. An object that carries
// OBJECT_CLEAR_ON_EXIT passes the wiping on to the strings it hands out and
// to buffers made from it, and wipes its own text at exit.
#pragma once

#include <cstdint>

#include "strings/string_builder.h"

struct string_buffer_storage {
    string_builder builder; // builder.s null while the buffer has none
    int32_t initial;        // capacity of the next builder
};

// Declares the class's event handlers and methods (its row in the class
// table reserves the storage).
void define_string_buffer_class(void);
