// The routines of the instructions that mark a catch block in compiled
// code: "catch" at its start (its label is the code after the block), "exit
// catch" at its normal end and "escape catch" where control leaves it in
// another way (break, continue, return).
//
// Each active catch keeps a catch_context (error.h), linked from the
// interpreter state's catch_ctx, with a recovery point of severity
// THROW_ERROR: a throw of that severity or less out of the block lands in
// the catching evaluation that runs the block, which pushes the thrown value
// as the catch's value and goes on after the block. Heavier throws pass
// through, unlinking the catch on their way.
#pragma once

#include <cstdint>

extern "C" {
// Starts a catch and returns where code goes on: the block right after the
// label word when a catching evaluation already runs in this state (it
// receives the throws aimed at this catch); otherwise the block runs here
// in a catching evaluation, and after it the rest of the function, so the
// routine returns eval_exit_address.
uint8_t *instr_catch(void);
// Ends the innermost catch: its recovery point is unlinked, the frame gets
// back the expendible it had when the catch started, and the record goes
// back to the cache. "exit catch" first pushes UNDEFINED, the value of a
// catch whose block completed.
void instr_escape_catch(void);
void instr_exit_catch(void);
}
