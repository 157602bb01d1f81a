/*
 * Scans a byte string to see whether it already reads as UTF-8 and, if not, encodes it from
 * Latin-1, so names going to system calls and names coming back share one conversion. The scan
 * covers the whole input first, because its answer fixes both the buffer size and the way it is
 * filled. system_path checks for NUL bytes before that conversion and trims slashes after it, in
 * place in the new string.
 */
#include "io/fd_path_text.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/errno_map.h"
#include "base/heap.h"

namespace {
bool reads_as_utf8(const uint8_t *text, size_t length) {
    size_t i = 0;
    while (i < length) {
        uint8_t start = text[i];
        if (start < 0x80) {
            i++;
            continue;
        }
        if (start < 0xC0) return false;
        int ones = std::countl_one(start);
        size_t following = size_t(ones - 1);
        if (length - i - 1 < following) return false;
        // The mask drops the leading ones and the zero after them. For E2 82 AC, ones is 3 and the
        // mask 0x0F, leaving 2, and the two following bytes make it 0x20AC. A start of 0xFF leaves
        // 0 and takes seven bytes, whose 42 bits still fit.
        uint64_t value = start & (0xFFu >> (ones + 1));
        for (size_t k = 1; k <= following; k++) {
            uint8_t byte = text[i + k];
            if ((byte & 0xC0) != 0x80) return false;
            value = value << 6 | (byte & 0x3F);
        }
        if (value >= 0x110000) return false;
        i += 1 + following;
    }
    return true;
}

// Encodes Latin-1 bytes in UTF-8 into out, which has room for twice the
// length; returns the bytes written.
size_t latin1_to_utf8(const uint8_t *text, size_t length, char *out) {
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        uint8_t byte = text[i];
        if (byte < 0x80) {
            out[n++] = char(byte);
        } else {
            // 0xE9 becomes C3 A9: its top two bits go into the first byte, its low six into the
            // second.
            out[n++] = char(0xC0 | byte >> 6);
            out[n++] = char(0x80 | (byte & 0x3F));
        }
    }
    return n;
}
} // namespace

extern "C" {

char *vesk_dwim_utf8(const char *text, size_t length, size_t *result_length) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(text);
    bool utf8 = reads_as_utf8(bytes, length);
    char *result = static_cast<char *>(dlmalloc((utf8 ? length : 2 * length) + 1));
    if (!result) {
        fd_fail(VESK_ENOMEM);
        return nullptr;
    }
    size_t n = length;
    if (utf8)
        memcpy(result, text, length);
    else
        n = latin1_to_utf8(bytes, length, result);
    result[n] = 0;
    if (result_length) *result_length = n;
    return result;
}
}

char *system_path(const char *name, size_t length, bool strip_slashes) {
    // The kernel would stop at the NUL and act on a shorter name than the one given.
    if (memchr(name, 0, length)) {
        fd_fail(VESK_ENOENT);
        return nullptr;
    }
    size_t n;
    char *path = vesk_dwim_utf8(name, length, &n);
    if (path && strip_slashes) {
        while (n > 1 && path[n - 1] == '/') n--;
        path[n] = 0;
    }
    return path;
}
