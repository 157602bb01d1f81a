// The service table through which the lexer reaches the compilation it
// serves: its nodes, its compatibility level and its program's line numbers.
#pragma once

#include "compiler/lexer.h"

extern const lexer_services compiler_lexer_services;
