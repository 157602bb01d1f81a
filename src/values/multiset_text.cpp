/*
 * Prints a multiset into the global buffer, calling describe_svalue for the elements. The chain
 * link made for this multiset lets a nested description recognise it and stop. The block is held
 * during the walk and released through the same guard on success and on error.
 */
#include "values/multiset_text.h"

#include <cstdio>

#include "values/describe_svalue.h"
#include "values/multiset.h"
#include "values/svalue_compare.h"
#include "base/dynamic_buffer.h"
#include "runtime/error.h"

namespace {
void append_spaces(int n) {
    for (int i = 0; i < n; i++) my_putchar(' ');
}

void append_header(int32_t elements) {
    if (elements == 1) {
        my_strcat("(< /* 1 element */\n");
        return;
    }
    // The longest count has 10 digits, which makes 29 characters and the terminator.
    char header[48];
    snprintf(header, sizeof header, "(< /* %ld elements */\n", long(elements));
    my_strcat(header);
}
} // namespace

extern "C" {

void describe_multiset_value(multiset *m, int indent, const comparison_chain *chain) {
    if (describe_cycle(m, chain)) return;
    // Sweeping comes first so that the header doesn't count destructed elements.
    check_multiset_for_destruct(m);
    int32_t elements = multiset_sizeof(m);
    if (!elements) {
        my_strcat("(< >)");
        return;
    }
    const comparison_chain link = {chain, m, nullptr};
    append_header(elements);
    // Held: describing an element may run script code.
    multiset_data *md = m->msd;
    md->refs++;
    onerror_entry hold;
    set_onerror(&hold, unref_multiset_data_on_error, md);
    bool first = true;
    for (rb_node *n = rb_first(md->root); n; n = rb_next(n)) {
        if (!first) my_strcat(",\n");
        first = false;
        append_spaces(indent);
        svalue e = msnode_element(as_msnode(n));
        describe_svalue(&e, indent + 2, &link);
    }
    call_and_unset_onerror(&hold);
    my_putchar('\n');
    append_spaces(indent - 2);
    my_strcat(">)");
}
}
