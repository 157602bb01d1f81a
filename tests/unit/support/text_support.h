// Shared by the tests of value descriptions and array text: values built
// from short lists, descriptions taken from the global buffer, and a compact
// rendering of nested arrays for comparisons.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "values/array.h"
#include "values/describe_svalue.h"
#include "base/dynamic_buffer.h"
#include "base/heap.h"
#include "support/interpreter_support.h"

inline svalue str(const char *text) { return string_value(make_shared_string(text)); }
inline svalue arr(array *a) { return {T_ARRAY, 0, {.array = a}}; }

// A new array holding the values, whose references it takes over.
inline array *array_of(std::initializer_list<svalue> values) {
    array *a = allocate_array(ptrdiff_t(values.size()));
    int i = 0;
    for (const svalue &v : values) a->item[i++] = v;
    array_fix_type_field(a);
    return a;
}

// The description of a value at the given indentation.
inline std::string described(const svalue *v, int indent = 0) {
    dynamic_buffer saved;
    init_buf(&saved);
    describe_svalue(v, indent, nullptr);
    size_t length;
    char *text = complex_free_buf(&saved, &length);
    std::string result(text, length);
    dlfree(text);
    return result;
}

// Integers, strings (quoted) and arrays as ({a,b}).
inline std::string render(const svalue *v) {
    switch (v->type) {
        case T_INT: return std::to_string(v->u.integer);
        case T_STRING: {
            std::string s = "\"";
            for (ptrdiff_t i = 0; i < v->u.string->len; i++) {
                INT_TYPE ch = index_shared_string(v->u.string, i);
                s += ch < 128 ? std::string(1, char(ch)) : "<" + std::to_string(ch) + ">";
            }
            return s + "\"";
        }
        case T_ARRAY: {
            std::string s = "({";
            for (INT_TYPE i = 0; i < v->u.array->size; i++) s += (i ? "," : "") + render(&v->u.array->item[i]);
            return s + "})";
        }
        default: return "?";
    }
}
inline std::string render(array *a) {
    svalue v = arr(a);
    return render(&v);
}
