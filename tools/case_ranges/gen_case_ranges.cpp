// Build-time tool: turns the simple case mappings of case_mappings.txt
// (lines "CODE;UPPER;LOWER" in hexadecimal, an empty field for no mapping;
// lines starting with '#' are comments) into the rows of case_ranges (library/case_mapping.cpp), each row
// {start, mode, d} governing the codes from its start to the next row's.
// The modes, with k the code:
//
//   mode  lower case of k              upper case of k
//   0     k                            k
//   1     k + d                        k
//   2     k                            k - d
//   3     k | d                        k & ~d
//   4     d + ((k - d) | d)            d + ((k - d) & ~d)
//   5     k + d + 32767 (d >= 1),      k
//         k + d - 32768 (d < 1)
//   6     k                            k - d - 32767 (d >= 1),
//                                      k - d + 32768 (d <= 0)
//
// The rows give the simple case mappings of the file for codes 181 to
// U+EFFFF, except that upper-casing leaves the Georgian letters U+10D0 to
// U+10FA and U+10FD to U+10FF alone, leaves the title-case digraphs U+01C5,
// U+01C8, U+01CB and U+01F2 alone and maps the small digraphs U+01C6,
// U+01C9, U+01CC and U+01F3 to them. Row 0 is {0, 0, 0} (the codes below 181
// follow the ASCII rule and never consult the table); the last row is
// {2147483647, 0, 0}. Each row is the one of the candidates at its start
// that covers the longest run. The tool checks every code against the rows
// it wrote and stops with a message when one differs.
//
// Usage: gen_case_ranges case_mappings.txt output.inc
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int32_t FIRST = 181;
constexpr int32_t LAST = 0xEFFFF;

struct row {
    int32_t start;
    int mode;
    int32_t d;
};

struct mapping_pair {
    int32_t lower;
    int32_t upper;
};

bool fits16(int64_t v) { return v >= -32768 && v <= 32767; }

// What the row's mode gives for k; false when d does not fit the mode.
mapping_pair apply(int mode, int32_t d, int32_t k) {
    switch (mode) {
        case 1: return {k + d, k};
        case 2: return {k, k - d};
        case 3: return {k | d, k & ~d};
        case 4: return {d + ((k - d) | d), d + ((k - d) & ~d)};
        case 5: return {d >= 1 ? k + d + 32767 : k + d - 32768, k};
        case 6: return {k, d >= 1 ? k - d - 32767 : k - d + 32768};
        default: return {k, k};
    }
}

// The rows that could start at k, in the order of preference.
std::vector<row> candidates(int32_t k, mapping_pair want) {
    std::vector<row> out;
    int64_t down = int64_t(want.lower) - k, up = int64_t(k) - want.upper;
    if (!down && !up) out.push_back({k, 0, 0});
    for (int32_t d = 1; d <= 16384; d <<= 1) {
        for (int mode : {3, 4}) {
            mapping_pair got = apply(mode, d, k);
            if (got.lower == want.lower && got.upper == want.upper) out.push_back({k, mode, d});
        }
    }
    if (!up && down) {
        if (fits16(down)) out.push_back({k, 1, int32_t(down)});
        else if (down > 32767 && fits16(down - 32767)) out.push_back({k, 5, int32_t(down - 32767)});
        else if (down < -32768 && fits16(down + 32768)) out.push_back({k, 5, int32_t(down + 32768)});
    }
    if (!down && up) {
        if (fits16(up)) out.push_back({k, 2, int32_t(up)});
        else if (up > 32767 && fits16(up - 32767)) out.push_back({k, 6, int32_t(up - 32767)});
        else if (up < -32768 && fits16(up + 32768)) out.push_back({k, 6, int32_t(up + 32768)});
    }
    return out;
}

bool upper_case_kept(int32_t k) {
    return (k >= 0x10D0 && k <= 0x10FA) || (k >= 0x10FD && k <= 0x10FF) || k == 0x1C5 || k == 0x1C8 ||
           k == 0x1CB || k == 0x1F2;
}

bool small_digraph(int32_t k) { return k == 0x1C6 || k == 0x1C9 || k == 0x1CC || k == 0x1F3; }

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "usage: gen_case_ranges case_mappings.txt output.inc\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << argv[1] << ": cannot open\n";
        return 1;
    }
    std::vector<mapping_pair> want(LAST + 1);
    for (int32_t k = 0; k <= LAST; k++) want[k] = {k, k};
    std::string line;
    int line_number = 0;
    while (std::getline(in, line)) {
        line_number++;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, ';')) f.push_back(field);
        if (f.size() == 2) f.emplace_back();
        if (f.size() != 3) {
            std::cerr << argv[1] << ":" << line_number << ": expected CODE;UPPER;LOWER\n";
            return 1;
        }
        int32_t k = int32_t(std::stol(f[0], nullptr, 16));
        if (k > LAST) continue;
        if (!f[1].empty()) want[k].upper = int32_t(std::stol(f[1], nullptr, 16));
        if (!f[2].empty()) want[k].lower = int32_t(std::stol(f[2], nullptr, 16));
    }
    for (int32_t k = FIRST; k <= LAST; k++) {
        if (upper_case_kept(k)) want[k].upper = k;
        if (small_digraph(k)) want[k].upper = k - 1;
    }

    std::vector<row> rows{{0, 0, 0}};
    for (int32_t k = FIRST; k <= LAST;) {
        std::vector<row> options = candidates(k, want[k]);
        if (options.empty()) {
            std::cerr << "no row expresses the mappings of U+" << std::hex << k << "\n";
            return 1;
        }
        row best{};
        int32_t best_end = k;
        for (const row &r : options) {
            int32_t end = k;
            while (end <= LAST) {
                mapping_pair got = apply(r.mode, r.d, end);
                if (got.lower != want[end].lower || got.upper != want[end].upper) break;
                end++;
            }
            if (end > best_end) {
                best = r;
                best_end = end;
            }
        }
        const row &last = rows.back();
        if (last.mode == best.mode && last.d == best.d) {
            // The previous row's rule holds here too.
        } else {
            rows.push_back(best);
        }
        k = best_end;
    }
    rows.push_back({2147483647, 0, 0});

    // Every code, as the lookup will read the rows.
    size_t at = 0;
    for (int32_t k = FIRST; k <= LAST; k++) {
        while (rows[at + 1].start <= k) at++;
        mapping_pair got = apply(rows[at].mode, rows[at].d, k);
        if (got.lower != want[k].lower || got.upper != want[k].upper) {
            std::cerr << "the rows give U+" << std::hex << k << " the wrong mapping\n";
            return 1;
        }
    }

    std::ofstream out(argv[2]);
    out << "// Generated by gen_case_ranges from " << argv[1] << "; do not edit.\n";
    for (const row &r : rows) out << "    {" << r.start << ", " << r.mode << ", " << r.d << "},\n";
    return out ? 0 : 1;
}
