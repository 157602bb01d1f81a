/*
 * Builds a string of unknown final length and width by appending to an unfinished vesk_string,
 * which moves to a larger or wider block when needed. While building, its len counts the
 * characters written and malloced holds the capacity, so len has to be put right around a resize
 * or a free. Appends make room first, then write at the end and raise len; making room may move
 * the string, so pointers into it do not outlive the next append. An init function comes first,
 * and either finish_string_builder or free_string_builder ends the builder's life.
 */
#include "strings/string_builder.h"

#include <cstring>

#include "base/fatal.h"
#include "strings/stralloc.h"
#include "strings/string_ops.h"

namespace {
constexpr ptrdiff_t initial_capacity = 256;

int shift_of(const string_builder *sb) { return sb->s->size_shift; }

// Where the next character goes.
void *end_of(string_builder *sb) {
    // The length is scaled by the width: at length 3 and shift 1 the end lies 6 bytes past str.
    // The cast comes before the shift so that the byte offset is computed in ptrdiff_t.
    return sb->s->str + (ptrdiff_t(sb->s->len) << sb->s->size_shift);
}

void raise_known_shift(string_builder *sb, int shift) {
    if (shift > sb->known_shift) sb->known_shift = shift;
}

// Copies n characters of any width to the end of the builder, which has
// room for them in its own width, and counts them.
void append_converted(string_builder *sb, CHARSPAN chars, ptrdiff_t n) {
    charspan_memcpy(end_of(sb), shift_of(sb), chars.ptr, chars.shift, n);
    sb->s->len += INT_TYPE(n);
}

int needed_shift(CHARSPAN chars, ptrdiff_t n) {
    switch (chars.shift) {
        case 0: return 0;
        case 1: return needed_shift_16(static_cast<const uint16_t *>(chars.ptr), n);
        default: return needed_shift_32(static_cast<const int32_t *>(chars.ptr), n);
    }
}

// Room for n more characters; a builder narrower than the characters' width
// widens as far as the first `scanned` of them need.
void make_room_for(string_builder *sb, CHARSPAN chars, ptrdiff_t scanned, ptrdiff_t n) {
    int shift = shift_of(sb);
    // Characters of a wide run that all fit the builder leave its width alone: 16-bit "abc" going
    // into an 8-bit builder needs shift 0, and the copy that follows narrows it.
    if (shift < chars.shift) {
        int needed = needed_shift(chars, scanned);
        if (needed > shift) {
            raise_known_shift(sb, needed);
            shift = needed;
        }
    }
    string_build_mkspace(sb, n, shift);
}

} // namespace

