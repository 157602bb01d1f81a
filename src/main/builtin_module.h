// The Builtin module: the start-up of the core's script-visible parts.
#pragma once

extern "C" {
// The Builtin row's init, run while the module's class is being built: the
// collector's interleave mutex, the Search class, the error classes, then
// the built-in functions built so far (version, sprintf, the UTF conversions)
// and the preprocessor's cpp.
void init_builtin_module(void);
// The Builtin row's exit: undoes, last first, each step of the init that
// completed (a second call does nothing).
void exit_builtin_module(void);
}
