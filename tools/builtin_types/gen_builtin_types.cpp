// Build-time tool: turns a table of registered functions (the global
// functions in src/library/builtin_functions.txt, the master's prototypes
// in src/library/master_prototypes.txt) into rows of builtin_function_row
// (library/builtin_table.h), each type made a compact type string
// (types/compact_type.h). A line holds, separated by tabs: the name, the
// flags, the native function, the optimiser hook and the code-generator
// hook ("-" for none), and the type in this notation:
//
//   type    := and ('|' and)*               union
//   and     := unary ('&' unary)*           intersection
//   unary   := '!' unary | primary          negation
//   primary := '(' type ')' | digit ['=' unary] | word [arguments]
//   word    := function(A, B, R ... : T) | function | int | int(a..b) | int(a..)
//            | string | string(8bit) | string(7bit) | string(T) | float | mixed
//            | void | zero | object | program | array[(T)] | multiset[(T)]
//            | mapping[(K:V)] | type(T) | __attribute__("name", T)
//
// A digit alone is a marker; with '=' it binds the marker to the type.
// Bare `function` is function(zero|void ... : mixed|void); bare array,
// multiset and mapping are of mixed; object and program are of any program.
// `object(is N)` is an object of the class with program id N; `object(is
// class N)` names the class that the registering module numbers N (the id
// N with bits 24 to 30 set, which the module's translation turns into the
// class's program id while it registers).
//
// With --module the table is the Builtin module's functions
// (classes/builtin_classes.h): each line starts with the kind ("efun" or
// "module") and holds no hooks but the exported variable that keeps a
// module function's identifier number ("-" for none): kind, name, flags,
// native function, variable, type.
//
// Lines starting with '#' and empty lines are skipped. A malformed line
// stops the tool with "FILE:LINE: message".
//
// Usage: gen_builtin_types [--module] table.txt output.inc
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int32_t INT_MIN32 = INT32_MIN;
constexpr int32_t INT_MAX32 = INT32_MAX;

class TypeWriter {
public:
    explicit TypeWriter(const std::string &text) : text_(text) {}

    std::string encode() {
        std::string out;
        union_type(out);
        skip_space();
        if (pos_ != text_.size()) fail("unexpected text after the type");
        return out;
    }

private:
    const std::string &text_;
    size_t pos_ = 0;

    [[noreturn]] void fail(const std::string &what) {
        throw std::runtime_error(what + " at column " + std::to_string(pos_ + 1));
    }
    void skip_space() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) pos_++;
    }
    bool take(const char *s) {
        skip_space();
        std::string t(s);
        if (text_.compare(pos_, t.size(), t) != 0) return false;
        pos_ += t.size();
        return true;
    }
    void expect(const char *s) {
        if (!take(s)) fail(std::string("expected \"") + s + "\"");
    }
    bool at(char c) {
        skip_space();
        return pos_ < text_.size() && text_[pos_] == c;
    }
    std::string word() {
        skip_space();
        size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
            pos_++;
        return text_.substr(start, pos_ - start);
    }
    int32_t number() {
        skip_space();
        size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') pos_++;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) pos_++;
        if (start == pos_) fail("expected a number");
        long long v = std::stoll(text_.substr(start, pos_ - start));
        if (v < INT_MIN32 || v > INT_MAX32) fail("number out of range");
        return int32_t(v);
    }
    static void put_number(std::string &out, int32_t v) {
        uint32_t u = uint32_t(v);
        for (int shift = 24; shift >= 0; shift -= 8) out += char((u >> shift) & 0xff);
    }
    static void put_int_range(std::string &out, int32_t min, int32_t max) {
        out += '\x08';
        put_number(out, min);
        put_number(out, max);
    }
    static void put_any_object(std::string &out) {
        out += '\x03';
        out += '\x00';
        put_number(out, 0);
    }

    // Chains fold to the right: a|b|c is or(a, or(b, c)).
    void union_type(std::string &out) {
        std::string first;
        and_type(first);
        if (!take("|")) {
            out += first;
            return;
        }
        out += '\xff';
        out += first;
        union_type(out);
    }
    void and_type(std::string &out) {
        std::string first;
        unary(first);
        if (!take("&")) {
            out += first;
            return;
        }
        out += '\xfe';
        out += first;
        and_type(out);
    }
    void unary(std::string &out) {
        if (take("!")) {
            out += '\xfd';
            unary(out);
            return;
        }
        primary(out);
    }
    void primary(std::string &out) {
        if (take("(")) {
            union_type(out);
            expect(")");
            return;
        }
        skip_space();
        if (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            char marker = text_[pos_++];
            if (take("=")) {
                out += '\xf5';
                out += marker;
                unary(out);
            } else {
                out += marker;
            }
            return;
        }
        std::string w = word();
        if (w == "function") return function_type(out);
        if (w == "int") {
            if (!take("(")) return put_int_range(out, INT_MIN32, INT_MAX32);
            int32_t min = number();
            expect("..");
            int32_t max = at(')') ? INT_MAX32 : number();
            expect(")");
            return put_int_range(out, min, max);
        }
        if (w == "string") {
            if (!take("(")) {
                out += '\x06';
                return;
            }
            out += '\xef';
            if (take("8bit")) put_int_range(out, 0, 255);
            else if (take("7bit")) put_int_range(out, 0, 127);
            else union_type(out);
            expect(")");
            return;
        }
        if (w == "float") return void(out += '\x09');
        if (w == "mixed") return void(out += '\xfb');
        if (w == "void") return void(out += '\x10');
        if (w == "zero") return void(out += '\x0e');
        if (w == "object") {
            if (!take("(")) return put_any_object(out);
            expect("is");
            int32_t id = take("class") ? int32_t(0x7f000000 | number()) : number();
            expect(")");
            out += '\x03';
            out += '\x01';
            return put_number(out, id);
        }
        if (w == "program") {
            out += '\x05';
            return put_any_object(out);
        }
        if (w == "array" || w == "multiset") {
            out += w == "array" ? '\x00' : '\x02';
            if (!take("(")) return void(out += '\xfb');
            union_type(out);
            expect(")");
            return;
        }
        if (w == "mapping") {
            out += '\x01';
            if (!take("(")) {
                out += "\xfb\xfb";
                return;
            }
            union_type(out);
            expect(":");
            union_type(out);
            expect(")");
            return;
        }
        if (w == "type") {
            out += '\x07';
            expect("(");
            union_type(out);
            expect(")");
            return;
        }
        if (w == "__attribute__") {
            expect("(");
            expect("\"");
            size_t end = text_.find('"', pos_);
            if (end == std::string::npos) fail("unterminated attribute name");
            out += '\xee';
            out += '\x00';
            out += text_.substr(pos_, end - pos_);
            out += '\x00';
            pos_ = end + 1;
            expect(",");
            union_type(out);
            expect(")");
            return;
        }
        fail(w.empty() ? "expected a type" : "unknown type word \"" + w + "\"");
    }
    void function_type(std::string &out) {
        out += '\x04';
        if (!take("(")) {
            out += "\x11\xff\x0e\x10\xff\xfb\x10";
            return;
        }
        bool many = false;
        if (!at(':')) {
            for (;;) {
                std::string arg;
                union_type(arg);
                if (take("...")) {
                    out += '\x11';
                    out += arg;
                    many = true;
                    break;
                }
                out += arg;
                if (!take(",")) break;
            }
        }
        if (!many) out += "\x11\x10";
        expect(":");
        union_type(out);
        expect(")");
    }
};

