/*
 * These functions let scripts call Windows-style services that the platform layer provides on
 * Linux. Each one reads its arguments from the interpreter stack, does its work while they are
 * still there, then pops them and pushes a single result. File functions first turn the script's
 * name into a heap path, which they free before returning. The tables near the end pair script
 * names with functions and type strings, and init_nt_functions walks them while calling the
 * initialisers of the registry, account, network and security parts in between.
 */
#include "modules/system/nt_functions.h"

#include <cstring>
#include <iterator>
#include <sys/utsname.h>

#include "base/fatal.h"
#include "base/heap.h"
#include "io/fd_path_text.h"
#include "io/fd_paths.h"
#include "modules/system/account_functions.h"
#include "modules/system/net_functions.h"
#include "modules/system/registry_functions.h"
#include "modules/system/security_context.h"
#include "modules/system/windows_errors.h"
#include "platform/errno_map.h"
#include "platform/file_layer.h"
#include "platform/names_layer.h"
#include "program/builtin_constants.h"
#include "program/module_support.h"
#include "program/program_registration.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "values/mapping.h"

namespace {

// The path of a script's name for the platform, in a heap string; null
// (with the error number set) for a name the platform cannot take.
char *platform_path(const char *name) { return system_path(name, strlen(name), false); }

void f_get_file_attributes(int args) {
    char *name = nullptr;
    get_all_args("GetFileAttributes", args, "%s", &name);
    char *path = platform_path(name);
    // A name that could not be converted gives -1 like a failed lookup, and the error number set
    // by the conversion is left for the script to read.
    int result = path ? GetFileAttributesA(path) : -1;
    if (path) dlfree(path);
    // The error number is set on success too: to 0.
    if (result >= 0) *fd_errno_location() = 0;
    pop_n_elems(args);
    push_int(result);
}

void f_set_file_attributes(int args) {
    char *name = nullptr;
    INT_TYPE attributes = 0;
    get_all_args("SetFileAttributes", args, "%s%i", &name, &attributes);
    char *path = platform_path(name);
    // Zero stands for failure both when the conversion fails and when the call itself does.
    int result = path ? SetFileAttributesA(path, int(attributes)) : 0;
    if (path) dlfree(path);
    pop_n_elems(args);
    push_int(result);
}

void f_cp(int args) {
    char *from = nullptr, *to = nullptr;
    get_all_args("cp", args, "%s%s", &from, &to);
    char *source = platform_path(from);
    // The second name is converted only if the first succeeded, so the error number still belongs
    // to the first failure.
    char *target = source ? platform_path(to) : nullptr;
    int result = target ? CopyFileA(source, target, 0) : 0;
    if (source) dlfree(source);
    if (target) dlfree(target);
    pop_n_elems(args);
    push_int(result);
}

// Consoles are terminals here: a process cannot give up, make or borrow one.
void f_console_refused(int args) {
    // Popping by the count passed in lets one function serve entries with and without arguments.
    pop_n_elems(args);
    push_int(0);
}

void f_attach_console(int args) {
    INT_TYPE pid = 0;
    // This call only checks the argument, since the value is not used. The argument stays on the
    // stack for f_console_refused to pop.
    get_all_args("AttachConsole", args, "%d", &pid);
    f_console_refused(args);
}

void f_uname(int args) {
    pop_n_elems(args);
    struct utsname u;
    // The C library's errno is mapped to a Windows error number first, so the message shows the
    // mapped number.
    if (uname(&u) < 0) Vesk_error("uname failed with errno %d\n", *set_errno_from_win32_error(errno, 0));
    const struct {
        const char *key;
        const char *value;
    } entries[] = {
        {"architecture", u.machine}, {"machine", u.machine}, {"sysname", u.sysname},
        {"release", u.release},      {"version", u.version}, {"nodename", u.nodename},
    };
    // The mapping goes onto the stack while still empty, so the stack already owns it if making a
    // string below raises an error. The size 6 matches the entries above.
    mapping *m = allocate_mapping(6);
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
    for (const auto &e : entries) {
        vesk_string *key = make_shared_string(e.key);
        svalue value = {T_STRING, 0, {.string = make_shared_string(e.value)}};
        // The local references to key and value are dropped once the pair is in the mapping.
        mapping_string_insert(m, key, &value);
        free_string(key);
        free_string(value.u.string);
    }
}

void f_normalize_path(int args) {
    char *name = nullptr;
    get_all_args("normalize_path", args, "%s", &name);
    char *normal = debug_fd_normalize_path(name, strlen(name));
    // The error is raised with the arguments still on the stack; on success the heap result is
    // copied into a script string and then freed.
    if (!normal) throw_windows_error(*fd_errno_location(), "normalize_path");
    pop_n_elems(args);
    push_text(normal);
    dlfree(normal);
}

void f_get_computer_name(int args) {
    check_all_args("system.GetComputerName", args, 0u);
    // Room for 15 characters and a terminator.
    char name[16];
    uint32_t size = sizeof name;
    // On success the size leaves out the terminator, so it is the string's length: "box" gives 3.
    if (GetComputerNameA(name, &size)) push_string(make_shared_binary_string(name, ptrdiff_t(size)));
    else push_int(0);
}

void f_get_user_name(int args) {
    check_all_args("system.GetUserName", args, 0u);
    char name[257];
    uint32_t size = sizeof name;
    // Unlike the computer name, this size counts the terminator, hence the subtraction: "amy"
    // gives 4 and a string of 3 characters is pushed.
    if (GetUserNameA(name, &size)) push_string(make_shared_binary_string(name, ptrdiff_t(size) - 1));
    else push_int(0);
}

// One row of a registration table: the script's name for the function, its code, its type string
// and the flags passed on unchanged.
struct nt_function {
    const char *name;
    vesk_native_function *function;
    const char *type;
    int opt_flags;
};

// Registers the rows from first up to but not including end, in table order.
void add_functions(const nt_function *first, const nt_function *end) {
    for (const nt_function *f = first; f < end; f++) add_function_constant(f->name, f->function, f->type, f->opt_flags);
}

const nt_function attribute_functions[] = {
    {"GetFileAttributes", f_get_file_attributes, "function(string:int)", 0x24},
    {"SetFileAttributes", f_set_file_attributes, "function(string,int:int)", 0x24},
};

const nt_function copy_functions[] = {
    {"cp", f_cp, "function(string,string:int)", 0x24},
};

const nt_function console_functions[] = {
    {"FreeConsole", f_console_refused, "function(:int)", 0x24},
    {"AllocConsole", f_console_refused, "function(:int)", 0x24},
    {"AttachConsole", f_attach_console, "function(int:int)", 0x24},
};

const nt_function path_functions[] = {
    {"normalize_path", f_normalize_path, "function(string:string)", 0x24},
};

const nt_function name_functions[] = {
    {"GetComputerName", f_get_computer_name, "function(:string)", 0x24},
    {"GetUserName", f_get_user_name, "function(:string)", 0x24},
};

// Shared by both registrations of uname, so that their types cannot drift apart.
constexpr const char UNAME_TYPE[] = "function(:mapping(mixed:mixed))";

} // namespace

