#include "type_printing.h"

#include "dynamic_buffer.h"
#include "vesk_types.h"

extern "C" {

// The name of the type's kind; the operands of compound types are not
// printed yet.
void describe_type(const vesk_type *type) { my_strcat(get_name_of_type(type->kind)); }
}
