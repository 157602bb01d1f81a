#include "values/mapping_text.h"

#include <cstdio>

#include "values/array.h"
#include "values/array_orders.h"
#include "values/describe_svalue.h"
#include "base/dynamic_buffer.h"
#include "runtime/error.h"
#include "gc/gc.h"
#include "runtime/interpret.h"
#include "values/mapping.h"
#include "values/svalue_compare.h"

namespace {
void append_spaces(int n) {
    for (int i = 0; i < n; i++) my_putchar(' ');
}

void append_header(ptrdiff_t entries) {
    if (entries == 1) {
        my_strcat("([ /* 1 element */\n");
        return;
    }
    char header[48];
    snprintf(header, sizeof header, "([ /* %ld elements */\n", long(entries));
    my_strcat(header);
}

void append_entry_start(bool first, int indent, const svalue *key, const comparison_chain *link) {
    if (!first) my_strcat(",\n");
    append_spaces(indent);
    describe_svalue(key, indent + 2, link);
    my_strcat(": ");
}

// Sorts the keys by the alpha order, so that a description does not follow
// the hashes. The sort may run comparison methods: it runs with the buffer
// put aside and tracing off, and an error it raises is dropped, leaving the
// keys in whatever order they have reached.
void sort_keys(array *keys) {
    dynamic_buffer saved;
    save_buffer(&saved);
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    int trace_level = state->trace_level;
    state->trace_level = 0;
    recovery_context recovery;
    if (SETJMP(recovery)) {
        free_svalue(&throw_value);
        throw_value.type = T_FREE;
    } else {
        sort_array_destructively(keys);
    }
    UNSETJMP(recovery);
    state->trace_level = trace_level;
    restore_buffer(&saved);
}

void append_closing(int indent) {
    my_putchar('\n');
    append_spaces(indent - 2);
    my_strcat("])");
}

// While the collector is between its passes no script code may run: the
// entries are printed from the block in bucket order.
void describe_entries_in_place(mapping *m, const comparison_chain *link, int indent) {
    mapping_data *md = m->data;
    append_header(md->size);
    bool first = true;
    for (int32_t b = 0; b < md->hashsize; b++) {
        for (keypair *k = mapping_chain(md, b); k; k = mapping_next(md, k)) {
            append_entry_start(first, indent, &k->ind, link);
            describe_svalue(&k->val, indent + 2, link);
            first = false;
        }
    }
    append_closing(indent);
}
} // namespace

extern "C" {

void describe_mapping(mapping *m, const comparison_chain *chain, int indent) {
    if (!m->data->size) {
        my_strcat("([ ])");
        return;
    }
    if (describe_cycle(m, chain)) return;
    const comparison_chain link = {chain, m, nullptr};
    if (gc_holds_released_things()) {
        describe_entries_in_place(m, &link, indent);
        return;
    }
    array *keys = mapping_indices(m);
    if (!keys->size) {
        free_array(keys);
        my_strcat("([ ])");
        return;
    }
    onerror_entry cleanup;
    set_onerror(&cleanup, do_free_array, keys);
    append_header(keys->size);
    sort_keys(keys);
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    for (INT_TYPE i = 0; i < keys->size; i++) {
        append_entry_start(i == 0, indent, &keys->item[i], &link);
        int trace_level = state->trace_level;
        state->trace_level = 0;
        const svalue *value = low_mapping_lookup(m, &keys->item[i]);
        state->trace_level = trace_level;
        if (value)
            describe_svalue(value, indent + 2, &link);
        else
            my_strcat("** gone **");
    }
    append_closing(indent);
    call_and_unset_onerror(&cleanup);
}
}