extern "C" void init_nt_functions(void) {
    add_functions(std::begin(attribute_functions), std::end(attribute_functions));
    // Each value is a separate bit, so a file's attributes are a sum of them: 33 is read-only (1)
    // plus archive (32).
    static const struct {
        const char *name;
        int value;
    } attributes[] = {
        {"FILE_ATTRIBUTE_ARCHIVE", 32},      {"FILE_ATTRIBUTE_HIDDEN", 2},
        {"FILE_ATTRIBUTE_NORMAL", 128},      {"FILE_ATTRIBUTE_OFFLINE", 4096},
        {"FILE_ATTRIBUTE_READONLY", 1},      {"FILE_ATTRIBUTE_SYSTEM", 4},
        {"FILE_ATTRIBUTE_TEMPORARY", 256},   {"FILE_ATTRIBUTE_COMPRESSED", 2048},
        {"FILE_ATTRIBUTE_DIRECTORY", 16},    {"FILE_ATTRIBUTE_ENCRYPTED", 16384},
        {"FILE_ATTRIBUTE_REPARSE_POINT", 1024}, {"FILE_ATTRIBUTE_SPARSE_FILE", 512},
    };
    for (const auto &a : attributes) add_integer_constant(a.name, a.value, 0);
    add_functions(std::begin(copy_functions), std::end(copy_functions));
    init_registry_functions();
    add_functions(std::begin(console_functions), std::end(console_functions));
    // Registered twice with the same code: here as a global function, and on the next line as a
    // constant of the module.
    add_efun("uname", f_uname, UNAME_TYPE, 0x10);
    add_function_constant("uname", f_uname, UNAME_TYPE, 0x10);
    add_functions(std::begin(path_functions), std::end(path_functions));
    init_account_functions();
    init_net_functions();
    init_security_context_class();
    add_functions(std::begin(name_functions), std::end(name_functions));
}
