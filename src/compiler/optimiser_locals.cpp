/*
 * Finds or declares the one hidden local of the current function, so that repeated requests share
 * a slot. The scope must still be the one of the function being optimised.
 */
#include "compiler/optimiser_locals.h"

#include "compiler/local_scopes.h"
#include "compiler/parser_scopes.h"
#include "types/literal_types.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace {

// Declares a local that no warning names as unused.
int32_t declare_used(local_scope_chain *chain, vesk_string *name) {
    add_type_ref(mixed_type_string);
    int32_t number = add_local_name(chain, name, mixed_type_string, nullptr);
    chain->current->variable[number].flags |= LOCAL_VARIABLE_USED;
    return number;
}
} // namespace

extern "C" {

int32_t optimiser_hidden_local(void) {
    local_scope_chain *chain = parser_scopes();
    if (!chain || !chain->current) return -1;
    vesk_string *name = make_shared_string(" ");
    int32_t number = find_local_name(chain, name);
    local_scope *scope = chain->current;
    if (number < 0 && scope->max_number_of_locals < MAX_LOCALS) {
        // The slots of ended blocks stay reserved, nameless.
        while (scope->current_number_of_locals < scope->max_number_of_locals) declare_used(chain, empty_vesk_string);
        number = declare_used(chain, name);
    }
    free_string(name);
    return number;
}
}
