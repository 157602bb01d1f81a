// The actions of the program level of the grammar: modifiers and modifier
// blocks, and the top-level error forms.
#pragma once

#include <cstdint>

// A modifier block: the value is the pragmas before it; the block's bits
// are ORed into the pragmas, and its end restores them.
int32_t begin_modifier_block(int32_t block_modifiers);
void end_modifier_block(int32_t saved_pragmas);
// current_modifiers := the low 11 pragma bits and the list's; the value.
int32_t set_current_modifiers(int32_t modifier_list);
// The deprecated modifiers, with their warnings.
int32_t modifier_nomask(void);
int32_t modifier_static(void);

void top_level_error_at_end(void);
void top_level_error_at_semicolon(void);
void top_level_error_at_brace(void);
