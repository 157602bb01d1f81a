// Build-time tool: turns the peephole rules (src/codegen/peephole_rules.txt)
// into the arrays of codegen/peephole_table_internal.h. Each rule line is read in the
// notation it is written in:
//
//   rule    := record (';' record)* '=>' result ['if' test (',' test)*]
//   record  := ['(kept)'] (names | 'any' | 'any except' names) [letter [',' letter "'"]]
//   names   := name ('/' name)*         name := "instruction name" | `catch_return`
//   result  := '(nothing)' [', reporting the compile error' "message"]
//            | insert (';' insert)*     insert := name [expr [',' expr]]
//   test    := expr cmp expr | cmp-less value continuing the previous comparison
//            | 'no overflow in' expr ('+'|'-') expr | 'locals hold no references'
//            | 'lexical_scope bit' number 'clear' | 'constant' letter 'is the built-in' `name`
//   expr    := unary (('+'|'-') unary)*
//   unary   := '-' unary | '(' expr ')' | number | letter ["'"]
//
// Records get the letters p, q, r, ... from the oldest; p' is the second
// argument of p. Lines starting with '#' are comments; a rule line starting
// with "disabled: " is checked like the others but left out of the table.
// A malformed line stops the tool with "FILE:LINE: message".
//
// Usage: gen_peephole_rules peephole_rules.txt output.inc
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/peephole_table_internal.h"

namespace {

// For NAME the text lacks double quotes but keeps backquotes; value is set for NUMBER alone.
struct Token {
    enum Kind { NAME, WORD, NUMBER, PUNCT, END } kind;
    std::string text;
    int64_t value = 0;
};

// An error inside one rule line. It carries no position; read_rules catches it and adds the file
// and line.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Closes the list with an END token, which RuleParser::peek relies on to have something to return
// at the end of the line.
std::vector<Token> tokenize(const std::string &line) {
    std::vector<Token> tokens;
    size_t i = 0;
    while (i < line.size()) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == ' ') {
            i++;
        } else if (c == '"' || c == '`') {
            size_t end = line.find(char(c), i + 1);
            if (end == std::string::npos) throw Failure(std::string("unterminated ") + char(c));
            // A backquoted name keeps its quotes so that it stays apart from words.
            std::string text = c == '`' ? line.substr(i, end - i + 1) : line.substr(i + 1, end - i - 1);
            tokens.push_back({Token::NAME, text});
            i = end + 1;
        } else if (std::isdigit(c)) {
            size_t end = i;
            int base = 10;
            if (line.compare(i, 2, "0x") == 0) {
                base = 16;
                end += 2;
            }
            while (end < line.size() && std::isxdigit(static_cast<unsigned char>(line[end]))) end++;
            std::string digits = line.substr(i, end - i);
            // At most twelve characters keeps std::stoll within 64 bits in either base; whether
            // the value fits 32 bits is checked later, once its sign is known.
            if (digits.size() > 12) throw Failure("number too long: " + digits);
            tokens.push_back({Token::NUMBER, digits, std::stoll(digits, nullptr, base)});
            i = end;
        } else if (std::isalpha(c) || c == '_') {
            // Underscores and digits belong to a word, so lexical_scope is one token, while a
            // hyphen splits "built-in" into three.
            size_t end = i;
            while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_'))
                end++;
            tokens.push_back({Token::WORD, line.substr(i, end - i)});
            i = end;
        } else {
            // Two-character operators win over single characters, so "=>" is not read as "=" and
            // ">". A lone "!" is in neither list and is rejected.
            static const char *const two[] = {"=>", "==", "!=", "<=", ">="};
            std::string text(1, char(c));
            for (const char *t : two)
                if (line.compare(i, 2, t) == 0) text = t;
            if (text.size() == 1 && std::string(";/,()'=<>+-").find(char(c)) == std::string::npos)
                throw Failure(std::string("unexpected character '") + char(c) + "'");
            tokens.push_back({Token::PUNCT, text});
            i += text.size();
        }
    }
    tokens.push_back({Token::END, ""});
    return tokens;
}

