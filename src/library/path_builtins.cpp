/*
 * Joins path parts left to right into one growing buffer and normalises at each separator, so the
 * result is ready when the last part has been appended. The combine function first picks the part
 * that decides the root and skips parts that a later one overrides. It then hands the rest in
 * order to the appender for the chosen rules. A path_rules value tells the appenders what a
 * separator is and how long a root is, and the shared path buffer carries the result from one part
 * to the next. A root, once found, is a floor that stepping to a parent cannot cut into.
 */
#include "library/path_builtins.h"

#include "base/heap.h"
#include "base/vesk_memory.h"
#include "program/module_support.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"

namespace {
enum class rules { nt, unix, amigaos };

// A part's characters.
struct part {
    CHARSPAN chars;
    ptrdiff_t len;
    INT_TYPE at(ptrdiff_t i) const { return index_charspan(chars, i); }
};

// The result, in a buffer sized for the worst case before any part is read.
struct path {
    p_wchar2 *chars;
    ptrdiff_t len;
    // Needs a non-empty result, so callers test len first.
    INT_TYPE last() const { return chars[len - 1]; }
    void put(INT_TYPE c) { chars[len++] = p_wchar2(c); }
};

bool is_nt_separator(INT_TYPE c) { return c == '/' || c == '\\'; }

// Length of the prefix that ".." may not remove, or 0. "c:/x" gives 3, while "c:x" gives 0 because
// the separator after the colon is required. "//srv/x" gives 6, the host name with its closing
// separator, and "//srv" is root in full.
template <class Text> ptrdiff_t nt_root_length(const Text &t, ptrdiff_t len) {
    auto at = [&](ptrdiff_t i) -> INT_TYPE { return t(i); };
    if (len > 2 && ((at(0) | 0x20) >= 'a' && (at(0) | 0x20) <= 'z') && at(1) == ':' && is_nt_separator(at(2))) {
        return 3;
    }
    if (len >= 2 && is_nt_separator(at(0)) && is_nt_separator(at(1))) {
        for (ptrdiff_t i = 2; i < len; i++) {
            if (is_nt_separator(at(i))) return i + 1;
        }
        return len;
    }
    return 0;
}

// The last colon ends the root, so "dh0:a" gives 4. Index 0 is left out of the search: a leading
// colon names no device and is handled by restarts instead.
template <class Text> ptrdiff_t amiga_root_length(const Text &t, ptrdiff_t len) {
    for (ptrdiff_t i = len - 1; i > 0; i--) {
        if (t(i) == ':') return i + 1;
    }
    return 0;
}

struct path_rules {
    rules kind;
    bool separator(INT_TYPE c) const { return kind == rules::nt ? is_nt_separator(c) : c == '/'; }
    ptrdiff_t root_of(const part &p) const {
        auto t = [&p](ptrdiff_t i) { return p.at(i); };
        if (kind == rules::nt) return nt_root_length(t, p.len);
        if (kind == rules::amigaos) return amiga_root_length(t, p.len);
        // A Unix part reports no root of its own. Its leading '/' goes through restarts, while a
        // finished result starting with '/' has a root of 1.
        return 0;
    }
    ptrdiff_t root_of(const path &r) const {
        auto t = [&r](ptrdiff_t i) -> INT_TYPE { return r.chars[i]; };
        if (kind == rules::nt) return nt_root_length(t, r.len);
        if (kind == rules::amigaos) return amiga_root_length(t, r.len);
        return r.len && r.chars[0] == '/';
    }
    // The leading character of a part that restarts from the root.
    bool restarts(const part &p) const {
        return p.len && (kind == rules::amigaos ? p.at(0) == ':' : separator(p.at(0)));
    }
};

void trim_separators(path &r, const path_rules &rs) {
    while (r.len && rs.separator(r.last())) r.len--;
}

// Drops the last component of a result that ends with a separator: true
// when it did, false when that component is itself "..".
bool drop_component(path &r, ptrdiff_t root, const path_rules &rs) {
    // With "a/b/" the scan starts before the final separator, finds the one at index 1 and cuts to
    // "a/". With "../" the component is itself "..", so the result stays and the caller writes
    // another ".." after it.
    ptrdiff_t cut = 0;
    if (r.len == 1) {
        cut = 1;
    } else {
        for (ptrdiff_t i = r.len - 2; i >= 0; i--) {
            if (rs.separator(r.chars[i])) {
                cut = i + 1;
                break;
            }
        }
    }
    // A cut inside the root is raised to the root's end. The function still returns true then, so
    // a ".." at the root is swallowed and "/" followed by ".." stays "/".
    if (cut < root) cut = root;
    if (r.len - 1 - cut == 2 && r.chars[cut] == '.' && r.chars[cut + 1] == '.') return false;
    if (cut < r.len) r.len = cut;
    return true;
}

// Appends a part by the Windows or the Unix rules.
void append_separated(path &r, const part &p, const path_rules &rs) {
    ptrdiff_t root, pos = 0, given = rs.root_of(p);
    if (given) {
        r.len = 0;
        for (ptrdiff_t i = 0; i < given; i++) r.put(p.at(i));
        root = pos = given;
    } else if (p.len && rs.separator(p.at(0))) {
        root = rs.root_of(r);
        // A leading separator on Windows keeps the drive or host root already in the result, so
        // "c:/a" with "/d" gives "c:/d". In the other cases the result starts again as a single
        // separator.
        if (root && rs.kind == rules::nt) {
            r.len = root;
        } else {
            r.len = 0;
            r.put(rs.kind == rules::nt ? p.at(0) : '/');
            root = 1;
        }
        pos = 1;
    } else {
        root = rs.root_of(r);
    }
    // This runs before the test for an empty part, so "a" followed by "" gives "a/".
    if (r.len && !rs.separator(r.last())) r.put('/');
    if (!p.len) return;
    // The result ends with a separator here, so two characters starting with '.' are "./", which
    // is dropped before more text follows.
    if (r.len == 2 && r.chars[0] == '.') r.len = 0;
    auto separator_or_end = [&](ptrdiff_t i) { return i >= p.len || rs.separator(p.at(i)); };
    for (;;) {
        // Clean-up happens whenever the result ends with a separator, that is, once a component is
        // complete. Runs of separators and trailing "/." are removed, then one '/' is put back,
        // which also turns a Windows backslash into '/'.
        if (r.len && rs.separator(r.last())) {
            trim_separators(r, rs);
            while (r.len >= 2 && rs.separator(r.chars[r.len - 2]) && r.last() == '.') {
                r.len -= 2;
                trim_separators(r, rs);
            }
            if (r.len == 1 && r.chars[0] == '.') {
                r.len = 0;
            } else {
                r.put('/');
            }
            if (pos >= p.len) break;
            if (p.at(pos) == '.') {
                if (separator_or_end(pos + 1)) {
                    pos++;
                    continue;
                }
                // For "a/b" and "../c" the result is "a/b/" here. It is cut to "a/", three
                // characters are skipped, and "c" makes "a/c". An empty result has nothing to
                // drop, so ".." is then copied as text.
                if (pos + 1 < p.len && p.at(pos + 1) == '.' && separator_or_end(pos + 2) && r.len &&
                    drop_component(r, root, rs)) {
                    pos += pos + 2 < p.len ? 3 : 2;
                    continue;
                }
            }
        }
        if (pos >= p.len) break;
        r.put(p.at(pos++));
    }
    bool ends_with_separator = rs.separator(p.at(p.len - 1));
    // The result ends with a separator only if the part did, or if it is the root alone: "a/b/."
    // becomes "a/b".
    if (r.len > 1 && r.len > root && !ends_with_separator && rs.separator(r.last())) r.len--;
    // Everything cancelled out, as in "a/..", which gives ".", or "a/../", which gives "./".
    if (!r.len) {
        if (!root) {
            r.put('.');
            if (ends_with_separator) r.put('/');
        } else {
            r.put('/');
        }
    }
}

// Appends a part by the AmigaOS rules: ':' ends a device or volume name and
// a doubled '/' means the parent directory.
void append_amigaos(path &r, const part &p, const path_rules &rs) {
    ptrdiff_t root, pos = 0, given = rs.root_of(p);
    if (given) {
        r.len = 0;
        for (ptrdiff_t i = 0; i < given; i++) r.put(p.at(i));
        root = pos = given;
    } else if (p.len && p.at(0) == ':') {
        root = rs.root_of(r);
        if (root) {
            r.len = root;
        } else {
            r.len = 0;
            r.put(':');
            root = 1;
        }
        pos = 1;
    } else {
        root = rs.root_of(r);
    }
    if (r.len && r.last() != '/' && r.last() != ':') r.put('/');
    if (!p.len) return;
    for (; pos < p.len; pos++) {
        // A slash after a complete component and its slash means parent: "a/b/" followed by "/c"
        // is cut to "a/", the slash is consumed, and "a/c" results. Directly after ':' or another
        // '/' there is no component to drop, so the slash is kept as text.
        if (r.len > 1 && r.last() == '/' && p.at(pos) == '/' && r.chars[r.len - 2] != '/' &&
            r.chars[r.len - 2] != ':') {
            ptrdiff_t cut = 0;
            for (ptrdiff_t i = r.len - 2; i >= 0; i--) {
                if (r.chars[i] == '/' || r.chars[i] == ':') {
                    cut = i + 1;
                    break;
                }
            }
            r.len = cut;
            continue;
        }
        r.put(p.at(pos));
    }
    if (r.len > 1 && r.len > root && p.at(p.len - 1) != '/' && r.last() == '/') r.len--;
    if (!r.len && root) r.put(':');
}

void combine(const char *name, int args, rules kind) {
    check_all_args(name, args, BIT_STRING, BIT_STRING | BIT_MANY | BIT_VOID, 0);
    svalue *arg = Vesk_sp() - args;
    const path_rules rs{kind};
    auto part_at = [&](int i) { return part{string_charspan(arg[i].u.string), arg[i].u.string->len}; };
    // Where combining starts, and the first part after it that is appended.
    int start = 0, resume;
    if (kind == rules::unix) {
        // The last part starting with '/' discards everything before it. Part 0 needs no test, as
        // it is the start when no other part qualifies.
        for (int i = args - 1; i > 0 && !start; i--) {
            if (rs.restarts(part_at(i))) start = i;
        }
        resume = start + 1;
    } else {
        // Two searches are needed, because a part with a full root replaces everything, while a
        // bare leading separator keeps the root. For "c:/a", "b", "/d", start is 0 and resume is
        // 2, so "b" is never appended.
        for (int i = args - 1; i > 0 && !start; i--) {
            if (rs.root_of(part_at(i))) start = i;
        }
        resume = start + 1;
        for (int i = args - 1; i > start; i--) {
            if (rs.restarts(part_at(i))) {
                resume = i;
                break;
            }
        }
    }
    // The put method checks no bounds, so this sum has to cover whatever the appenders add, such
    // as joining slashes and a lone "./".
    size_t room = 4;
    for (int i = 0; i < args; i++) room += size_t(arg[i].u.string->len) + 2;
    path r{static_cast<p_wchar2 *>(debug_xalloc(room * sizeof(p_wchar2))), 0};
    auto append = [&](int i) {
        if (kind == rules::amigaos) {
            append_amigaos(r, part_at(i), rs);
        } else {
            append_separated(r, part_at(i), rs);
        }
    };
    append(start);
    for (int i = resume; i < args; i++) append(i);
    vesk_string *result = make_shared_binary_string2(r.chars, r.len);
    dlfree(r.chars);
    pop_n_elems(args);
    push_string(result);
}
} // namespace

extern "C" {

void f_combine_path_nt(int args) { combine("combine_path_nt", args, rules::nt); }
void f_combine_path_unix(int args) { combine("combine_path_unix", args, rules::unix); }
void f_combine_path_amigaos(int args) { combine("combine_path_amigaos", args, rules::amigaos); }
}
