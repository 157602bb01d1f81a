// The compiler's module stack: the modules a compilation has imported (its
// default module first), searched for names the programs being built do not
// define. Each compiler_state counts the modules it pushed and caches what
// its modules gave for a name; the compilation's resolve cache is dropped
// whenever the stack changes.
#pragma once

#include <cstdint>

struct compilation;
struct mapping;
struct node_s;
struct svalue;
struct vesk_string;

extern "C" {
// Pushes a mapping, object or program (with a reference) on the module
// stack of the compilation; the current state counts it when it belongs to
// that compilation. Another kind of value is the compile error "Module is
// neither mapping nor object".
void push_compiler_module(compilation *c, const svalue *module);
// Pops and releases the last n modules the current state pushed.
void pop_compiler_modules(int32_t n);
// Drops every module the state pushed and its module-index cache (at the
// end of its pass).
void pop_state_modules(void);
// The node for what the first of the n modules ending at last (searched
// from last down) gives for the name, or null. Results are kept in *cache
// (made when absent). In pass 2 a placeholder found is an error and gives
// null, and so does an error while indexing.
node_s *index_compiler_module(vesk_string *name, mapping **cache, int32_t n, const svalue *last);
}
