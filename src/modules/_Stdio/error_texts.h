// Texts for the system's error numbers (platform/errno_map.h): the runtime
// numbers and the socket numbers from 10000 up that scripts see.
#pragma once

extern "C" {
// The text for an error number, or null for a number the system does not
// produce.
const char *vesk_error_text(int code);
}
