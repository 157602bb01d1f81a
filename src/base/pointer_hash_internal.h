// The pointer hash: records keyed by a thing's address, in a power-of-two
// array of singly linked chains. The collector's markers, the memory
// counter's markers and the records of destroy calls are such hashes.
// Records come from a block allocator and have the fields `next` (the chain)
// and `thing` (the key). A growing hash doubles its buckets when an insertion
// makes (count + 1) / 4 reach the bucket count; the collector's does not grow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/block_allocator.h"
#include "base/fatal.h"
#include "base/heap.h"

// The bucket of a pointer among a power-of-two number of buckets.
inline size_t pointer_hash_bucket(const void *thing, size_t buckets) {
    uintptr_t x = reinterpret_cast<uintptr_t>(thing);
    uintptr_t h = x ^ (x >> 12) ^ (x >> 20);
    return ((((h >> 3) ^ h) >> 4) ^ h) & (buckets - 1);
}

template <class Record> struct pointer_hash {
    Record **buckets; // null until init
    size_t bucket_count;
    size_t count;
    block_allocator *records;
    bool grows;

    // An empty hash of n buckets rounded up to a power of two. Without the
    // memory the process ends with "Fatal: out of memory.\n" and code 17.
    void init(size_t n) {
        size_t size = 1;
        while (size < n) size <<= 1;
        buckets = static_cast<Record **>(dlcalloc(size, sizeof(Record *)));
        if (!buckets) {
            fputs("Fatal: out of memory.\n", stderr);
            exit(17);
        }
        bucket_count = size;
        count = 0;
    }

    Record *find(const void *thing) const {
        for (Record *r = buckets[pointer_hash_bucket(thing, bucket_count)]; r; r = r->next)
            if (r->thing == thing) return r;
        return nullptr;
    }

    // A new record for the thing, zeroed but for its key, at the head of
    // its chain. Raises the block allocator's errors.
    Record *make(void *thing) {
        if (grows && (count + 1) / 4 >= bucket_count) grow();
        Record *r = static_cast<Record *>(ba_alloc(records));
        *r = Record{};
        r->thing = thing;
        link(r);
        count++;
        return r;
    }

    Record *get(void *thing) {
        Record *r = find(thing);
        return r ? r : make(thing);
    }

    // Frees the thing's record; whether it had one.
    bool remove(const void *thing) {
        Record *r = unlink(thing);
        if (!r) return false;
        ba_free(records, r);
        count--;
        return true;
    }

    // Re-keys the record of a thing that moved to a new address.
    void move(const void *from, void *to) {
        Record *r = unlink(from);
        if (!r) Vesk_fatal("The block to move wasn't found.\n");
        r->thing = to;
        link(r);
    }

    // Frees every record and the buckets; the hash is then uninitialised.
    void free_all() {
        for (size_t i = 0; i < bucket_count; i++) {
            Record *r = buckets[i];
            while (r) {
                Record *next = r->next;
                ba_free(records, r);
                r = next;
            }
        }
        dlfree(buckets);
        buckets = nullptr;
        bucket_count = 0;
        count = 0;
    }

  private:
    void link(Record *r) {
        Record **chain = &buckets[pointer_hash_bucket(r->thing, bucket_count)];
        r->next = *chain;
        *chain = r;
    }

    Record *unlink(const void *thing) {
        for (Record **p = &buckets[pointer_hash_bucket(thing, bucket_count)]; *p; p = &(*p)->next)
            if ((*p)->thing == thing) {
                Record *r = *p;
                *p = r->next;
                return r;
            }
        return nullptr;
    }

    // Doubles the buckets; without the memory the hash keeps its buckets.
    void grow() {
        size_t old_count = bucket_count;
        Record **old = buckets;
        Record **bigger = static_cast<Record **>(dlcalloc(old_count * 2, sizeof(Record *)));
        if (!bigger) return;
        buckets = bigger;
        bucket_count = old_count * 2;
        for (size_t i = 0; i < old_count; i++) {
            Record *r = old[i];
            while (r) {
                Record *next = r->next;
                link(r);
                r = next;
            }
        }
        dlfree(old);
    }
};
