/*
 * Answers each question by walking down the type graph without changing it. Nodes that merely wrap
 * another type are followed in a loop, while recursion is kept for nodes whose branches must be
 * combined or whose answer is negated. Each function has its own choice of kinds to look through,
 * so a new kind has to be considered in every switch.
 */
#include "types/type_queries.h"

#include <cstring>

#include "types/vesk_types.h"
#include "strings/string_ops.h"

extern "C" {

int basic_type_tag(const vesk_type *t) {
    for (;;) {
        switch (t->kind) {
        // Zero shares the int tag, so int | zero still gives T_INT.
        case T_INT: case T_ZERO:
            return T_INT;
        case T_FLOAT:
            return T_FLOAT;
        case T_MANY:
            return T_FUNCTION;
        case T_ATTRIBUTE: case T_NAME: case T_SCOPE:
            t = t->cdr.type;
            continue;
        case T_RING:
            t = t->car.type;
            continue;
        case T_OR: {
            int tag = basic_type_tag(t->car.type);
            // Alternatives must agree on one tag: int | float gives T_MIXED, and so does a longer
            // chain once one member differs.
            return tag == basic_type_tag(t->cdr.type) ? tag : T_MIXED;
        }
        }
        // This range test relies on the kinds from T_ARRAY to T_TYPE being value tags themselves.
        return t->kind >= T_ARRAY && t->kind <= T_TYPE ? t->kind : T_MIXED;
    }
}

int type_has_lfun(const vesk_type *t, int lfun) {
    for (;;) {
        switch (t->kind) {
        // No program can be looked up by id yet, and a program that is not
        // found counts as having every method.
        case T_OBJECT: case T_MIXED:
            return 1;
        case T_ATTRIBUTE: case T_NAME: case T_ASSIGN:
            t = t->cdr.type;
            continue;
        case T_RING:
            t = t->car.type;
            continue;
        case T_NOT:
            return !type_has_lfun(t->car.type, lfun);
        case T_AND:
            return type_has_lfun(t->car.type, lfun) && type_has_lfun(t->cdr.type, lfun);
        case T_OR:
            return type_has_lfun(t->car.type, lfun) || type_has_lfun(t->cdr.type, lfun);
        }
        return 0;
    }
}

int type_excludes_objects(const vesk_type *t) {
    for (;;) {
        switch (t->kind) {
        case T_INT: case T_FLOAT: case T_ZERO: case T_PROGRAM: case T_STRING: case T_TYPE: case T_VOID:
            return 1;
        // The contents count too: array(int) gives 1, but array(object) gives 0.
        case T_ARRAY: case T_MULTISET: case T_RING:
            t = t->car.type;
            continue;
        case T_MAPPING: case T_OR:
            // Both halves must exclude objects, so the first failure settles the answer and the
            // loop goes on with the second.
            if (!type_excludes_objects(t->car.type)) return 0;
            t = t->cdr.type;
            continue;
        case T_ATTRIBUTE: case T_NAME: case T_SCOPE: case T_ASSIGN:
            t = t->cdr.type;
            continue;
        case T_AND: // no value has both types when the second excludes objects
            t = t->cdr.type;
            continue;
        case T_NOT:
            return !type_excludes_objects(t->car.type);
        }
        return 0; // objects, functions, mixed, markers and the rest
    }
}

int attribute_array_depth(vesk_type *t, const char *name) {
    size_t length = strlen(name);
    for (int arrays = 0;;) {
        // Only arrays outside the matching attribute are counted: an attribute inside two arrays
        // gives 2, one at the top gives 0. With nested attributes of the same name the outermost
        // wins.
        if (t->kind == T_ARRAY) {
            arrays++;
            t = t->car.type;
        } else if (t->kind == T_NAME) {
            t = t->cdr.type;
        } else if (t->kind == T_ATTRIBUTE) {
            if (c_compare_string(t->car.name, name, length)) return arrays;
            t = t->cdr.type;
        } else {
            // Any other kind ends the search, even a union or mapping with the attribute somewhere
            // inside.
            return -1;
        }
    }
}
}
