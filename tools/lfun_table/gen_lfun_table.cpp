// Build-time tool: turns the lfun table (lfuns.tsv) into C++. Each row keeps
// its name and type text verbatim; the type text is also encoded as a compact
// type string, which is what the run-time system turns into a type.
//
// Usage: gen_lfun_table lfuns.tsv output.inc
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

// A recursive-descent reader of the type notation the table uses:
//   type  := alt ('|' alt)*
//   alt   := zero | void | mixed | string | object | int ['(' n '..' n ')']
//          | array '(' type ')' | mapping '(' type ':' type ')'
//          | function '(' [type (',' type)* ['...']] ':' type ')'
//          | digit ['=' alt]
class TypeEncoder {
  public:
    explicit TypeEncoder(const std::string &text) : text_(text) {}

    // Runs once per object, because pos_ is not rewound. Text left over after a complete type is
    // an error: "int)" reads int and then fails at the parenthesis.
    std::string encode() {
        std::string out = type();
        skip_space();
        if (pos_ != text_.size()) fail("trailing characters");
        return out;
    }

  private:
    // A reference, not a copy, so the string must outlive the encoder; read_rows passes row.type,
    // which does.
    const std::string &text_;
    size_t pos_ = 0;

    [[noreturn]] void fail(const std::string &why) {
        throw std::runtime_error(why + " at " + std::to_string(pos_) + " in \"" + text_ + "\"");
    }
    void skip_space() {
        while (pos_ < text_.size() && text_[pos_] == ' ') pos_++;
    }
    // Matches a bare prefix with no word boundary, so it suits punctuation. On failure the token
    // stays unread, though leading spaces are already skipped.
    bool take(const std::string &token) {
        skip_space();
        if (text_.compare(pos_, token.size(), token) != 0) return false;
        pos_ += token.size();
        return true;
    }
    void expect(const std::string &token) {
        if (!take(token)) fail("expected '" + token + "'");
    }
    // Refuses a match that runs on into a letter or digit, so "int" does not match the start of
    // "integer" and the keyword order in alt() does not matter.
    bool take_word(const std::string &word) {
        skip_space();
        if (text_.compare(pos_, word.size(), word) != 0) return false;
        size_t end = pos_ + word.size();
        if (end < text_.size() && std::isalnum(static_cast<unsigned char>(text_[end]))) return false;
        pos_ = end;
        return true;
    }
    // Most significant byte first, whatever the host's byte order: 258 gives 00 00 01 02 and -1
    // gives FF FF FF FF.
    static std::string be32(int32_t v) {
        uint32_t u = uint32_t(v);
        return {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
    }
    // std::stoi stops at the first character that cannot belong to the number, so "0..5" yields 0
    // and leaves "..5" for expect(). It throws when there is no number or it does not fit an int,
    // and main reports that.
    int32_t number() {
        skip_space();
        size_t used = 0;
        int32_t v = std::stoi(text_.substr(pos_), &used);
        pos_ += used;
        return v;
    }

    // Recursing on the right side puts one FF before each alternative but the last:
    // "int|string|void" becomes FF 12 FF 06 10.
    std::string type() {
        std::string first = alt();
        if (!take("|")) return first;
        return std::string(1, char(0xFF)) + first + type();
    }

    std::string alt() {
        skip_space();
        // The "=" binds to one alternative, not to a whole union: "0=int|string" becomes FF F5 30
        // 12 06, so the marker covers int alone.
        if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            char marker = text_[pos_++];
            if (take("=")) return std::string{char(0xF5), marker} + alt();
            return std::string(1, char(0x30 + (marker - '0')));
        }
        if (take_word("zero")) return std::string(1, char(0x0E));
        if (take_word("void")) return std::string(1, char(0x10));
        if (take_word("mixed")) return std::string(1, char(0xFB));
        if (take_word("string")) return std::string(1, char(0x06));
        // Six bytes in all, five of them zero. Zero bytes inside an encoding are why strings are
        // built with explicit lengths here.
        if (take_word("object")) return std::string{char(0x03), char(0)} + be32(0);
        // A plain int is the single byte 12; int(0..5) is 08 followed by both bounds, nine bytes
        // together.
        if (take_word("int")) {
            if (!take("(")) return std::string(1, char(0x12));
            int32_t low = number();
            expect("..");
            int32_t high = number();
            expect(")");
            return std::string(1, char(0x08)) + be32(low) + be32(high);
        }
        if (take_word("array")) {
            expect("(");
            std::string element = type();
            expect(")");
            return std::string(1, char(0x00)) + element;
        }
        if (take_word("mapping")) {
            expect("(");
            std::string key = type();
            expect(":");
            std::string value = type();
            expect(")");
            return std::string(1, char(0x01)) + key + value;
        }
        if (take_word("function")) return function();
        fail("unknown type");
    }

