/*
 * Gives scripts access to file modes and times, host lookups, resource usage and other
 * operating-system services. Each native function reads its arguments from the value stack, pops
 * them and pushes a result if it has one. File calls go through retried_file_call and host lookups
 * through outside_interpreter, which release the interpreter lock so that other threads can run.
 * File failures end in report_file_op_error, which turns the thread's error number into a raised
 * message. The table near the end decides under which names and where the functions are
 * registered.
 */
#include "modules/system/system_functions.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <unistd.h>
#include <x86intrin.h>

#include "base/fatal.h"
#include "base/heap.h"
#include "io/fd_socket.h"
#include "modules/_Stdio/fd_class.h"
#include "platform/clocks.h"
#include "platform/errno_map.h"
#include "platform/runtime_layer.h"
#include "program/builtin_constants.h"
#include "program/module_support.h"
#include "program/program_registration.h"
#include "runtime/bignum.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "threads/threads.h"
#include "values/array.h"
#include "values/mapping.h"

namespace {

// Runs the call with the interpreter lock released, repeating it after an
// interruption once the evaluator callbacks have run; a failure raises
// under the name, unless forgiven says otherwise.
template <typename Call> void retried_file_call(const char *name, Call call, bool forgive_missing = false) {
    // Taken once before the lock is released, so that release and retake name the same state.
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    for (;;) {
        vesk_threads_allow_ext(state);
        int result = call();
        vesk_threads_disallow_ext(state);
        if (result >= 0) return;
        // The number is kept per thread, so threads that ran while the lock was released cannot
        // have changed it.
        int code = *fd_errno_location();
        if (code == VESK_EINTR) {
            // The callbacks run with the lock held again; then the whole call is made anew.
            run_evaluator_callbacks();
            continue;
        }
        if (forgive_missing && code == VESK_ENOENT) return;
        // Does not return, so the loop is left only by success, a forgiven missing file or a
        // raise.
        report_file_op_error(name);
    }
}

void f_umask(int args) {
    int previous;
    // An UNDEFINED first argument counts as no argument, which only asks for the mask.
    if (args > 0 && !(Vesk_sp()[-args].type == T_INT && Vesk_sp()[-args].subtype == UNDEFINED)) {
        INT_TYPE mask = 0;
        get_all_args("umask", args, "%i", &mask);
        previous = _umask(int(mask));
    } else {
        // The mask can be read only by replacing it. With a mask of 022, the first call returns
        // 022 and sets 0, and the second puts 022 back. Keep the two together, as the whole
        // process has mask 0 in between.
        previous = _umask(0);
        _umask(previous);
    }
    pop_n_elems(args);
    push_int(previous);
}

void f_chmod(int args) {
    char *path = nullptr;
    INT_TYPE mode = 0;
    get_all_args("chmod", args, "%s%i", &path, &mode);
    // The path is used while the lock is released, so its argument must stay on the stack until
    // the call is over.
    retried_file_call("chmod", [&] { return _chmod(path, int(mode)); });
    pop_n_elems(args);
}

void f_utime(int args) {
    char *path = nullptr;
    INT_TYPE access_time = 0, modification_time = 0, forgive = 0;
    // The arguments after the dot are optional; without the fourth, forgive stays 0 and a missing
    // file raises.
    get_all_args("utime", args, "%s%i%i.%d", &path, &access_time, &modification_time, &forgive);
    retried_file_call("utime", [&] { return _utime64(path, access_time, modification_time); }, forgive != 0);
    pop_n_elems(args);
}

void f_sync(int args) {
    pop_n_elems(args);
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow_ext(state);
    flush_all_drives();
    vesk_threads_disallow_ext(state);
}

void f_getpid(int args) {
    pop_n_elems(args);
    push_int(_getpid());
}

void f_gethostname(int args) {
    char name[1024];
    if (gethostname(name, sizeof name) < 0) name[0] = 0;
    // A name cut to fit the buffer may lack its terminating zero, so the last byte is set in every
    // case.
    name[sizeof name - 1] = 0;
    pop_n_elems(args);
    push_text(name);
}

// Pushes ({ name, ({ address }), ({ }) }) for an IPv4 address.
void push_host_record(const char *name, const in_addr &address) {
    char text[64];
    if (!debug_fd_inet_ntop(AF_INET, &address, text, sizeof text)) text[0] = 0;
    push_text(name);
    push_text(text);
    array *addresses = allocate_array(1);
    // Moves the address string off the stack into the array, reference included, which leaves the
    // name on top for the next pushes.
    addresses->item[0] = *--Vesk_sp();
    addresses->type_field = BIT_STRING;
    push_array(addresses);
    push_array(allocate_array(0));
    array *record = allocate_array(3);
    // The stack now holds the name, the address array and the empty array at -3, -2 and -1, so i =
    // 0 takes the name. The pointer is then lowered without freeing, as the record owns the
    // references.
    for (int i = 0; i < 3; i++) record->item[i] = Vesk_sp()[i - 3];
    record->type_field = BIT_STRING | BIT_ARRAY;
    Vesk_sp() -= 3;
    push_array(record);
}

// A lookup with the interpreter lock released, as other threads may run
// meanwhile; what it reads is a copy of the argument, in heap memory that
// nothing frees on a throw, so nothing may raise until it is freed.
template <typename Lookup> bool outside_interpreter(const char *text, Lookup lookup) {
    char *copy = static_cast<char *>(dlmalloc(strlen(text) + 1));
    // Raising is still allowed here: the copy does not exist and the lock is held.
    if (!copy) Vesk_error("Out of memory.\n");
    strcpy(copy, text);
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    bool found = lookup(copy);
    vesk_threads_disallow(state);
    dlfree(copy);
    // The lookup may have taken long, so the shared time of day is marked stale and its next
    // reader fetches it afresh.
    current_time_invalid = 1;
    return found;
}

// Room for 1024 characters and the terminating zero. A longer name is cut by snprintf in
// gethostbyname and makes getnameinfo fail in gethostbyaddr.
constexpr size_t HOST_NAME_ROOM = 1025;

void f_gethostbyname(int args) {
    char *host = nullptr;
    get_all_args("gethostbyname", args, "%s", &host);
    char name[HOST_NAME_ROOM];
    in_addr address = {};
    // Results go into locals of this frame, not into script values, because the lock is released.
    // The name is filled only when the lookup returns true, so it must not be read otherwise.
    bool found = outside_interpreter(host, [&](const char *copy) {
        addrinfo hints = {};
        // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_CANONNAME;
        addrinfo *list = nullptr;
        if (getaddrinfo(copy, nullptr, &hints, &list) != 0 || !list) return false;
        address = reinterpret_cast<sockaddr_in *>(list->ai_addr)->sin_addr;
        // The canonical name belongs to the list, so it is copied before freeaddrinfo; without
        // one, the name asked for is used.
        snprintf(name, sizeof name, "%s", list->ai_canonname ? list->ai_canonname : copy);
        freeaddrinfo(list);
        return true;
    });
    pop_n_elems(args);
    if (found) push_host_record(name, address);
    else push_int(0);
}

void f_gethostbyaddr(int args) {
    char *text = nullptr;
    get_all_args("gethostbyaddr", args, "%s", &text);
    in_addr address = {inet_addr(text)};
    if (address.s_addr == INADDR_NONE) Vesk_error("gethostbyaddr(): IP-address must be of the form a.b.c.d\n");
    char name[HOST_NAME_ROOM];
    bool found = outside_interpreter(text, [&](const char *) {
        sockaddr_in socket_address = {};
        socket_address.sin_family = AF_INET;
        socket_address.sin_addr = address;
        // NI_NAMEREQD makes an address without a name fail instead of coming back as digits, so
        // the script gets 0.
        return getnameinfo(reinterpret_cast<sockaddr *>(&socket_address), sizeof socket_address, name,
                           sizeof name, nullptr, 0, NI_NAMEREQD) == 0;
    });
    pop_n_elems(args);
    if (found) push_host_record(name, address);
    else push_int(0);
}

void f_getrusage(int args) {
    rusage_record usage;
    // Raised before the arguments are popped, since the error takes them from the stack.
    if (!vesk_get_rusage(usage))
        new_error("System.getrusage", "System usage information not available.\n", Vesk_sp() - args, args,
                  nullptr, 0);
    pop_n_elems(args);
    // The order must follow the fields of rusage_record, as keys[i] labels usage[i]: "minflt" is
    // entry 6 and "nvcsw" entry 14, where vesk_get_rusage stores those counters.
    static const char *const keys[] = {
        "utime",   "stime",    "maxrss", "ixrss",  "idrss",  "isrss",   "minflt",   "majflt",
        "nswap",   "inblock",  "oublock", "msgsnd", "msgrcv", "nsignals", "nvcsw",   "nivcsw",
        "sysc",    "ioch",     "rtime",  "ttime",  "tftime", "dftime",  "kftime",   "ltime",
        "slptime", "wtime",    "stoptime", "brksize", "stksize"};
    // Catches a missing or extra key, but not two keys in the wrong order.
    static_assert(sizeof keys / sizeof keys[0] == sizeof(rusage_record) / sizeof(INT_TYPE));
    // The mapping goes onto the stack before it is filled, so the stack already owns it should an
    // insertion raise.
    mapping *m = allocate_mapping(int(sizeof keys / sizeof keys[0]));
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; i++) {
        vesk_string *key = make_shared_string(keys[i]);
        svalue value = {T_INT, SUBTYPE_NUMBER, {.integer = usage[i]}};
        mapping_string_insert(m, key, &value);
        // Gives back the reference that make_shared_string returned for this turn.
        free_string(key);
    }
}

