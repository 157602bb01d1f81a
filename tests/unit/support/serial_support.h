// Shared by the tests of the value encoder and decoder: the error classes,
// __null_program and the Gmp module started, calls of the three functions on byte strings,
// and byte strings written in hexadecimal.
#pragma once

#include <string>

#include "codec/decode_value.h"
#include "codec/encode_value.h"
#include "program/builtin_constants.h"
#include "program/placeholders.h"
#include "runtime/error_classes.h"
#include "support/gmp_test_support.h"

class SerialTest : public GmpTest {
protected:
    static inline program *error_module = nullptr;
    static void SetUpTestSuite() {
        GmpTest::SetUpTestSuite();
        if (error_module) return;
        init_builtin_constants();
        debug_start_new_program(__LINE__, "builtin.cpp");
        init_error_classes();
        init_placeholder_classes();
        error_module = debug_end_program();
    }
};

// "b6 6b 65 30" -> the bytes.
inline std::string bytes(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            i++;
            continue;
        }
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline std::string hex_of(const std::string &data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : data) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// encode_value (or encode_value_canonic) of the top value, which it pops:
// the bytes, or the error message prefixed with "error: ".
inline std::string encode_top(bool canonic = false) {
    std::string result;
    svalue value = *--Vesk_sp();
    std::string message = error_of([&] {
        *Vesk_sp()++ = value;
        value.type = T_INT;
        if (canonic)
            f_encode_value_canonic(1);
        else
            f_encode_value(1);
        vesk_string *s = Vesk_sp()[-1].u.string;
        result.assign(s->str, size_t(s->len));
        pop_stack();
    });
    if (value.type != T_INT) free_svalue(&value);
    return message.empty() ? result : "error: " + message;
}

// Pushes decode_value of the bytes with codec -1 (none) or 0 (the
// default): true, or false with the message in *message.
inline bool push_decoded(const std::string &data, std::string *message, int codec = -1) {
    std::string m = error_of([&] {
        push_string(make_shared_binary_string(data.data(), ptrdiff_t(data.size())));
        push_int(codec);
        f_decode_value(2);
    });
    if (message) *message = m;
    return m.empty();
}

// The message decode_value raises for the bytes, "" when it succeeds (the
// value is dropped).
inline std::string decode_error_of(const std::string &data, int codec = -1) {
    std::string message;
    if (push_decoded(data, &message, codec)) pop_stack();
    return message;
}
