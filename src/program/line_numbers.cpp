#include "program/line_numbers.h"

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "base/fatal.h"
#include "base/heap.h"
#include "base/vesk_memory.h"
#include "program/external_context.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_interning.h"
#include "strings/stralloc.h"

namespace {
// A reader of one stream, bounded by its length.
struct stream_reader {
    const uint8_t *bytes;
    uint32_t length;
    uint32_t pos;

    bool at_end() const { return pos >= length; }
    bool take(uint32_t n) {
        // Comparing with the bytes left avoids a sum that could wrap; it relies on pos never
        // passing length.
        if (length - pos < n) return false;
        pos += n;
        return true;
    }
    uint32_t big_endian(uint32_t from, int n) const {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) v = v << 8 | bytes[from + uint32_t(i)];
        return v;
    }
    // One number; false when the stream ends inside it or holds 0x7F there.
    bool number(int32_t *value) {
        // Most one-byte values stand for themselves as signed numbers: 0x05 is 5 and 0xFB is -5.
        // The prefix 0x81 announces two big-endian bytes, so 0x81 0x01 0x2C is 300, and 0x80
        // announces four.
        if (at_end()) return false;
        uint8_t first = bytes[pos++];
        if (first == LINE_NUMBER_FILE_SWITCH) return false;
        if (first == 0x80) {
            uint32_t at = pos;
            if (!take(4)) return false;
            *value = int32_t(big_endian(at, 4));
            return true;
        }
        if (first == 0x81) {
            uint32_t at = pos;
            if (!take(2)) return false;
            int16_t short_value = int16_t(big_endian(at, 2));
            // Zero fits in one byte, so the writer here never gives it the two-byte form. Two zero
            // bytes can therefore introduce an eight-byte number, of which the low four bytes are
            // kept.
            if (short_value) {
                *value = short_value;
                return true;
            }
            at = pos;
            if (!take(8)) return false;
            *value = int32_t(big_endian(at + 4, 4));
            return true;
        }
        *value = int8_t(first);
        return true;
    }
};

// The position reached by a scan: the start offset, line and file of the
// last entry read in full, and the read position after it.
struct scan_state {
    uint32_t pos;
    int32_t start;
    int32_t line;
    vesk_string *file; // not counted
};

enum class scan_end { found, corrupt };

// Reads entries from the state on while they start at or before offset.
scan_end scan_stream(const program *p, scan_state *s, int64_t offset) {
    // The scan runs on local copies of position and file. The state changes only after a whole
    // entry, so a later call can resume from it even when this one stops halfway.
    stream_reader r = {p->linenumbers, p->num_linenumbers, s->pos};
    vesk_string *file = s->file;
    for (;;) {
        // Several switches may follow each other; the last one names the file of the next entry.
        while (!r.at_end() && r.bytes[r.pos] == LINE_NUMBER_FILE_SWITCH) {
            r.pos++;
            int32_t number;
            if (!r.number(&number) || number < 0 || number >= p->num_strings) return scan_end::corrupt;
            file = p->strings[number];
        }
        if (r.at_end()) return scan_end::found;
        int32_t code_delta, line_delta;
        if (!r.number(&code_delta)) return scan_end::corrupt;
        // Added as unsigned numbers so that a bad delta wraps instead of overflowing a signed
        // integer.
        int32_t start = int32_t(uint32_t(s->start) + uint32_t(code_delta));
        // This entry begins past the offset and is not taken. s->pos still points before it and
        // before its file switches, so a resumed scan reads them again.
        if (start > offset) return scan_end::found;
        if (!r.number(&line_delta)) return scan_end::corrupt;
        s->start = start;
        s->line = int32_t(uint32_t(s->line) + uint32_t(line_delta));
        s->file = file;
        s->pos = r.pos;
    }
}

// The reader's cache: a scan state of one stream of one program.
struct line_cache {
    const uint8_t *stream; // null: invalid
    // Compared together with the address and the length, because a freed stream's address can be
    // used again for another program.
    int32_t program_id;
    uint32_t length;
    scan_state state;
} cache;

bool has_stream(const program *p) { return p && p->program && p->linenumbers && p->num_linenumbers; }

