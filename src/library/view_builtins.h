// The container views: a value seen as index-value pairs. indices, values
// and types list them; rows picks values by a list of indices; has_index
// and has_value test membership.
#pragma once

struct array;
struct svalue;

extern "C" {
void f_indices(int args);
void f_values(int args);
void f_types(int args);
void f_rows(int args);
void f_has_index(int args);
void f_has_value(int args);
// The arrays behind indices and values, with one reference for the caller;
// null for a value that has no indices.
array *indices_of(const svalue *x);
array *values_of(const svalue *x);
}