// A C++ string literal of the text.
std::string c_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// An expression over record arguments.
struct Expr {
    enum Kind { CONST, ARG, NEG, ADD, SUB } kind;
    int64_t value = 0; // CONST
    int record = 0;    // ARG: index from the oldest
    bool second = false;
    // Two for ADD and SUB, left one first, one for NEG, none for CONST and ARG.
    std::vector<Expr> operands;
};

// The values a program of the expression holds at once.
int depth(const Expr &e) {
    switch (e.kind) {
    case Expr::NEG: return depth(e.operands[0]);
    case Expr::ADD:
    // The left value stays held while the right one is worked out, so nesting on the right costs
    // more: p-(q+1) needs 3, but (p-q)+1 needs 2.
    case Expr::SUB: return std::max(depth(e.operands[0]), 1 + depth(e.operands[1]));
    default: return 1;
    }
}

// Expr's kind has no default value, so nodes are created here to have it set.
Expr make(Expr::Kind kind) {
    Expr e;
    e.kind = kind;
    return e;
}

// Opcodes lists the instructions named by the record, either those accepted or those excluded; it
// stays empty for PEEPHOLE_ANY.
struct Record {
    peephole_record_kind kind = PEEPHOLE_ONE_OF;
    bool kept = false;
    std::vector<int32_t> opcodes;
};

// Holds zero, one or two arguments, the number that result() reads and that Table::add has offsets
// for.
struct Insert {
    int32_t opcode;
    std::vector<Expr> args;
};

struct Test {
    enum Kind { COMPARE, SUM_FITS, DIFFERENCE_FITS, NO_OBJECTS, BITS_CLEAR, BUILTIN } kind;
    std::string op; // COMPARE
    Expr left, right;
    int64_t bits = 0;     // BITS_CLEAR
    std::string builtin;  // BUILTIN, tested on left
};

// The parser fills in everything but line and disabled, which read_rules sets afterwards. An empty
// inserts list is the "(nothing)" result, and error is empty unless a message was given.
struct Rule {
    int line;
    bool disabled;
    std::vector<Record> records;
    std::vector<Insert> inserts;
    std::vector<Test> tests;
    std::string error;
};

// Inclusive: the table covers OPCODE_TABLE_SIZE consecutive codes starting at
// FIRST_OPCODE_TABLE_CODE.
const int32_t LAST_OPCODE_TABLE_CODE = FIRST_OPCODE_TABLE_CODE + int32_t(OPCODE_TABLE_SIZE) - 1;

// The backquotes are part of the comparison, so "catch_return" in double quotes goes to the
// instruction table instead of matching here.
int32_t instruction_code(const std::string &name) {
    if (name == "`catch_return`") return catch_return;
    for (const instruction_info &row : instruction_table)
        if (name == row.name) return row.code; // the first row of a name is the instruction
    throw Failure("unknown instruction \"" + name + "\"");
}

// Reads one rule from left to right without backtracking. Each method consumes its own part of the
// tokens and throws Failure at the first thing it cannot accept, so one object serves one line.
class RuleParser {
  public:
    explicit RuleParser(const std::string &text) : tokens_(tokenize(text)) {}

    Rule parse() {
        Rule rule;
        // The index passed to record() is the count before the new record is added, which makes
        // the oldest record 0, or p.
        do rule.records.push_back(record(int(rule.records.size()))); while (take(";"));
        expect("=>");
        // Must be set before the result and tests are read, because unary() uses it to refuse
        // letters that name no record.
        record_count_ = int(rule.records.size());
        result(rule);
        if (take_word("if")) {
            do test(rule); while (take(","));
        }
        // Catches leftovers that no earlier step claimed, such as a second "if".
        if (peek().kind != Token::END) fail("unexpected \"" + peek().text + "\"");
        check(rule);
        return rule;
    }

  private:
    std::vector<Token> tokens_;
    size_t pos_ = 0;
    int record_count_ = 0;

