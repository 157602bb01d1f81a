#include "platform/port.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
// The generator's ring, and the position of the last word drawn.
constexpr unsigned ring_size = 250;
constexpr unsigned ring_lag = 103; // ring_size - 147
uint32_t ring[ring_size];
unsigned ring_pos;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
} // namespace

void port::tidy_float_text(char *text) {
    char *p = text;
    while (*p == '-' || is_digit(*p)) p++;
    if (!*p) {
        memcpy(p, ".0", 3);
        return;
    }
    if (*p == '.' || *p == 'e') return;
    *p++ = '.';
    char *rest = p;
    while (*rest && !is_digit(*rest)) rest++;
    memmove(p, rest, strlen(rest) + 1);
}

extern "C" {

void format_vesk_float(char *buf, FLOAT_TYPE x) {
    if (std::isnan(x)) {
        strcpy(buf, "nan");
    } else if (x == 0 || x != 2 * x) {
        snprintf(buf, VESK_FLOAT_TEXT_SIZE - 2, "%.*g", 6, double(x));
        port::tidy_float_text(buf);
    } else {
        strcpy(buf, x > 0 ? "inf" : "-inf");
    }
}

void GETTIMEOFDAY(vesk_timeval *out) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t us = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    out->tv_sec = us / 1000000;
    out->tv_usec = int32_t(us % 1000000);
}

void my_srand(INT_TYPE seed) {
    uint32_t s = uint32_t(seed);
    uint32_t a = (s - 1) ^ 0xA5B96384u;
    uint32_t b = (s + 1) ^ 0x56F04021u;
    for (uint32_t &word : ring) {
        a = b + ((a * 13 + 1) ^ (a >> 9));
        word = a;
        b = (b * a + 13) ^ (b >> 13);
    }
    // One word per bit position gets that bit as its leading one, so that the
    // ring holds 32 linearly independent words.
    for (unsigned k = 0; k < 32; k++) {
        uint32_t &word = ring[3 + 7 * k];
        word = (word & (0xFFFFFFFFu >> k)) | (0x80000000u >> k);
    }
    ring_pos = 0;
}

uint32_t my_rand(void) {
    ring_pos = ring_pos + 1 == ring_size ? 0 : ring_pos + 1;
    ring[ring_pos] += ring[(ring_pos + ring_lag) % ring_size];
    return ring[ring_pos];
}

void sysleep(double seconds) {
    int64_t ms = port::sleep_milliseconds(seconds);
    timespec left = {time_t(ms / 1000), long(ms % 1000) * 1000000};
    // A signal cuts the sleep short; sleep the rest.
    while (nanosleep(&left, &left) && errno == EINTR) {
    }
}

int STRCASECMP(const char *a, const char *b) {
    signed char ca, cb;
    do {
        ca = static_cast<signed char>(tolower(static_cast<unsigned char>(*a++)));
        cb = static_cast<signed char>(tolower(static_cast<unsigned char>(*b++)));
    } while (ca == cb && ca);
    return ca - cb;
}

int write_to_stderr(const char *data, size_t length) {
    fwrite(data, 1, length, stderr);
    fflush(stderr);
    return 1;
}
}
