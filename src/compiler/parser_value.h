// The value of one grammar symbol on the parser's value stack: one machine
// word, read as whichever member the symbol's rule declares.
#pragma once

#include <cstdint>

#include "base/global.h"

struct node_s;
struct local_scope;
struct compiler_state;

union parser_value {
    node_s *n;             // a syntax-tree node (a counted reference the action consumes)
    int32_t number;        // counts, flags, modifier bits, local and identifier numbers
    FLOAT_TYPE fnum;       // FLOAT_LITERAL
    local_scope *scope;
    compiler_state *state;
    const char *text;      // static text: the spelling of a keyword
};

static_assert(sizeof(parser_value) == sizeof(void *), "a value slot is one machine word");
