// The line-number stream of a program: the map from code offsets to source
// files and lines in its linenumbers area, written while code is emitted and
// read by backtraces, error messages and descriptions. The stream is kept in
// serialised programs, so its bytes are a persistent format.
//
// The stream is a sequence of entries, each a run of code on one line:
//   [0x7F file-number]  an optional file switch: the index of the file name
//                       in the strings area, for this and later entries;
//   code-delta          start offset less the previous entry's (from 0);
//   line-delta          line less the previous entry's line (from 0).
// Numbers, big-endian in their multi-byte forms:
//   0x00-0x7E, 0x82-0xFF   the byte as a signed 8-bit number (-126 to 126);
//   0x81 hi lo             a signed 16-bit number (the two bytes not both 0);
//   0x81 0 0 and 8 bytes   a 64-bit number, of which the low 32 bits count
//                          (read, never written);
//   0x80 and 4 bytes       a signed 32-bit number.
// 0x7F never starts a number. Readers stay within the stream's length: a
// stream cut short or corrupted (a truncated number, a file number that is
// not a string of the program, 0x7F where a number must be) gives an
// unknown position, as a missing stream does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/global.h"

struct object;
struct program;
struct vesk_string;

// The byte that starts a file switch.
constexpr uint8_t LINE_NUMBER_FILE_SWITCH = 0x7f;
// The size of the static buffer of the plain-text forms; texts are cut at
// one byte less.
constexpr size_t PLAIN_LINE_BUFFER_SIZE = 1000;

extern "C" {
// Appends one number to the stream of the program being built.
void encode_line_number_delta(INT_TYPE value);
// Appends an entry for the current code size of the program being built,
// unless line and file (compared by identity) are those of the last entry; a
// new file is switched to (and added to the strings area when absent).
void record_line_number(INT_TYPE line, vesk_string *file);
// Releases the writer's last file and sets its last line and code offset to 0.
void reset_line_number_state(void);
// The writer's state for a further pass over a program that has a stream:
// the sums of the code and line deltas and the file of the last switch.
void rebuild_line_number_state(void);

// Gives a program without a stream (and without strings) the one-entry
// stream 0x7F 0x00 0x00 line: file becomes its only string (counted). A
// program that has a stream or strings, or whose areas are packed, is left
// as it is.
void set_program_source_line(program *p, INT_TYPE line, vesk_string *file);

// The file (a new reference) and line of the stream's first entry when the
// stream starts with a file switch; null otherwise, with the entry's line
// (0 without a stream).
vesk_string *low_get_program_line(program *p, INT_TYPE *line);
// The same, with the string "-" (a new reference) for no file.
vesk_string *get_program_line(program *p, INT_TYPE *line);
// The same file as plain 8-bit text (below), or null.
char *low_get_program_line_plain(program *p, INT_TYPE *line, int malloced);

// The file (a new reference, or null) and line of the last entry whose start
// offset is at most the code address's offset in p's code. A program without
// code or stream and an address outside the code write a diagnostic to
// standard error and give null with line 0. Successive lookups of growing
// offsets in one stream continue where the last one stopped.
vesk_string *low_get_line(const uint8_t *pc, program *p, INT_TYPE *line);
// The same as plain text, by a fresh scan and without diagnostics. An 8-bit
// name is copied; a wide one has its characters below 256 as bytes and the
// others as "\u%04X". With malloced set the text is a new heap block that
// the caller frees; otherwise it is in a static buffer that the next call
// reuses, cut at PLAIN_LINE_BUFFER_SIZE - 1 bytes.
char *low_get_line_plain(const uint8_t *pc, program *p, INT_TYPE *line, int malloced);
// low_get_line with "Unknown program" (line 0) for a null program and "Line
// not found" when there is no answer; always a new reference.
vesk_string *get_line(const uint8_t *pc, program *p, INT_TYPE *line);

// The file and line recorded in the identifier of reference ref (no
// reference added); null when its file number is not a string of the
// program that defines it. line may be null.
vesk_string *get_identifier_line(program *p, int ref, INT_TYPE *line);
// Where reference ref of the object is defined (a new reference, or null):
// aliases are followed to the object they stand for; a compiled function
// with code gives the position of its first byte, anything else its
// identifier's file and line, or when it has none its program's first
// position. Null and line 0 for a destructed object.
vesk_string *low_get_function_line(object *o, int ref, INT_TYPE *line);
}
