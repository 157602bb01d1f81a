// Programs by id: the fixed ids of the system's own classes, the ranges
// reserved for modules outside the executable, and the lookup of a program
// by its id through a cache, the program list, the programs being built and
// finally the master, which loads the module that owns a reserved id.
#pragma once

#include <cstdint>

struct program;

// Slots of the program id cache (slot = id & (size - 1)).
constexpr int PROGRAM_ID_CACHE_SIZE = 512;
// Ids below this are the system's fixed ids.
constexpr int32_t FIRST_DYNAMIC_PROGRAM_ID = 65536;

// Fixed ids of the system's own classes.
enum fixed_program_id : int32_t {
    PROG_STDIO_FD_ID = 1,
    PROG_THREAD_ID_ID = 2,
    PROG_THREAD_MUTEX_KEY_ID = 3,
    PROG_THREAD_MUTEX_ID = 4,
    PROG_THREAD_CONDITION_ID = 5,
    PROG_THREAD_LOCAL_ID = 6,
    PROG_THREAD_DISABLE_THREADS_ID = 7,
    PROG_STATIC_MODULES_ID = 9,
    PROG_STDIO_STAT_ID = 10,
    PROG_BACKTRACE_FRAME_ID = 11,
    PROG_MULTI_STRING_REPLACE_ID = 13,
    PROG_BACKEND_ID = 14,
    PROG_MAPPING_ITERATOR_ID = 15,
    PROG_ARRAY_ITERATOR_ID = 16,
    PROG_MULTISET_ITERATOR_ID = 17,
    PROG_STRING_ITERATOR_ID = 18,
    PROG_FILE_LINE_ITERATOR_ID = 19,
    PROG_STRING_SPLIT_ITERATOR_ID = 20,
    PROG_GET_ITERATOR_ID = 21,
    PROG_STDIO_FD_REF_ID = 22,
    PROG_STDIO_FILE_LOCK_KEY_ID = 23,
    PROG_STDIO_PORT_ID = 24,
    PROG_STDIO_SENDFILE_ID = 25,
    PROG_STDIO_UDP_ID = 26,
    PROG_STDIO_SOCK_ID = 27,
    PROG_STDIO_IPPROTO_ID = 28,
    PROG_THREAD_MUTEX_COMPAT_7_4_ID = 29,
    PROG_CREATE_PROCESS_ID = 30,
    PROG_GMP_MPZ_ID = 32,
    PROG_GMP_BIGNUM_ID = 33,
    PROG_SINGLE_STRING_REPLACE_ID = 40,
    PROG_BOOTSTRING_ID = 41,
    PROG_TIME_ID = 42,
    PROG_TIMER_ID = 43,
    PROG_AUTOMAP_MARKER_ID = 44,
    PROG_LIST_ID = 45,
    PROG_STRING_BUFFER_ID = 47,
    PROG_STDIO_MODULE_ID = 65,
    PROG_STDIO_BUFFER_ID = 80,
};

extern "C" {
// The program with the id (not counted), or null. An id of a reserved range
// that is not found makes the master resolve the range's module once, after
// which the program list is searched again; without a loaded master it
// gives null (no master is loaded for this). Raises only for a destructed
// master.
program *program_for_id(int32_t id);
// The module that owns a reserved id, or null.
const char *reserved_program_id_module(int32_t id);
// Drops a program that is freed from the cache.
void forget_program_id(const program *p);
}