    // The result is 04, the fixed arguments, 11, the type of further arguments, then the return
    // type. "function(int, string... : void)" gives 04 12 11 06 10. Without "..." the further type
    // stays 10, the code of void, so "function(:int)" gives 04 11 10 12.
    std::string function() {
        expect("(");
        std::string out(1, char(0x04));
        std::string many(1, char(0x10));
        if (!take(":")) {
            for (;;) {
                std::string argument = type();
                // The repeated argument goes into many instead of out and must be the last one,
                // hence the colon demanded right after it.
                if (take("...")) {
                    many = argument;
                    expect(":");
                    break;
                }
                out += argument;
                if (take(":")) break;
                expect(",");
            }
        }
        out += char(0x11);
        out += many;
        out += type();
        expect(")");
        return out;
    }
};

std::string c_string(const std::string &bytes) {
    std::ostringstream out;
    out << '"';
    // Reading the bytes as unsigned keeps those from 80 up out of the printable range test and
    // gives them a positive octal value.
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out << '\\' << c;
        } else if (c >= 0x20 && c < 0x7F) {
            out << c;
        } else {
            // Three digits are the most an octal escape can take, so a following digit is not
            // absorbed: byte 12 and then "1" come out as \0221. The buffer holds the backslash,
            // three digits and the terminator.
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out << octal;
        }
    }
    out << '"';
    return out.str();
}

struct Row {
    int number;
    std::string constant, name, type, compact;
};

// Stops at the first bad row by throwing. Splitting yields no field after a final tab, so a row
// with an empty type has three fields and is rejected.
std::vector<Row> read_rows(const char *path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() != 4) throw std::runtime_error("a row needs four fields: " + line);
        Row row{std::stoi(fields[0]), fields[1], fields[2], fields[3], ""};
        // A row's number must equal its index, which lets the generated enum values index the
        // generated rows.
        if (row.number != int(rows.size()))
            throw std::runtime_error("lfun numbers must run from 0 without gaps: " + line);
        row.compact = TypeEncoder(row.type).encode();
        rows.push_back(row);
    }
    return rows;
}
} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: gen_lfun_table lfuns.tsv output.inc\n";
        return 2;
    }
    // The whole output is built in memory before the file is opened, so a malformed table leaves
    // an existing output file untouched.
    try {
        std::vector<Row> rows = read_rows(argv[1]);
        std::ostringstream out;
        out << "// Generated by gen_lfun_table from lfuns.tsv; edit the table instead.\n\n";
        out << "enum lfun_number : int {\n";
        for (const Row &r : rows) out << "    " << r.constant << " = " << r.number << ",\n";
        out << "};\n\n";
        out << "constexpr int NUM_LFUN_ROWS = " << rows.size() << ";\n\n";
        out << "#define LFUN_TABLE_ROWS \\\n";
        // The length is written beside the compact string because the string can contain zero
        // bytes, where strlen would stop. Every row ends in a backslash, and the blank line
        // written afterwards ends the macro.
        for (const Row &r : rows)
            out << "    {" << c_string(r.name) << ", " << c_string(r.type) << ", "
                << c_string(r.compact) << ", " << r.compact.size() << "}, \\\n";
        out << "\n";
        std::ofstream file(argv[2]);
        file << out.str();
        if (!file) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception &e) {
        std::cerr << "gen_lfun_table: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