std::string c_literal(const std::string &bytes) {
    std::string s;
    char piece[8];
    for (unsigned char c : bytes) {
        std::snprintf(piece, sizeof piece, "\"\\x%02x\"", c);
        s += piece;
    }
    return s;
}

std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        if (!field.empty()) fields.push_back(field);
    return fields;
}

std::string hook(const std::string &field) { return field == "-" ? "nullptr" : field; }

} // namespace

int main(int argc, char **argv) {
    bool module = argc == 4 && std::string(argv[1]) == "--module";
    if (argc != 3 && !module) {
        std::cerr << "usage: gen_builtin_types [--module] table.txt output.inc\n";
        return 2;
    }
    if (module) argv++;
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << argv[1] << ": cannot open\n";
        return 1;
    }
    std::ostringstream rows;
    std::string line;
    int line_number = 0;
    while (std::getline(in, line)) {
        line_number++;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f = split_tabs(line);
        try {
            if (f.size() != 6) throw std::runtime_error("expected six tab-separated fields");
            std::string bytes = TypeWriter(f[5]).encode();
            if (module) {
                if (f[0] != "efun" && f[0] != "module") throw std::runtime_error("kind is neither efun nor module");
                rows << "    {" << (f[0] == "efun" ? "BUILTIN_EFUN" : "BUILTIN_MODULE_FUNCTION") << ", "
                     << (f[4] == "-" ? "nullptr" : "&" + f[4]) << ", {\"" << f[1] << "\", " << f[1].size() << ", "
                     << f[3] << ", " << c_literal(bytes) << ", " << bytes.size() << ", " << f[2]
                     << ", nullptr, nullptr}}, // " << f[5] << "\n";
                continue;
            }
            rows << "    {\"" << f[0] << "\", " << f[0].size() << ", " << f[2] << ", " << c_literal(bytes)
                 << ", " << bytes.size() << ", " << f[1] << ", " << hook(f[3]) << ", " << hook(f[4])
                 << "}, // " << f[5] << "\n";
        } catch (const std::exception &e) {
            std::cerr << argv[1] << ":" << line_number << ": " << e.what() << "\n";
            return 1;
        }
    }
    std::ofstream out(argv[2]);
    out << "// Generated by gen_builtin_types from " << argv[1] << "; do not edit.\n" << rows.str();
    return out ? 0 : 1;
}
