// How the descriptor layer turns the names scripts give into the byte
// strings of Linux system calls, and the names it reads back into text.
//
// Scripts name files with 8-bit strings that are normally UTF-8. A text
// whose bytes read as UTF-8 is used as it is; any other text is read as
// Latin-1 and encoded in UTF-8. Reading as UTF-8 is lenient: a byte from
// 0xC0 up starts a sequence of as many bytes as its leading one bits count,
// each following byte in 0x80 to 0xBF, and the value must stay below
// 0x110000; over-long forms and encoded surrogates count as UTF-8. Since
// such bytes go to the kernel unchanged, an over-long form never turns into
// the character it encodes (an over-long '/' stays two bytes of a name).
// Names read back from the system go through the same conversion, so what
// the layer returns is always UTF-8.
#pragma once

#include <cstddef>

extern "C" {
// The conversion of length bytes (NUL bytes are kept) into a new string
// from the general heap, NUL-terminated, that the caller frees with dlfree;
// its length without the terminator goes to *result_length unless that is
// null. Null with ENOMEM when memory runs out.
char *vesk_dwim_utf8(const char *text, size_t length, size_t *result_length);
}

// The path for a system call made from a name of length bytes, in a new
// heap string the caller frees with dlfree; with strip_slashes, trailing
// '/' characters are removed (but a name of slashes only keeps one).
// A name holding a NUL byte gives null with ENOENT; ENOMEM as above.
char *system_path(const char *name, size_t length, bool strip_slashes);