    // Looking past the end gives the END token again, so callers can look ahead without checking
    // the length.
    const Token &peek(size_t ahead = 0) const {
        size_t i = pos_ + ahead < tokens_.size() ? pos_ + ahead : tokens_.size() - 1;
        return tokens_[i];
    }
    [[noreturn]] void fail(const std::string &why) const { throw Failure(why); }
    // The kind is compared as well as the text, so a quoted name that happens to read "/" is not
    // taken for punctuation.
    bool take(const std::string &punct) {
        if (peek().kind != Token::PUNCT || peek().text != punct) return false;
        pos_++;
        return true;
    }
    void expect(const std::string &punct) {
        if (!take(punct)) fail("expected '" + punct + "' before \"" + peek().text + "\"");
    }
    bool take_word(const std::string &word) {
        if (peek().kind != Token::WORD || peek().text != word) return false;
        pos_++;
        return true;
    }
    void expect_words(const std::vector<std::string> &words) {
        for (const std::string &w : words)
            if (!take_word(w)) fail("expected \"" + w + "\" before \"" + peek().text + "\"");
    }
    // The letters p to y give ten names, matching the limit of ten records in check().
    static bool is_letter(const Token &t) {
        return t.kind == Token::WORD && t.text.size() == 1 && t.text[0] >= 'p' && t.text[0] <= 'y';
    }
    // All three tokens are checked before any is consumed, so on a mismatch the parenthesis is
    // still there for the caller.
    bool paren_word(const std::string &word) {
        if (peek().kind == Token::PUNCT && peek().text == "(" && peek(1).kind == Token::WORD &&
            peek(1).text == word && peek(2).kind == Token::PUNCT && peek(2).text == ")") {
            pos_ += 3;
            return true;
        }
        return false;
    }

    // Needs at least one name, and one after every slash.
    std::vector<int32_t> names() {
        std::vector<int32_t> codes;
        do {
            if (peek().kind != Token::NAME) fail("expected an instruction name before \"" + peek().text + "\"");
            codes.push_back(instruction_code(tokens_[pos_++].text));
        } while (take("/"));
        return codes;
    }

    Record record(int index) {
        Record r;
        r.kept = paren_word("kept");
        if (take_word("any")) {
            r.kind = PEEPHOLE_ANY;
            if (take_word("except")) {
                r.kind = PEEPHOLE_NONE_OF;
                r.opcodes = names();
            }
        } else {
            r.opcodes = names();
        }
        // The letter follows from the position: index 0 is p, index 2 is r. Letters may be left
        // out, but a wrong one is an error, so a third record labelled q fails with "record 3 is
        // r, not q".
        std::string own(1, char('p' + index));
        if (is_letter(peek())) {
            if (peek().text != own) fail("record " + std::to_string(index + 1) + " is " + own + ", not " + peek().text);
            pos_++;
            if (take(",")) {
                if (!is_letter(peek()) || peek().text != own) fail("the second argument of " + own + " is " + own + "'");
                pos_++;
                expect("'");
            }
        }
        return r;
    }

    void result(Rule &rule) {
        // Returning here leaves inserts empty. The message must be in double quotes; a backquoted
        // name is refused.
        if (paren_word("nothing")) {
            if (take(",")) {
                expect_words({"reporting", "the", "compile", "error"});
                if (peek().kind != Token::NAME || peek().text[0] == '`') fail("expected the error message");
                rule.error = tokens_[pos_++].text;
            }
            return;
        }
        do {
            std::vector<int32_t> code = names();
            // names() also accepts alternatives separated by slashes, which make sense when
            // matching but not when choosing what to insert.
            if (code.size() != 1) fail("a replacement names one instruction");
            Insert insert{code[0], {}};
            // A comma continues the arguments of the same insert and a semicolon starts the next
            // insert. A third argument is not read, so a second comma ends up as an unexpected
            // token in parse().
            if (starts_expr()) {
                insert.args.push_back(expr());
                if (take(",")) insert.args.push_back(expr());
            }
            rule.inserts.push_back(insert);
        } while (take(";"));
    }

    // Has to agree with the tokens unary() can begin with, or an argument would be left unread or
    // wrongly demanded.
    bool starts_expr() const {
        const Token &t = peek();
        return t.kind == Token::NUMBER || is_letter(t) ||
               (t.kind == Token::PUNCT && (t.text == "(" || t.text == "-"));
    }

