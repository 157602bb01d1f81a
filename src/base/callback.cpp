#include "base/callback.h"

#include "base/block_allocator.h"

namespace {
block_allocator callback_allocator = BA_INIT(sizeof(callback), 32);

// Calls a record's free function, cleared first so that neither a throw from
// it nor a run of the list inside it leads to a second call.
void release(callback *record) {
    callback_func *free_func = record->free_func;
    record->free_func = nullptr;
    free_func(record, record->arg, nullptr);
}

// Unlinks a record found at *link or further down the chain (records may
// have been added in front of it) and frees it; returns the link that now
// leads past it.
callback **unlink(callback **link, callback *record) {
    while (*link != record) link = &(*link)->next;
    *link = record->next;
    ba_free(&callback_allocator, record);
    return link;
}
} // namespace

extern "C" {

callback *debug_add_to_callback(callback_list *lst, callback_func *call, void *arg,
                                callback_func *free_func) {
    callback *record = static_cast<callback *>(ba_alloc(&callback_allocator));
    *record = {lst->callbacks, call, free_func, arg};
    lst->callbacks = record;
    return record;
}

void *remove_callback(callback *record) {
    record->call = nullptr;
    record->free_func = nullptr;
    return record->arg;
}

void low_call_callback(callback_list *lst, void *data) {
    uint32_t run = ++lst->num_calls;
    // A link that leads to the current record: the one before it, or one
    // further up when records were added at the head meanwhile.
    callback **link = &lst->callbacks;
    while (callback *record = *link) {
        if (record->call) {
            record->call(record, record->arg, data);
            if (lst->num_calls != run) return;
        }
        if (record->call) {
            link = &record->next;
            continue;
        }
        if (record->free_func) {
            release(record);
            if (lst->num_calls != run) return;
        }
        link = unlink(link, record);
    }
}

void free_callback_list(callback_list *lst) {
    // Counts as a run, so that a run in progress stops after its current call.
    uint32_t run = ++lst->num_calls;
    while (callback *record = lst->callbacks) {
        if (record->free_func) {
            release(record);
            if (lst->num_calls != run) {
                // The list was run or freed inside the free function, which
                // may have freed this record: start again from the head.
                run = lst->num_calls;
                continue;
            }
        }
        unlink(&lst->callbacks, record);
    }
}

void count_memory_in_callbacks(size_t *num, size_t *size) {
    ba_count_all(&callback_allocator, num, size);
}
}
