// The Builtin module's replace engines: function objects that replace
// substrings. multi_string_replace compiles many from/to pairs once into a
// replace_many_context; single_string_replace keeps one pair with a compiled
// searcher. Both encode as the pairs they were made from.
#pragma once

#include "classes/replace_many.h"
#include "strings/vesk_search_engine.h"

struct array;
struct object;
struct vesk_string;

struct multi_replace_storage {
    replace_many_context context; // entries null while nothing is compiled
    array *from;                  // variable `from`, or null
    array *to;                    // variable `to`, or null
};

struct single_replace_storage {
    memsearcher_head searcher; // for a non-empty del
    object *o;                 // variable `o`: the owner of the searcher's data, or null
    vesk_string *del;          // variable `del`: null while no pair is held
    vesk_string *to;           // variable `to`
};

// Declare the classes' variables, event handlers and methods (their rows in
// the class table reserve the storage).
void define_multi_string_replace_class(void);
void define_single_string_replace_class(void);