    // Wrapping the result so far as the left operand makes the operators group from the left:
    // p-q+1 is (p-q)+1, not p-(q+1).
    Expr expr() {
        Expr left = unary();
        while (peek().kind == Token::PUNCT && (peek().text == "+" || peek().text == "-")) {
            Expr::Kind kind = tokens_[pos_++].text == "+" ? Expr::ADD : Expr::SUB;
            Expr e = make(kind);
            e.operands = {left, unary()};
            left = e;
        }
        return left;
    }

    Expr unary() {
        if (take("-")) {
            if (peek().kind == Token::NUMBER) {
                // A negative constant, which may be the most negative value.
                Expr e = make(Expr::CONST);
                // The range check comes after the negation: -2147483648 passes, although
                // 2147483648 by itself is refused.
                e.value = -tokens_[pos_++].value;
                check_range(e.value);
                return e;
            }
            Expr e = make(Expr::NEG);
            e.operands = {unary()};
            return e;
        }
        // Parentheses shape the tree but add no node of their own, so they cost no depth.
        if (take("(")) {
            Expr e = expr();
            expect(")");
            return e;
        }
        if (peek().kind == Token::NUMBER) {
            Expr e = make(Expr::CONST);
            e.value = tokens_[pos_++].value;
            check_range(e.value);
            return e;
        }
        if (is_letter(peek())) {
            Expr e = make(Expr::ARG);
            // Counts from the oldest record, so r is 2. With two records in the rule the valid
            // values are 0 and 1, and r is refused.
            e.record = peek().text[0] - 'p';
            pos_++;
            e.second = take("'");
            if (e.record >= record_count_) fail("argument " + std::string(1, char('p' + e.record)) + " names no record");
            return e;
        }
        fail("expected a value before \"" + peek().text + "\"");
    }

    // Values are still 64 bits wide here, so one that is too large is reported instead of being
    // cut when emit() narrows it.
    void check_range(int64_t v) const {
        if (v < INT32_MIN || v > INT32_MAX) fail(std::to_string(v) + " does not fit in 32 bits");
    }

    void test(Rule &rule) {
        Test t;
        if (take_word("no")) {
            expect_words({"overflow", "in"});
            Expr e = expr();
            // Just the outermost operation is tested for overflow: "no overflow in p+q-1" has p+q
            // on the left and 1 on the right, and becomes a DIFFERENCE_FITS test.
            if (e.kind != Expr::ADD && e.kind != Expr::SUB) fail("no overflow in names a sum or a difference");
            t.kind = e.kind == Expr::ADD ? Test::SUM_FITS : Test::DIFFERENCE_FITS;
            t.left = e.operands[0];
            t.right = e.operands[1];
        } else if (take_word("locals")) {
            expect_words({"hold", "no", "references"});
            t.kind = Test::NO_OBJECTS;
        } else if (take_word("lexical_scope")) {
            expect_words({"bit"});
            if (peek().kind != Token::NUMBER) fail("expected the bit of lexical_scope");
            t.kind = Test::BITS_CLEAR;
            t.bits = tokens_[pos_++].value;
            expect_words({"clear"});
        } else if (peek().kind == Token::WORD && peek().text == "constant" && is_letter(peek(1))) {
            pos_++;
            t.kind = Test::BUILTIN;
            t.left = unary();
            expect_words({"is", "the", "built"});
            expect("-");
            expect_words({"in"});
            if (peek().kind != Token::NAME || peek().text[0] != '`') fail("expected the built-in's `name`");
            // Drops the backquotes at both ends, since the table stores the bare name.
            t.builtin = peek().text.substr(1, peek().text.size() - 2);
            pos_++;
        } else {
            t.kind = Test::COMPARE;
            Expr left = expr();
            static const char *const ops[] = {"=", "==", "!=", "<", "<=", ">", ">="};
            for (const char *op : ops)
                if (peek().kind == Token::PUNCT && peek().text == op) t.op = op;
            if (t.op.empty()) {
                // "p!=a,b": a further value compared as the one before.
                if (rule.tests.empty() || rule.tests.back().kind != Test::COMPARE || left.kind != Expr::CONST)
                    fail("expected a comparison before \"" + peek().text + "\"");
                // For "p!=1,2" the second round reads 2 and finds no operator, so it copies != and
                // p from the test before and yields p!=2. Both tests then apply. Since the copy is
                // a full comparison, a third value can follow in the same way. A continuation has
                // to be a constant.
                t.op = rule.tests.back().op;
                t.left = rule.tests.back().left;
                t.right = left;
            } else {
                pos_++;
                t.left = left;
                t.right = expr();
            }
        }
        rule.tests.push_back(t);
    }