extern "C" {

void init_string_builder(string_builder *sb, int shift) {
    init_string_builder_alloc(sb, initial_capacity, shift);
}

void init_string_builder_alloc(string_builder *sb, ptrdiff_t capacity, int shift) {
    sb->s = debug_begin_wide_shared_string(capacity, shift);
    sb->s->len = 0;
    set_index_charspan(string_charspan(sb->s), 0, 0);
    sb->malloced = capacity;
    sb->known_shift = 0;
}

// The copy gets its own block of the same capacity and width, so the two builders can grow, finish
// or be freed independently.
void init_string_builder_copy(string_builder *to, const string_builder *from) {
    to->s = debug_begin_wide_shared_string(from->malloced, from->s->size_shift);
    to->s->len = from->s->len;
    memcpy(to->s->str, from->s->str, size_t(from->s->len + 1) << from->s->size_shift);
    to->malloced = from->malloced;
    to->known_shift = from->known_shift;
}

// Widening copies into a new string because the characters change size; growth at the same width
// goes through resize_unlinked_string. A shift below the current one is ignored, so the builder is
// not narrowed here.
void string_build_mkspace(string_builder *sb, ptrdiff_t n, int shift) {
    vesk_string *s = sb->s;
    if (shift > s->size_shift) {
        ptrdiff_t capacity = s->len + n > sb->malloced ? s->len + n : sb->malloced;
        vesk_string *wider = debug_begin_wide_shared_string(capacity, shift);
        charspan_memcpy(wider->str, shift, s->str, s->size_shift, s->len);
        wider->len = s->len;
        // The old string gets its full capacity back as length before it is freed, as in
        // free_string_builder.
        s->len = INT_TYPE(sb->malloced);
        free_string(s);
        sb->s = wider;
        sb->malloced = capacity;
    } else if (s->len + n > sb->malloced) {
        // Doubling keeps moves rare over many small appends: a full builder of 256 asked for 1
        // more goes to 512, while 300 more at length 250 goes straight to 550.
        ptrdiff_t capacity = s->len + n > 2 * sb->malloced ? s->len + n : 2 * sb->malloced;
        // The resize sets len to the new capacity, so the count of written characters is kept
        // aside and put back.
        INT_TYPE length = s->len;
        sb->s = resize_unlinked_string(s, capacity);
        sb->s->len = length;
        sb->malloced = capacity;
    }
}

void *string_builder_allocate(string_builder *sb, ptrdiff_t n, int shift) {
    if (n < 0) {
        // The characters cut off may be the ones that needed the width, so what was known of it is
        // dropped.
        sb->known_shift = 0;
        sb->s->len += INT_TYPE(n);
        return end_of(sb);
    }
    string_build_mkspace(sb, n, shift);
    void *at = end_of(sb);
    sb->s->len += INT_TYPE(n);
    return at;
}

void string_builder_putchar(string_builder *sb, INT_TYPE ch) {
    int shift = char_shift(ch);
    string_build_mkspace(sb, 1, shift);
    raise_known_shift(sb, shift);
    set_index_charspan(string_charspan(sb->s), sb->s->len++, ch);
}

void string_builder_putchars(string_builder *sb, INT_TYPE ch, ptrdiff_t n) {
    if (!n) return;
    if (n < 0) Vesk_fatal("Non-positive count in call to string_builder_putchars().\n");
    int shift = char_shift(ch);
    string_build_mkspace(sb, n, shift);
    raise_known_shift(sb, shift);
    vesk_string *s = sb->s;
    // The switch goes by the builder's width after making room, which may be wider than ch needs;
    // in the 8-bit case ch is at most 255, so memset stores it whole.
    switch (s->size_shift) {
        case 0: memset(STR0(s) + s->len, ch, size_t(n)); break;
        case 1:
            for (ptrdiff_t i = 0; i < n; i++) STR1(s)[s->len + i] = uint16_t(ch);
            break;
        default:
            for (ptrdiff_t i = 0; i < n; i++) STR2(s)[s->len + i] = ch;
    }
    s->len += INT_TYPE(n);
}

void string_builder_binary_strcat0(string_builder *sb, const uint8_t *chars, ptrdiff_t n) {
    string_builder_append(sb, CHARSPAN{const_cast<uint8_t *>(chars), 0}, n);
}

void string_builder_binary_strcat1(string_builder *sb, const uint16_t *chars, ptrdiff_t n) {
    string_builder_append(sb, CHARSPAN{const_cast<uint16_t *>(chars), 1}, n);
}

void string_builder_binary_strcat2(string_builder *sb, const int32_t *chars, ptrdiff_t n) {
    string_builder_append(sb, CHARSPAN{const_cast<int32_t *>(chars), 2}, n);
}

// The quick path does not look at the characters, so it leaves known_shift alone;
// finish_string_builder then treats the width as unproven.
void string_builder_append(string_builder *sb, CHARSPAN chars, ptrdiff_t n) {
    vesk_string *s = sb->s;
    if (chars.shift == s->size_shift && s->len + n <= sb->malloced) {
        // The usual case: same width and room enough.
        memcpy(end_of(sb), chars.ptr, size_t(n) << chars.shift);
        s->len += INT_TYPE(n);
        return;
    }
    make_room_for(sb, chars, n, n);
    append_converted(sb, chars, n);
}

// Needs a pattern of at least one character and an offset within it. Pattern "ab" with offset 1
// and count 7 writes "b", then one whole "ab", then doubles that run to give "bababab".
void string_builder_fill(string_builder *sb, ptrdiff_t count, CHARSPAN pattern,
                         ptrdiff_t pattern_length, ptrdiff_t offset) {
    if (count <= 0) return;
    if (shift_of(sb) == 0 && pattern.shift == 0 && pattern_length == 1) {
        memset(string_builder_allocate(sb, count, 0), *static_cast<uint8_t *>(pattern.ptr),
               size_t(count));
        return;
    }
    make_room_for(sb, pattern, pattern_length, count);
    int shift = shift_of(sb);

    auto at = [&](ptrdiff_t i) {
        return CHARSPAN{static_cast<char *>(pattern.ptr) + (i << pattern.shift), pattern.shift};
    };
    ptrdiff_t n = pattern_length - offset < count ? pattern_length - offset : count;
    append_converted(sb, at(offset), n);
    count -= n;
    if (!count) return;

    // Doubling starts from the first whole copy, not from the partial piece before it, so that the
    // copied runs stay in step with the pattern.
    ptrdiff_t start = sb->s->len;
    n = pattern_length < count ? pattern_length : count;
    append_converted(sb, at(0), n);
    count -= n;
    // Copy what was written since the whole copy began: the run doubles each time.
    while (count > 0) {
        ptrdiff_t run = sb->s->len - start;
        n = run < count ? run : count;
        char *base = sb->s->str;
        memcpy(base + (ptrdiff_t(sb->s->len) << shift), base + (start << shift), size_t(n) << shift);
        sb->s->len += INT_TYPE(n);
        count -= n;
    }
}

void string_builder_strcat(string_builder *sb, const char *text) {
    string_builder_binary_strcat0(sb, reinterpret_cast<const uint8_t *>(text),
                                  ptrdiff_t(strlen(text)));
}

void string_builder_shared_strcat(string_builder *sb, const vesk_string *s) {
    string_build_mkspace(sb, s->len, s->size_shift);
    // The width of s counts as needed without a scan, which relies on s being a finished string in
    // its narrowest width.
    raise_known_shift(sb, s->size_shift);
    append_converted(sb, CHARSPAN{const_cast<char *>(s->str), s->size_shift}, s->len);
}

void string_builder_utf16_strcat(string_builder *sb, const uint16_t *units) {
    for (; *units; units++) {
        INT_TYPE ch = *units;
        // The test of units[1] keeps the loop from stepping over the terminating zero; a surrogate
        // in last place is stored as it is.
        if ((ch & 0xf800) == 0xd800 && units[1]) {
            // A surrogate pair, in either order: bit 0x400 clear holds the high bits.
            INT_TYPE other = *++units;
            INT_TYPE high = (ch & 0x400) ? other : ch, low = (ch & 0x400) ? ch : other;
            // For 0xd83d followed by 0xde00 the high part gives 0x3d << 10 = 0xf400 and the low
            // part 0x200, so the character is 0x1f600.
            ch = 0x10000 + (((high & 0x3ff) << 10) | (low & 0x3ff));
        }
        string_builder_putchar(sb, ch);
    }
}

void string_builder_append_integer(string_builder *sb, INT64 value, unsigned base, int flags,
                                   size_t min_width, size_t precision) {
    if (base < 2 || base > 16)
        Vesk_fatal("string_builder_append_int(): Unsupported base %u.\n", base);
    const char *digits = (flags & APPEND_UPPER_CASE) ? "0123456789ABCDEF" : "0123456789abcdef";
    uint64_t magnitude = uint64_t(value);
    char sign = 0;
    if ((flags & APPEND_SIGNED) && value < 0) {
        sign = '-';
        // Negating the unsigned value also works for the smallest INT64, whose positive
        // counterpart a signed value could not hold.
        magnitude = -magnitude;
    } else if (flags & APPEND_POSITIVE) {
        sign = '+';
    }
    // Zero padding is done by raising the digit count, which leaves no room for spaces: 0x3a9 at
    // width 4 becomes "03a9".
    if ((flags & APPEND_ZERO_PAD) && precision < min_width) precision = min_width;

    // Starting at 1 makes zero come out as one digit.
    size_t count = 1;
    for (uint64_t rest = magnitude / base; rest; rest /= base) count++;
    if (count < precision) count = precision;

    // The width counts digits only; padding spaces go before the sign.
    size_t pad = count < min_width ? min_width - count : 0;
    if (pad && !(flags & APPEND_LEFT)) string_builder_putchars(sb, ' ', ptrdiff_t(pad));
    if (sign) string_builder_putchar(sb, sign);
    uint8_t *out = static_cast<uint8_t *>(string_builder_allocate(sb, ptrdiff_t(count), 0));
    // Digits are written from the last to the first, and once the magnitude is used up the
    // remaining places get '0'. A builder already wider than 8 bits needs the width-aware store,
    // since out then points at wide characters.
    if (shift_of(sb) == 0) {
        for (size_t i = count; i-- > 0; magnitude /= base) out[i] = uint8_t(digits[magnitude % base]);
    } else {
        for (size_t i = count; i-- > 0; magnitude /= base)
            set_index_charspan(string_charspan(sb->s), ptrdiff_t(sb->s->len - count + i),
                               digits[magnitude % base]);
    }
    if (pad && (flags & APPEND_LEFT)) string_builder_putchars(sb, ' ', ptrdiff_t(pad));
}

// The limit applies to the whole length of the builder, including what it held before the call.
// The surrounding quotes are left to the caller.
ptrdiff_t string_builder_quote_string(string_builder *sb, const vesk_string *s, ptrdiff_t start,
                                      ptrdiff_t limit, int flags) {
    for (ptrdiff_t i = start; i < s->len; i++) {
        ptrdiff_t before = sb->s->len;
        INT_TYPE ch = index_shared_string(s, i);
        if (ch < 0 || ch > 0xffff) {
            string_builder_strcat(sb, "\\U");
            string_builder_append_integer(sb, uint32_t(ch), 16, APPEND_ZERO_PAD, 8, 0);
        } else if (ch > 0xff) {
            string_builder_strcat(sb, "\\u");
            // Holds for 0x20 to 0x7e and 0xa0 to 0xff; both ranges of control characters have the
            // two bits clear.
            string_builder_append_integer(sb, ch, 16, APPEND_ZERO_PAD, 4, 0);
        } else if ((ch & 0x60) && ch != 0x7f) {
            if (ch == '"' || ch == '\\') string_builder_putchar(sb, '\\');
            string_builder_putchar(sb, ch);
        } else {
            string_builder_putchar(sb, '\\');
            if (ch >= 7 && ch <= 13) {
                string_builder_putchar(sb, "abtnvfr"[ch - 7]);
            } else if (ch == 27) {
                string_builder_putchar(sb, 'e');
            } else {
                INT_TYPE next = i + 1 < s->len ? index_shared_string(s, i + 1) : 0;
                bool octal_digit_follows = next >= '0' && next <= '7';
                if (octal_digit_follows && (flags & QUOTE_NO_STRING_CONCAT)) {
                    string_builder_putchar(sb, 'u');
                    string_builder_append_integer(sb, ch, 16, APPEND_ZERO_PAD, 4, 0);
                } else {
                    string_builder_append_integer(sb, ch, 8, 0, 0, 0);
                    if (octal_digit_follows) string_builder_strcat(sb, "\"\"");
                }
            }
        }
        // A character whose rendering passes the limit is taken back whole, so no escape is cut in
        // two and a later call can resume at i.
        if (sb->s->len > limit) {
            sb->s->len = INT_TYPE(before);
            return i;
        }
        if (ch == '\n' && (flags & QUOTE_BREAK_AT_LF)) return i + 1;
    }
    return s->len;
}

// The block keeps its capacity and width, so a builder that was widened stays wide for its next
// use.
void reset_string_builder(string_builder *sb) {
    sb->s->len = 0;
    sb->known_shift = 0;
}

void free_string_builder(string_builder *sb) {
    sb->s->len = INT_TYPE(sb->malloced);
    free_string(sb->s);
}

vesk_string *finish_string_builder(string_builder *sb) {
    vesk_string *s = sb->s;
    // Shrinking to the written length also puts the terminator behind the last character.
    // Afterwards the string may have moved, so sb->s must not be used.
    if (s->len != sb->malloced) s = resize_unlinked_string(s, s->len);
    return s->size_shift == sb->known_shift ? low_end_shared_string(s) : end_shared_string(s);
}
}
