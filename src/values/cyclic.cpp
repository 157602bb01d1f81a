#include "values/cyclic.h"

#include <cstddef>
#include <pthread.h>

#include "runtime/error.h"

namespace {
// Only the guards of operations in progress are in the table: one page of
// buckets is enough, and a short run touches only that page.
constexpr unsigned cyclic_bucket_bits = 9;
constexpr unsigned cyclic_buckets = 1u << cyclic_bucket_bits;

cyclic_record *cyclic_table[cyclic_buckets];

cyclic_record **bucket_of(const cyclic_record *r) {
    uint32_t h = uint32_t(uintptr_t(r->operation)) * 33u;
    h = (h ^ uint32_t(uintptr_t(r->a))) * 33u;
    h = (h ^ uint32_t(uintptr_t(r->b))) * 33u;
    h = (h ^ uint32_t(r->thread)) * 0x100401u;
    return &cyclic_table[h >> (32 - cyclic_bucket_bits)];
}

bool same_key(const cyclic_record *x, const cyclic_record *y) {
    return x->operation == y->operation && x->a == y->a && x->b == y->b && x->thread == y->thread;
}

// The cleanup that error recovery runs when it unwinds past the record.
void unhash_cyclic(void *argument) {
    cyclic_record *record = static_cast<cyclic_record *>(argument);
    for (cyclic_record **p = bucket_of(record); *p; p = &(*p)->chain) {
        if (*p == record) {
            *p = record->chain;
            return;
        }
    }
    Vesk_fatal("Unlink cyclic on lost cyclic struct.\n");
}

// The record begins with the fields of an error cleanup.
static_assert(offsetof(cyclic_record, previous) == offsetof(onerror_entry, previous));
static_assert(offsetof(cyclic_record, frame_pointer) == offsetof(onerror_entry, frame_pointer));
static_assert(offsetof(cyclic_record, cleanup) == offsetof(onerror_entry, func));
static_assert(offsetof(cyclic_record, argument) == offsetof(onerror_entry, arg));

onerror_entry *as_cleanup(cyclic_record *record) {
    return reinterpret_cast<onerror_entry *>(record);
}

// Registration with the innermost recovery point, with the current frame.
void register_cleanup(cyclic_record *record) { set_onerror(as_cleanup(record), unhash_cyclic, record); }
} // namespace

extern "C" {

uintptr_t current_thread_id(void) { return uintptr_t(pthread_self()); }

void *begin_cyclic(cyclic_record *record, const void *operation, uintptr_t thread, const void *a,
                   const void *b) {
    record->operation = operation;
    record->thread = thread;
    record->a = a;
    record->b = b;
    record->value = reinterpret_cast<void *>(1);
    cyclic_record **bucket = bucket_of(record);
    void *active = nullptr;
    for (cyclic_record *p = *bucket; p; p = p->chain) {
        if (same_key(p, record)) {
            active = record->value = p->value;
            break;
        }
    }
    // At the head, so that a nested guard with the same key is found first.
    record->chain = *bucket;
    *bucket = record;
    register_cleanup(record);
    return active;
}

void unlink_cyclic(cyclic_record *record) {
    unset_onerror(as_cleanup(record));
    unhash_cyclic(record);
}
}