    // Checks what the grammar alone cannot: the limits of the generated tables and the conditions
    // Table::add and generate() depend on.
    void check(const Rule &rule) const {
        const std::vector<Record> &rs = rule.records;
        // Kept records must form an unbroken run from the oldest, because Table::add stores just
        // their number. "(kept) a; b; (kept) c" fails for that reason.
        size_t kept = 0;
        while (kept < rs.size() && rs[kept].kept) kept++;
        for (size_t i = kept; i < rs.size(); i++)
            if (rs[i].kept) fail("only the oldest records can be kept");
        if (kept == rs.size()) fail("the newest record cannot be kept");
        if (rs.size() > 10) fail("a rule tests at most ten records");
        if (rule.inserts.size() > size_t(PEEPHOLE_MAX_INSERTS)) fail("a rule inserts too many records");
        for (const Insert &ins : rule.inserts)
            for (const Expr &e : ins.args)
                if (depth(e) > PEEPHOLE_MAX_DEPTH) fail("an argument is too deeply nested");
        for (const Test &t : rule.tests)
            if (std::max(depth(t.left), 1 + depth(t.right)) > PEEPHOLE_MAX_DEPTH) fail("a test is too deeply nested");
        // The second-newest record is the key under which a rule with two or more records is
        // filed, so it needs a list of opcodes; "any" and "any except" would give nothing usable
        // as a key.
        if (rs.size() >= 2 && rs[rs.size() - 2].kind != PEEPHOLE_ONE_OF)
            fail("the second-newest record must name its instructions");
        // These codes select entries in peephole_group_start, which covers the dispatch table's
        // range. generate() would not visit a group outside it, and the rule would silently drop
        // out.
        if (rs.size() >= 2)
            for (int32_t code : rs[rs.size() - 2].opcodes)
                if (code < FIRST_OPCODE_TABLE_CODE || code > LAST_OPCODE_TABLE_CODE)
                    fail("instruction " + std::to_string(code) + " is outside the dispatch table");
    }
};

std::vector<Rule> read_rules(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<Rule> rules;
    std::string line;
    // Comments and blank lines count too, so number is the line as an editor shows it; it goes
    // into both the messages and the rule.
    for (int number = 1; std::getline(in, line); number++) {
        if (line.empty() || line[0] == '#') continue;
        static const std::string disabled = "disabled: ";
        // The prefix is cut off and the rest parsed as usual, so a disabled rule has to stay
        // valid.
        bool off = line.compare(0, disabled.size(), disabled) == 0;
        try {
            Rule rule = RuleParser(off ? line.substr(disabled.size()) : line).parse();
            rule.line = number;
            rule.disabled = off;
            rules.push_back(rule);
        } catch (const Failure &f) {
            throw std::runtime_error(path + ":" + std::to_string(number) + ": " + f.what());
        }
    }
    return rules;
}

// The arrays, filled rule by rule.
struct Table {
    // Code holds the programs of conditions and insert arguments one after another, each closed by
    // PEEPHOLE_END; other arrays refer to them by offset.
    std::vector<int32_t> opcodes, code;
    std::vector<std::string> records, inserts, rules, builtins;
    // Single lists the rules of one record; groups files the others by the opcodes of their
    // second-newest record. Both hold indexes into rules, in file order.
    std::vector<int32_t> single;
    std::map<int32_t, std::vector<int32_t>> groups;

