/*
 * Pushes the version as text or as a cached three-character string.
 */
#include "main/version.h"

#include "runtime/interpret.h"
#include "strings/stralloc.h"

extern "C" {

void f_version(int args) {
    pop_n_elems(args);
    push_text(VESK_VERSION_TEXT);
}

void push_version_triplet(void) {
    static vesk_string *triplet;
    if (!triplet) {
        const p_wchar2 numbers[] = {VESK_MAJOR, VESK_MINOR, VESK_BUILD};
        vesk_string *s = begin_wide_shared_string(3, 2);
        for (int i = 0; i < 3; i++) STR2(s)[i] = numbers[i];
        triplet = end_shared_string(s);
    }
    // The static pointer keeps its own reference; this extra one goes to the stack.
    triplet->refs++;
    push_string(triplet);
}
}