void f_rdtsc(int args) {
    pop_n_elems(args);
    push_int64(INT64(__rdtsc()));
}

struct system_function {
    const char *name;
    vesk_native_function *function;
    const char *type;
    // True registers the function as a global as well as a module constant.
    bool global;
    int opt_flags;
};

const system_function system_functions[] = {
    {"umask", f_umask, "function(int|void:int)", true, 0x04},
    {"chmod", f_chmod, "function(string,int:void)", true, 0x04},
    {"utime", f_utime, "function(string,int,int,void|int:void)", true, 0x04},
    {"sync", f_sync, "function(:void)", false, 0x04},
    {"getpid", f_getpid, "function(:int)", false, 0x20},
    {"gethostname", f_gethostname, "function(:string)", true, 0x20},
    {"gethostbyname", f_gethostbyname, "function(string:array(mixed))", true, 0x20},
    {"gethostbyaddr", f_gethostbyaddr, "function(string:array(mixed))", true, 0x20},
    {"getrusage", f_getrusage, "function(:mapping(string:int))", false, 0x24},
    {"rdtsc", f_rdtsc, "function(:int)", false, 0x24},
};

} // namespace

extern "C" {

void report_file_op_error(const char *name) {
    static const struct {
        int code;
        const char *reason;
    } reasons[] = {
        {VESK_EPERM, "Permission denied"},
        {VESK_ENOENT, "File not found"},
        {VESK_ESRCH, "No such process"},
        {VESK_EIO, "I/O error"},
        {VESK_EACCES, "Access denied"},
        {VESK_EFAULT, "Internal Vesk error: Bad Vesk string!"},
        {VESK_EEXIST, "Destination already exists"},
        {VESK_EXDEV, "Different filesystems"},
        {VESK_ENOTDIR, "A path component is not a directory"},
        {VESK_EINVAL, "Bad argument"},
        {VESK_ENOSPC, "Filesystem full"},
        {VESK_EROFS, "Read-only filesystem"},
        {VESK_EMLINK, "Too many hardlinks"},
        {VESK_ENAMETOOLONG, "Filename too long"},
    };
    // Must run before anything else on this thread sets the error number. A code without an entry,
    // such as VESK_EBADF, keeps "Unknown reason".
    int code = *fd_errno_location();
    const char *reason = "Unknown reason";
    for (const auto &r : reasons)
        if (r.code == code) reason = r.reason;
    Vesk_error("%s(): Failed: %s\n", name, reason);
}

void init_system_functions(void) {
    for (const system_function &f : system_functions) {
        // Functions such as getpid and rdtsc have global false, so scripts reach them only through
        // the module.
        if (f.global) add_efun(f.name, f.function, f.type, unsigned(f.opt_flags));
        add_function_constant(f.name, f.function, f.type, f.opt_flags);
    }
}
}