    // Writes operands before their operator, so the program can be run on a stack. With two
    // records, p-1 becomes ARG 1, CONST 1, SUBTRACT.
    void emit(const Expr &e, int record_count) {
        switch (e.kind) {
        case Expr::CONST: code.insert(code.end(), {PEEPHOLE_CONST, int32_t(e.value)}); break;
        case Expr::ARG:
            // Turns the index from the oldest record into a distance from the newest: among three
            // records p becomes 2 and r becomes 0.
            code.insert(code.end(), {e.second ? PEEPHOLE_ARG_2 : PEEPHOLE_ARG, record_count - 1 - e.record});
            break;
        case Expr::NEG: emit(e.operands[0], record_count); code.push_back(PEEPHOLE_NEGATE); break;
        case Expr::ADD:
        case Expr::SUB:
            emit(e.operands[0], record_count);
            emit(e.operands[1], record_count);
            code.push_back(e.kind == Expr::ADD ? PEEPHOLE_ADD : PEEPHOLE_SUBTRACT);
            break;
        }
    }

    // Returns the existing index for a name seen before, so a name used in several rules is stored
    // once.
    int32_t builtin_index(const std::string &name) {
        for (size_t i = 0; i < builtins.size(); i++)
            if (builtins[i] == name) return int32_t(i);
        builtins.push_back(name);
        return int32_t(builtins.size() - 1);
    }

    // Offsets into the shared arrays are noted before anything is appended, so they point at this
    // rule's own first entry. The rule's index counts added rules and differs from its line
    // number.
    void add(const Rule &rule) {
        int n = int(rule.records.size());
        int32_t index = int32_t(rules.size());
        int32_t first_record = int32_t(records.size());
        int kept = 0;
        for (const Record &r : rule.records) {
            // Indexed by the record's kind, so the order has to match the values of
            // peephole_record_kind.
            static const char *const kinds[] = {"PEEPHOLE_ONE_OF", "PEEPHOLE_ANY", "PEEPHOLE_NONE_OF"};
            records.push_back(std::string("{") + kinds[r.kind] + ", " + (r.kept ? "1" : "0") + ", " +
                              std::to_string(opcodes.size()) + ", " + std::to_string(r.opcodes.size()) + "}");
            opcodes.insert(opcodes.end(), r.opcodes.begin(), r.opcodes.end());
            kept += r.kept;
        }
        // Stays -1 for a rule without tests.
        int32_t condition = -1;
        if (!rule.tests.empty()) {
            condition = int32_t(code.size());
            // Both spellings of equality map to one operation. The keys must cover each operator
            // test() accepts, since at() throws on an unknown one.
            static const std::map<std::string, peephole_op> compare = {
                {"=", PEEPHOLE_EQUAL},         {"==", PEEPHOLE_EQUAL},      {"!=", PEEPHOLE_NOT_EQUAL},
                {"<", PEEPHOLE_LESS},          {"<=", PEEPHOLE_LESS_EQUAL}, {">", PEEPHOLE_GREATER},
                {">=", PEEPHOLE_GREATER_EQUAL}};
            for (const Test &t : rule.tests) {
                switch (t.kind) {
                case Test::COMPARE:
                    emit(t.left, n);
                    emit(t.right, n);
                    code.push_back(compare.at(t.op));
                    break;
                case Test::SUM_FITS:
                case Test::DIFFERENCE_FITS:
                    emit(t.left, n);
                    emit(t.right, n);
                    code.push_back(t.kind == Test::SUM_FITS ? PEEPHOLE_SUM_FITS : PEEPHOLE_DIFFERENCE_FITS);
                    break;
                case Test::NO_OBJECTS: code.push_back(PEEPHOLE_LOCALS_HOLD_NO_OBJECTS); break;
                case Test::BITS_CLEAR: code.insert(code.end(), {PEEPHOLE_LEXICAL_BITS_CLEAR, int32_t(t.bits)}); break;
                case Test::BUILTIN:
                    emit(t.left, n);
                    code.insert(code.end(), {PEEPHOLE_CONSTANT_IS_BUILTIN, builtin_index(t.builtin)});
                    break;
                }
                // Added after every test, so each has its own PEEPHOLE_REQUIRE, while a single
                // PEEPHOLE_END closes the condition as a whole.
                code.push_back(PEEPHOLE_REQUIRE);
            }
            code.push_back(PEEPHOLE_END);
        }
        int32_t first_insert = int32_t(inserts.size());
        for (const Insert &ins : rule.inserts) {
            // An offset of -1 marks an argument the insert does not have.
            int32_t offsets[2] = {-1, -1};
            for (size_t a = 0; a < ins.args.size(); a++) {
                offsets[a] = int32_t(code.size());
                emit(ins.args[a], n);
                code.push_back(PEEPHOLE_END);
            }
            inserts.push_back("{" + std::to_string(ins.opcode) + ", " + std::to_string(ins.args.size()) + ", " +
                              std::to_string(offsets[0]) + ", " + std::to_string(offsets[1]) + "}");
        }
        std::string error = rule.error.empty() ? "nullptr" : c_string(rule.error);
        // The values are positional, so their order has to follow the fields of peephole_rule.
        rules.push_back("{" + std::to_string(rule.line) + ", " + std::to_string(n) + ", " + std::to_string(kept) +
                        ", " + std::to_string(first_record) + ", " + std::to_string(condition) + ", " +
                        std::to_string(rule.inserts.size()) + ", " + std::to_string(first_insert) + ", " + error +
                        "}");
        // A single record has no older neighbour to file it under, so such rules get a separate
        // list.
        if (n == 1) {
            single.push_back(index);
        } else {
            // A rule joins the group of every opcode the record names: with "a/b" as the older of
            // two records, it is listed under both a and b.
            for (int32_t dispatch : rule.records[n - 2].opcodes) groups[dispatch].push_back(index);
        }
    }
};

