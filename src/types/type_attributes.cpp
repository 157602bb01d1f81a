/*
 * Holds the handler pointer, which starts null, leaving attributes transparent.
 */
#include "types/type_attributes.h"

type_attribute_handler *current_type_attribute_handler;