// The answer of a fresh scan for offset: false for a corrupted stream.
bool full_scan(const program *p, int64_t offset, scan_state *s) {
    *s = {0, 0, 0, nullptr};
    // Works on the caller's state alone and leaves the shared cache as it is.
    return scan_stream(p, s, offset) == scan_end::found;
}

// The offset of a code address, or -1 when it lies outside p's code.
int64_t code_offset(const uint8_t *pc, const program *p) {
    if (pc < p->program) return -1;
    uint64_t offset = uint64_t(pc - p->program);
    // The end of the code is already outside: with num_program 10, offsets 0 to 9 are accepted and
    // 10 gives -1.
    return offset < p->num_program ? int64_t(offset) : -1;
}

// Plain text of a file name in a growing heap block, or in the static buffer.
char static_text[PLAIN_LINE_BUFFER_SIZE];

char *plain_text(const vesk_string *name, bool malloced) {
    // The room suffices when each character takes one byte; escapes take more and may make a heap
    // block grow. The static buffer ignores this size and is overwritten by the next call that
    // uses it.
    size_t capacity = size_t(name->len) + 21, used = 0;
    char *text = malloced ? static_cast<char *>(debug_xalloc(capacity)) : static_text;
    if (!malloced) capacity = PLAIN_LINE_BUFFER_SIZE;
    auto put = [&](const char *bytes, size_t n) {
        if (!malloced) {
            // Text too long for the static buffer is cut, possibly inside an escape, and one byte
            // stays free for the closing zero.
            n = std::min(n, capacity - 1 - used);
        } else if (used + n + 1 > capacity) {
            // A ten-character name starts with 31 bytes and grows to 64 at the first overflow. The
            // second bound covers a piece larger than the doubling provides.
            capacity = std::max(capacity * 2 + 2, used + n + 1);
            text = static_cast<char *>(dlrealloc(text, capacity));
            if (!text) Vesk_fatal("Out of memory.\n");
        }
        memcpy(text + used, bytes, n);
        used += n;
    };
    for (ptrdiff_t i = 0; i < name->len; i++) {
        INT_TYPE c = index_shared_string(name, i);
        if (c >= 0 && c < 256) {
            char byte = char(c);
            put(&byte, 1);
        } else {
            // Wide enough for the longest case: two characters of prefix, eight hexadecimal digits
            // and the closing zero.
            char escape[16];
            int n = snprintf(escape, sizeof escape, "\\u%04X", unsigned(c));
            put(escape, size_t(n));
        }
    }
    text[used] = 0;
    return text;
}

vesk_string *kept_string(vesk_string **slot, const char *text) {
    // The slot keeps one reference for later calls, and the caller gets another that it must free.
    if (!*slot) *slot = make_shared_string(text);
    return add_ref(*slot);
}

vesk_string *no_file_string;
vesk_string *unknown_program_string;
vesk_string *line_not_found_string;

// The first entry of a stream that starts with a file switch.
vesk_string *first_entry(program *p, INT_TYPE *line) {
    *line = 0;
    if (!p->linenumbers || !p->num_linenumbers) return nullptr;
    stream_reader r = {p->linenumbers, p->num_linenumbers, 0};
    vesk_string *file = nullptr;
    // Without a leading switch the file stays null, but the line is still read and set.
    if (r.bytes[0] == LINE_NUMBER_FILE_SWITCH) {
        r.pos++;
        int32_t number;
        if (!r.number(&number) || number < 0 || number >= p->num_strings) return nullptr;
        file = p->strings[number];
    }
    int32_t code_delta, line_delta;
    // The code delta is read only to get past it to the line delta. The file returned is not
    // counted, so callers add a reference.
    if (!r.number(&code_delta) || !r.number(&line_delta)) return nullptr;
    *line = line_delta;
    return file;
}

compiler_state *writer() { return Vesk_compiler; }
} // namespace