template <class T> void write_array(std::ostream &out, const char *decl, const std::vector<T> &items) {
    out << decl << " = {\n";
    for (const T &item : items) out << "    " << item << ",\n";
    // C++ has no arrays of size zero, so an empty list gets one blank element. The separate count
    // constants for rules and single rules still say 0.
    if (items.empty()) out << "    {},\n";
    out << "};\n";
}

// Disabled rules are left out before indexes are given out, so they leave no gaps in the table.
std::string generate(const std::vector<Rule> &rules) {
    Table t;
    for (const Rule &rule : rules)
        if (!rule.disabled) t.add(rule);
    std::vector<int32_t> starts, members;
    // Running one code past the last adds a closing entry, which makes OPCODE_TABLE_SIZE + 1
    // starts. The rules of a code lie between its start and the next one: groups of 2, 0 and 1
    // rules give the starts 0, 2, 2, 3, and an empty group has two equal starts.
    for (int32_t code = FIRST_OPCODE_TABLE_CODE; code <= LAST_OPCODE_TABLE_CODE + 1; code++) {
        starts.push_back(int32_t(members.size()));
        auto group = t.groups.find(code);
        if (group != t.groups.end()) members.insert(members.end(), group->second.begin(), group->second.end());
    }
    std::vector<std::string> names;
    // The built-in names are still bare text here, unlike the other string rows, which were
    // formatted in add(), so they are quoted before writing.
    for (const std::string &b : t.builtins) names.push_back(c_string(b));
    std::ostringstream out;
    out << "// Generated by gen_peephole_rules from peephole_rules.txt; edit the rules instead.\n\n";
    write_array(out, "const int32_t peephole_opcodes[]", t.opcodes);
    write_array(out, "const peephole_record peephole_records[]", t.records);
    write_array(out, "const int32_t peephole_code[]", t.code);
    write_array(out, "const peephole_insert peephole_inserts[]", t.inserts);
    write_array(out, "const char *const peephole_builtin_names[]", names);
    write_array(out, "const peephole_rule peephole_rules[]", t.rules);
    out << "const int32_t peephole_rule_count = " << t.rules.size() << ";\n";
    write_array(out, "const int32_t peephole_single_rules[]", t.single);
    out << "const int32_t peephole_single_rule_count = " << t.single.size() << ";\n";
    write_array(out, "const int32_t peephole_group_start[OPCODE_TABLE_SIZE + 1]", starts);
    write_array(out, "const int32_t peephole_group_rules[]", members);
    return out.str();
}
} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: gen_peephole_rules peephole_rules.txt output.inc\n";
        return 2;
    }
    try {
        // All rules are read and the text completed before the output is opened, so an error in a
        // rule leaves an existing output file as it was.
        std::string text = generate(read_rules(argv[1]));
        std::ofstream file(argv[2]);
        file << text;
        if (!file) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception &e) {
        std::cerr << "gen_peephole_rules: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
