// The actions of the program level: modifiers, modifier blocks and the
// top-level error forms.
#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/parser_actions.h"
#include "program/program.h"
#include "types/vesk_types.h"

namespace {

// The pragma bits that double as modifiers.
constexpr int32_t PRAGMA_MODIFIER_BITS = 0x7ff;

// The deprecation warning of an old modifier keyword, given in pass 1 from
// the compatibility level major.minor on.
int32_t deprecated_modifier(int32_t bits, int major, int minor, const char *warning) {
    compiler_state *state = Vesk_compiler;
    compilation *c = current_compilation;
    if (state && state->compiler_pass == 1 && !compat_below(state, major, minor) && c &&
        !(c->pragmas & PRAGMA_NO_DEPRECATION_WARNINGS))
        yywarning(warning);
    return bits;
}

// An abandoned declaration leaves no half-built type behind.
void clear_type_stack(void) {
    type_stack_pop_to_mark();
    push_type_mark();
}

} // namespace

int32_t begin_modifier_block(int32_t block_modifiers) {
    compilation *c = current_compilation;
    int32_t saved = c->pragmas;
    c->pragmas |= block_modifiers;
    return saved;
}

void end_modifier_block(int32_t saved_pragmas) { current_compilation->pragmas = saved_pragmas; }

int32_t set_current_modifiers(int32_t modifier_list) {
    int32_t modifiers = (current_compilation->pragmas & PRAGMA_MODIFIER_BITS) | modifier_list;
    Vesk_compiler->current_modifiers = modifiers;
    return modifiers;
}

int32_t modifier_nomask(void) {
    return deprecated_modifier(0x24, 7, 7, "Keyword nomask is deprecated in favour of 'final'.");
}

int32_t modifier_static(void) {
    return deprecated_modifier(0x1, 7, 9, "Keyword static is deprecated in favour of 'protected'.");
}

void top_level_error_at_end(void) {
    clear_type_stack();
    my_yyerror("Missing ';'.");
    my_yyerror("Unexpected end of file");
}

void top_level_error_at_semicolon(void) { clear_type_stack(); }

void top_level_error_at_brace(void) {
    clear_type_stack();
    my_yyerror("Missing ';'.");
}
