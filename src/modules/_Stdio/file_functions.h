// The module's global functions on the file system and the process error
// number: file_stat, file_truncate, access, filesystem_stat, errno, rm,
// mkdir, mv, get_dir, cd, getcwd, exece and strerror.
//
// A failure of the system is not raised: the function gives 0 and leaves
// the error number in the calling thread's error number (errno_map.h),
// which errno reads and strerror describes. Argument errors are raised.
#pragma once

struct vesk_string;

extern "C" {
// Puts descriptors 0 to 2 on the close-on-exec list and registers the
// functions as constants of the program being built.
void init_file_functions(void);

// The text strerror gives for an error number: the system's text for a
// number it produces, else "Error " and the number.
vesk_string *error_number_text(int code);
}
