/*
 * Keeps the macro definitions of a run in a chained hash table that compares names by pointer, so
 * a name must be an interned string to be found. Inserting and unlinking can replace the table,
 * and the callers here store the returned pointer back in state->defines. A definition is
 * allocated, filled in and then linked through the two fields it shares with hash_entry. New
 * entries go to the head of their chain, so lookup meets the newest definition of a name first.
 */
#include "preprocessor/cpp_define.h"

#include <cstring>

#include "base/vesk_memory.h"
#include "preprocessor/cpp_diagnostics.h"
#include "preprocessor/cpp_state.h"
#include "strings/stralloc.h"

namespace {
// Hashes the address, not the characters. The shifts fold higher bits into the low ones that the
// mask keeps, and the mask must be a power of two minus one.
uint32_t bucket_of(const vesk_string *name, uint32_t mask) {
    uint32_t h = uint32_t(reinterpret_cast<uintptr_t>(name));
    h = h + (h >> 3);
    h = h + (h >> 7);
    return (h + (h >> 12)) & mask;
}

string_hash_table *new_table(uint32_t buckets) {
    size_t bytes = sizeof(string_hash_table) + sizeof(hash_entry *) * buckets;
    auto *t = static_cast<string_hash_table *>(debug_xalloc(bytes));
    memset(t, 0, bytes);
    t->mask = buckets - 1;
    return t;
}

// Moves every entry into a table of the given size; the entries of one old
// chain keep their order.
string_hash_table *resize(string_hash_table *old, uint32_t buckets) {
    string_hash_table *t = new_table(buckets);
    t->count = old->count;
    for (uint32_t b = 0; b <= old->mask; b++) {
        hash_entry *e = old->buckets[b];
        while (e) {
            hash_entry *next = e->next;
            // Appending at the tail, not the head, keeps a newer definition in front of an older
            // one of the same name; head insertion would reverse them.
            hash_entry **tail = &t->buckets[bucket_of(e->name, t->mask)];
            while (*tail) tail = &(*tail)->next;
            e->next = nullptr;
            *tail = e;
            e = next;
        }
    }
    debug_xfree(old);
    return t;
}

vesk_string *prefixed_name(cpp_state *state, const char *name) {
    // With the prefix "X", the name "foo" becomes "X_foo"; without a prefix it stays "foo".
    if (!state->prefix) return make_shared_string(name);
    string_builder sb;
    init_string_builder(&sb, 0);
    string_builder_shared_strcat(&sb, state->prefix);
    string_builder_putchar(&sb, '_');
    string_builder_strcat(&sb, name);
    return finish_string_builder(&sb);
}
} // namespace

hash_entry *string_hash_lookup(string_hash_table *table, const vesk_string *name) {
    if (!table) return nullptr;
    for (hash_entry *e = table->buckets[bucket_of(name, table->mask)]; e; e = e->next)
        if (e->name == name) return e;
    return nullptr;
}

string_hash_table *string_hash_insert(string_hash_table *table, hash_entry *entry) {
    if (!table) table = new_table(4);
    // Grows before the bucket is chosen, since the bucket depends on the mask. Four buckets (mask
    // 3) become eight when an entry is added to a table already holding 97, as 97 > 96.
    if (table->count > 32 * table->mask) table = resize(table, 2 * (table->mask + 1));
    hash_entry **head = &table->buckets[bucket_of(entry->name, table->mask)];
    entry->next = *head;
    *head = entry;
    table->count++;
    return table;
}

string_hash_table *string_hash_unlink(string_hash_table *table, hash_entry *entry) {
    // Matches the entry itself and not its name, so older definitions of the same name stay
    // linked. The table must not be null here.
    for (hash_entry **p = &table->buckets[bucket_of(entry->name, table->mask)]; *p; p = &(*p)->next) {
        if (*p != entry) continue;
        *p = entry->next;
        table->count--;
        // Eight buckets (mask 7) shrink to four below 56 entries, far under the 97 that made them
        // grow, so alternate adding and removing does not resize each time.
        if (table->mask > 4 && table->count < 8 * table->mask)
            table = resize(table, (table->mask + 1) / 2);
        break;
    }
    return table;
}

void string_hash_free(string_hash_table *table, void (*free_entry)(hash_entry *)) {
    if (!table) return;
    for (uint32_t b = 0; b <= table->mask; b++) {
        hash_entry *e = table->buckets[b];
        while (e) {
            // Read before the entry is released. The name is released here too, so free_entry must
            // leave it alone, as free_cpp_define does.
            hash_entry *next = e->next;
            free_string(e->name);
            if (free_entry)
                free_entry(e);
            else
                debug_xfree(e);
            e = next;
        }
    }
    debug_xfree(table);
}

cpp_define *alloc_cpp_define(vesk_string *name, int num_parts) {
    size_t bytes = sizeof(cpp_define) + sizeof(define_part) * size_t(num_parts);
    auto *def = static_cast<cpp_define *>(debug_xalloc(bytes));
    memset(def, 0, bytes);
    def->name = name;
    def->args = -1;
    def->num_parts = num_parts;
    return def;
}

void free_cpp_define(hash_entry *entry) {
    auto *def = reinterpret_cast<cpp_define *>(entry);
    for (int i = 0; i < def->num_parts; i++) do_free_string(def->parts[i].postfix);
    do_free_string(def->first);
    debug_xfree(def);
}

cpp_define *find_cpp_define(cpp_state *state, const vesk_string *name) {
    return reinterpret_cast<cpp_define *>(string_hash_lookup(state->defines, name));
}

cpp_define *add_magic_define(const char *name, cpp_state *state, cpp_magic_function *magic) {
    cpp_define *def = alloc_cpp_define(prefixed_name(state, name), 0);
    def->magic = magic;
    state->defines = string_hash_insert(state->defines, reinterpret_cast<hash_entry *>(def));
    return def;
}

void add_simple_define(const char *name, cpp_state *state, const char *value) {
    cpp_define *def = alloc_cpp_define(prefixed_name(state, name), 0);
    def->first = make_shared_string(value);
    state->defines = string_hash_insert(state->defines, reinterpret_cast<hash_entry *>(def));
}

void cpp_install_define(cpp_state *state, cpp_define *def) {
    cpp_define *old = find_cpp_define(state, def->name);
    // Either bit of inside blocks the change, because the expansion in progress still uses the old
    // record. The refused record and its name are released, so the caller must not touch def
    // afterwards.
    if (old && old->inside) {
        cpp_error(state, "Illegal to redefine a macro during its expansion.");
        free_string(def->name);
        free_cpp_define(reinterpret_cast<hash_entry *>(def));
        return;
    }
    state->defines = string_hash_insert(state->defines, reinterpret_cast<hash_entry *>(def));
}

void cpp_undefine(vesk_string *name, cpp_state *state) {
    cpp_define *def = find_cpp_define(state, name);
    if (!def) return;
    if (def->inside) {
        cpp_error(state, "Illegal to undefine a macro during its expansion.");
        return;
    }
    state->defines = string_hash_unlink(state->defines, reinterpret_cast<hash_entry *>(def));
    // The name goes first, while the record that points to it still exists.
    free_string(def->name);
    free_cpp_define(reinterpret_cast<hash_entry *>(def));
}
