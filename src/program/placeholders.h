// The small native classes that program support registers when it starts:
// trampolines, which bind a nested (scoped) function to the frame it was
// made in; __null_program, an empty program whose clones stand for programs
// being built; and the placeholder class with its one clone
// __placeholder_object, which resolvers give for names whose value is not
// there yet: indexing or calling it gives it back.
#pragma once

#include <cstdint>

struct object;
struct svalue;
struct program;
struct vesk_frame;

// The storage of a trampoline.
struct trampoline_storage {
    vesk_frame *frame; // counted; null before it is set and after exit
    int32_t func;      // the function's reference number in the frame's program
};

extern "C" {
// Kept with a reference for the process once registered; null before.
extern program *vesk_trampoline_program;
extern program *null_program;
extern program *placeholder_program;
extern object *placeholder_object;

// Registers the three classes (inside a compilation) and adds
// __null_program and __placeholder_object as built-in constants.
void init_placeholder_classes(void);
// Releases what init_placeholder_classes kept.
void exit_placeholder_classes(void);
// 1 when the value is the call operator of a trampoline whose frame's
// current object is destructed (such a value counts as destructed).
int is_destructed_trampoline_call(const svalue *v);
}
