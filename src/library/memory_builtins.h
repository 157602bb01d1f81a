// The memory statistics of the whole system and of single objects.
#pragma once

#include "base/callback.h"

struct mapping;
struct svalue;

extern "C" {
// Functions that push further key and value pairs for _memory_usage.
extern callback_list memory_usage_callbacks;
// Adds one (see base/callback.h for the record's calls).
callback *add_memory_usage_callback(callback_func *call, void *arg, callback_func *free_func);

// _memory_usage(): a mapping of the heap's statistics and of the count and
// bytes of each kind of record, then what the callbacks add.
void f__memory_usage(int args);
// _size_object(object o): the bytes of the object and its share of what
// its variables hold; 0 for a destructed object.
void f__size_object(int args);
// The share in bytes of the value's memory, divided by its reference count;
// containers need the seen mapping (null: 0), where each is entered once.
size_t low_size_svalue(const svalue *v, mapping *seen);
}