extern "C" {

void encode_line_number_delta(INT_TYPE value) {
    // The limit is 126 because three one-byte patterns are taken: 127 would be the file switch
    // 0x7F, -127 the prefix 0x81 and -128 the prefix 0x80. Those values go out in the two-byte
    // form.
    if (value >= -126 && value <= 126) {
        add_linenumber_byte(uint8_t(value));
    } else if (value >= -32768 && value <= 32767) {
        add_linenumber_byte(0x81);
        add_linenumber_byte(uint8_t(uint32_t(value) >> 8));
        add_linenumber_byte(uint8_t(value));
    } else {
        add_linenumber_byte(0x80);
        for (int shift = 24; shift >= 0; shift -= 8) add_linenumber_byte(uint8_t(uint32_t(value) >> shift));
    }
}

void record_line_number(INT_TYPE line, vesk_string *file) {
    compiler_state *c = writer();
    // Code that continues on the same line and file needs no entry, since an entry holds until the
    // next one starts.
    if (line == c->last_line && file == c->last_file) return;
    if (file != c->last_file) {
        if (c->last_file) free_string(c->last_file);
        // Cleared before the calls below, so that the state does not point to a string whose
        // reference is gone.
        c->last_file = nullptr;
        add_linenumber_byte(LINE_NUMBER_FILE_SWITCH);
        // The number is an index into the program's strings, which the reader uses to find the
        // name again.
        encode_line_number_delta(intern_program_string(file));
        c->last_file = add_ref(file);
    }
    uint32_t pc = c->new_program->num_program;
    encode_line_number_delta(INT_TYPE(pc - c->last_pc));
    encode_line_number_delta(INT_TYPE(uint32_t(line) - uint32_t(c->last_line)));
    c->last_line = line;
    c->last_pc = pc;
}

void reset_line_number_state(void) {
    compiler_state *c = writer();
    if (c->last_file) free_string(c->last_file);
    c->last_file = nullptr;
    // Zero line, zero offset and no file are also where a reader begins, so the next entry written
    // must be the first of a stream or follow a rebuild.
    c->last_line = 0;
    c->last_pc = 0;
}

void rebuild_line_number_state(void) {
    reset_line_number_state();
    compiler_state *c = writer();
    program *p = c->new_program;
    scan_state s = {0, 0, 0, nullptr};
    // This bound lies above every 32-bit start, so the scan takes all readable entries. In a
    // corrupted stream the state stays at the last entry read in full.
    scan_stream(p, &s, INT64(1) << 40);
    c->last_pc = uint32_t(s.start);
    c->last_line = s.line;
    // The scan's file is borrowed from the program, while the compiler state owns its reference
    // and frees it on the next change.
    if (s.file) c->last_file = add_ref(s.file);
}

void set_program_source_line(program *p, INT_TYPE line, vesk_string *file) {
    // Strings already present would take number 0, which the stream below uses for the file, so
    // such programs are left unchanged, as are optimized ones.
    if (p->num_linenumbers || p->num_strings || (p->flags & PROGRAM_OPTIMIZED)) return;
    dlfree(p->strings);
    dlfree(p->linenumbers);
    p->strings = static_cast<vesk_string **>(debug_xalloc(sizeof(vesk_string *)));
    p->strings[0] = add_ref(file);
    p->num_strings = 1;
    // A file switch, string number 0 and code delta 0. The line delta takes at most five more
    // bytes, which fills the array exactly, and it follows the same ranges as
    // encode_line_number_delta.
    uint8_t bytes[8] = {LINE_NUMBER_FILE_SWITCH, 0, 0};
    uint32_t n = 3;
    if (line >= -126 && line <= 126) {
        bytes[n++] = uint8_t(line);
    } else if (line >= -32768 && line <= 32767) {
        bytes[n++] = 0x81;
        bytes[n++] = uint8_t(uint32_t(line) >> 8);
        bytes[n++] = uint8_t(line);
    } else {
        bytes[n++] = 0x80;
        for (int shift = 24; shift >= 0; shift -= 8) bytes[n++] = uint8_t(uint32_t(line) >> shift);
    }
    p->linenumbers = static_cast<uint8_t *>(debug_xalloc(n));
    memcpy(p->linenumbers, bytes, n);
    p->num_linenumbers = n;
}

vesk_string *low_get_program_line(program *p, INT_TYPE *line) {
    vesk_string *file = first_entry(p, line);
    // The line may be set even when null is returned, as for a stream without a leading file
    // switch.
    return file ? add_ref(file) : nullptr;
}

vesk_string *get_program_line(program *p, INT_TYPE *line) {
    vesk_string *file = low_get_program_line(p, line);
    return file ? file : kept_string(&no_file_string, "-");
}

char *low_get_program_line_plain(program *p, INT_TYPE *line, int malloced) {
    vesk_string *file = first_entry(p, line);
    return file ? plain_text(file, malloced) : nullptr;
}

vesk_string *low_get_line(const uint8_t *pc, program *p, INT_TYPE *line) {
    *line = 0;
    if (!has_stream(p)) {
        fprintf(stderr, "No program of linenumbers program:%p linenumbers:%p\n",
                static_cast<void *>(p ? p->program : nullptr),
                static_cast<void *>(p ? p->linenumbers : nullptr));
        return nullptr;
    }
    int64_t offset = code_offset(pc, p);
    if (offset < 0) {
        fprintf(stderr, "Bad offset: pc:%p program:%p (%p)\n", static_cast<const void *>(pc),
                static_cast<void *>(p->program), reinterpret_cast<void *>(uintptr_t(p->num_program)));
        return nullptr;
    }
    // Entries hold only deltas, so a scan cannot go back. An offset before the cached start begins
    // again at the head of the stream, while a later one reads just the entries in between.
    bool continues = cache.stream == p->linenumbers && cache.program_id == p->id &&
                     cache.length == p->num_linenumbers && offset >= cache.state.start;
    if (!continues) {
        cache = {p->linenumbers, p->id, p->num_linenumbers, {0, 0, 0, nullptr}};
    }
    if (scan_stream(p, &cache.state, offset) != scan_end::found) {
        cache.stream = nullptr;
        return nullptr;
    }
    *line = cache.state.line;
    return cache.state.file ? add_ref(cache.state.file) : nullptr;
}

char *low_get_line_plain(const uint8_t *pc, program *p, INT_TYPE *line, int malloced) {
    *line = 0;
    if (!has_stream(p)) return nullptr;
    int64_t offset = code_offset(pc, p);
    scan_state s;
    // A failed scan gives null quietly, where low_get_line also reports a missing stream or a bad
    // offset on stderr.
    if (offset < 0 || !full_scan(p, offset, &s)) return nullptr;
    *line = s.line;
    return s.file ? plain_text(s.file, malloced) : nullptr;
}

vesk_string *get_line(const uint8_t *pc, program *p, INT_TYPE *line) {
    if (!p) {
        *line = 0;
        return kept_string(&unknown_program_string, "Unknown program");
    }
    vesk_string *file = low_get_line(pc, p, line);
    // The fallback replaces only the file; the line stays as low_get_line set it.
    return file ? file : kept_string(&line_not_found_string, "Line not found");
}

vesk_string *get_identifier_line(program *p, int ref, INT_TYPE *line) {
    // The file number counts in the strings of the program that defines the identifier, which may
    // be an inherited one, so it must not be looked up in p.
    const program *definer = INHERIT_FROM_INT(p, ref)->prog;
    const identifier *id = ID_FROM_INT(p, ref);
    if (line) *line = id->linenumber;
    if (id->filename_strno >= definer->num_strings) return nullptr;
    // Not counted, unlike the result of low_get_line; a caller that keeps it must add a reference.
    return definer->strings[id->filename_strno];
}

vesk_string *low_get_function_line(object *o, int ref, INT_TYPE *line) {
    *line = 0;
    if (!o->prog) return nullptr;
    // An alias is replaced by the object and reference it stands for, so the program has to be
    // checked and fetched again afterwards.
    resolve_alias(&o, &ref);
    if (!o->prog) return nullptr;
    program *p = o->prog;
    program *definer = INHERIT_FROM_INT(p, ref)->prog;
    const identifier *id = ID_FROM_INT(p, ref);
    // A function with code is looked up by its first instruction, in the definer's code and
    // stream. An offset of -1 gives no address, so such functions use the line stored in the
    // identifier, as variables do.
    if ((id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_VESK_FUNCTION && id->func.offset != -1)
        return low_get_line(definer->program + id->func.offset, definer, line);
    vesk_string *file = get_identifier_line(p, ref, line);
    if (file) return add_ref(file);
    // Used when the identifier names no known file. It also replaces the line just set, so that
    // file and line come from the same entry.
    return low_get_program_line(definer, line);
}
}
