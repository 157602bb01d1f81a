// The iterator classes: one stepping object per container kind, one over
// the lines and one over the split fields of text pulled from a feed
// function, and the class of prototypes that names the iterator protocol.
// foreach reads the storage records below directly, so their field order is
// part of the contract. Positions, offsets and counts are signed 32-bit.
#pragma once

#include <cstdint>

#include "program/object.h"
#include "values/svalue.h"

struct array;
struct keypair;
struct mapping;
struct mapping_data;
struct multiset;
struct multiset_data;
struct object;
struct program;
struct vesk_string;

struct mapping_iterator_storage {
    int32_t bucket;       // bucket of current; -1 before the first
    mapping *map;         // counted
    mapping_data *data;   // the block at create: one reference and one value reference
    keypair *current;     // an entry of data, or null at the end
};

struct array_iterator_storage {
    int32_t position;
    array *a; // counted
};

struct multiset_iterator_storage {
    multiset *m;           // counted
    int32_t locked;        // 1 while lock_index is in force
    int32_t position;      // node index, -1 for none; 0 or more holds one node reference
    multiset_data *locked_data; // the block lock_index holds a reference on, or null
};

struct string_iterator_storage {
    int32_t position;
    vesk_string *s; // counted
};

// The leading fields of the two text iterators, which foreach reads alike.
struct text_iterator_head {
    vesk_string *buffer;  // text not yet delivered (counted), null once exhausted
    vesk_string *current; // the current line or field (counted), null at the end
    int32_t offset;       // where in buffer the next search starts
    int32_t counter;      // line number or field index; -1 before the first
};

struct file_line_iterator_storage {
    text_iterator_head head;
    svalue feed; // the feed function
};

struct string_split_iterator_storage {
    text_iterator_head head;
    int32_t *split_set;  // owned codes
    int32_t split_count; // 1 or more
    int32_t skip_empty;  // nonzero: runs of split characters are one separator
    svalue feed;         // the feed function, or T_FREE when none is left
};

extern "C" {
// The classes, kept for the process; null before init_iterator_classes.
extern program *iterator_program;
extern program *mapping_iterator_program;
extern program *array_iterator_program;
extern program *multiset_iterator_program;
extern program *string_iterator_program;
extern program *file_line_iterator_program;
extern program *string_split_iterator_program;
// The names the protocol path of foreach looks up.
extern vesk_string *iterator_next_string;
extern vesk_string *iterator_index_string;
extern vesk_string *iterator_value_string;

// Builds the seven classes as constants of the module being built and
// makes Iterator a global program.
void init_iterator_classes(void);
// Releases the classes and the names.
void exit_iterator_classes(void);
}

// The storage of an object whose program is one of the classes itself (not
// a class inheriting it): the classes have no inherits, so the record
// starts the object's storage.
template <typename Storage> Storage *iterator_storage(object *o) {
    return reinterpret_cast<Storage *>(o->storage);
}

// Moves on to the next live keypair from current (or, without one, from the
// next bucket's head): 1 when one is found (or there is no data block).
int mapping_iterator_seek(mapping_iterator_storage *st);
// Steps current to the next entry of its chain, then seeks.
int mapping_iterator_step(mapping_iterator_storage *st);
// Moves by n elements; past either end the node reference goes and the
// position becomes -1.
void multiset_iterator_move(multiset_iterator_storage *st, INT_TYPE n);
// One line, or one field: current becomes the next one, or null at the end.
void file_line_step(file_line_iterator_storage *st);
void split_step(string_split_iterator_storage *st);
