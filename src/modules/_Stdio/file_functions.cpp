/*
 * Gives scripts access to file system calls, the current directory, program execution and the
 * error number. Each f_ function takes its arguments from the interpreter stack, checks them,
 * makes the call and leaves one result in their place, mostly through finish or fail_with. Calls
 * that may take long go through outside_interpreter, which lets other threads run meanwhile. The
 * arguments stay on the stack until the call is over, because the C pointers handed to the system
 * point into their strings. init_file_functions registers the functions from one table.
 */
#include "modules/_Stdio/file_functions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/heap.h"
#include "io/fd_control.h"
#include "io/fd_path_text.h"
#include "io/fd_paths.h"
#include "io/fd_stat.h"
#include "modules/_Stdio/error_texts.h"
#include "modules/_Stdio/stat_class.h"
#include "platform/errno_map.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "threads/threads.h"
#include "values/array.h"
#include "values/mapping.h"
#include "strings/stralloc.h"
#include "strings/string_builder.h"

extern "C" char **environ;

namespace {

// The string argument which (from 1) of args, else a bad argument.
vesk_string *string_arg(const char *fname, int args, int which, const char *expected = "string") {
    // The first argument lies at the stack pointer minus args: with 3 arguments, argument 2 is at
    // minus 2. The count is tested before the value is read, so a missing argument is reported
    // rather than read from the stack.
    svalue *v = Vesk_sp() - args + which - 1;
    if (which > args || v->type != T_STRING) bad_argument(fname, args, which, expected);
    return v->u.string;
}

// Strings carry their length and may contain a zero character, where a C path would end: a
// three-character name with a zero in the middle would reach the system as its first character
// alone. The path functions therefore refuse such names.
bool holds_nul(const vesk_string *s) {
    for (ptrdiff_t i = 0; i < s->len; i++)
        if (index_shared_string(s, i) == 0) return true;
    return false;
}

// Ends a function with a failure: the error number, the arguments popped
// and 0 as the result.
void fail_with(int code, int args) {
    *fd_errno_location() = code;
    pop_n_elems(args);
    push_int(0);
}

// The result must be computed before this is called, since popping may free the strings it came
// from.
void finish(int args, INT_TYPE result) {
    pop_n_elems(args);
    push_int(result);
}

// Runs the call with the interpreter lock released for long work.
template <typename Call> auto outside_interpreter(Call call) {
    // The interpreter pointer is kept in a local so that the same state is handed back afterwards.
    // While the lock is released the call must not touch the stack or reference counts; it may
    // read argument strings, which the stack keeps alive.
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow_ext(state);
    auto result = call();
    vesk_threads_disallow_ext(state);
    return result;
}

void f_file_stat(int args) {
    vesk_string *path = string_arg("file_stat", args, 1, "string(0..255)");
    // Wide strings are refused because the characters are passed on as plain bytes.
    if (path->size_shift) bad_argument("file_stat", args, 1, "string(0..255)");
    if (holds_nul(path)) return fail_with(VESK_ENOENT, args);
    stat_record st;
    int result = outside_interpreter([&] { return debug_fd_stat(path->str, size_t(path->len), &st); });
    pop_n_elems(args);
    if (result < 0) push_int(0);
    else push_stat_object(&st);
}

void f_file_truncate(int args) {
    if (args < 2) wrong_number_of_args_error("file_truncate", args, 2);
    vesk_string *path = string_arg("file_truncate", args, 1);
    svalue *length = Vesk_sp() - args + 1;
    if (length->type != T_INT) bad_argument("file_truncate", args, 2, "int");
    if (holds_nul(path)) return fail_with(VESK_ENOENT, args);
    int result = debug_fd_truncate(path->str, size_t(path->len), INT64(length->u.integer));
    finish(args, result == 0);
}

void f_access(int args) {
    char *path = nullptr, *mode = nullptr;
    if (args >= 2) get_all_args("access", args, "%s%s", &path, &mode);
    else get_all_args("access", args, "%s", &path);
    // Without a mode the test is for existence alone. The letters add up, so "rw" asks for R_OK
    // and W_OK together; 'x' asks for the same as 'r', and other letters are ignored.
    int wanted = F_OK;
    for (const char *m = mode; m && *m; m++) {
        if (*m == 'r' || *m == 'x') wanted |= R_OK;
        else if (*m == 'w') wanted |= W_OK;
    }
    int result = outside_interpreter([&] { return retry_on_eintr([&] { return access(path, wanted); }); });
    // The plain C call reports through errno, so its number is carried over to the one that
    // f_errno reads.
    if (result < 0) set_errno_from_win32_error(errno, 0);
    finish(args, result == 0);
}

void f_filesystem_stat(int args) {
    char *path = nullptr;
    get_all_args("filesystem_stat", args, "%s", &path);
    // The converted path is a heap block owned here and has to be freed on both outcomes. A null
    // result counts as a failure and skips the system call.
    char *name = system_path(path, strlen(path), false);
    // The error number stays as it was.
    int saved = *fd_errno_location();
    struct statvfs fs;
    int result = name ? statvfs(name, &fs) : -1;
    if (name) dlfree(name);
    *fd_errno_location() = saved;
    pop_n_elems(args);
    if (result < 0) {
        push_int(0);
        return;
    }
    // The mapping goes on the stack before it is filled, so the stack already owns it during the
    // insertions and it ends up as the result.
    mapping *m = allocate_mapping(4);
    *Vesk_sp()++ = {T_MAPPING, 0, {.mapping = m}};
    const struct {
        const char *key;
        INT_TYPE value;
    } entries[] = {
        {"blocksize", INT_TYPE(fs.f_frsize)},
        {"blocks", INT_TYPE(uint32_t(fs.f_blocks))},
        {"bfree", INT_TYPE(uint32_t(fs.f_bfree))},
        {"bavail", INT_TYPE(uint32_t(fs.f_bfree))},
    };
    for (const auto &e : entries) {
        vesk_string *key = make_shared_string(e.key);
        svalue value = {T_INT, 0, {.integer = e.value}};
        mapping_string_insert(m, key, &value);
        free_string(key);
    }
}

void f_errno(int args) { finish(args, *fd_errno_location()); }

void f_rm(int args) {
    destruct_objects_to_destruct();
    if (args < 1) wrong_number_of_args_error("rm", args, 1);
    vesk_string *path = string_arg("rm", args, 1);
    if (holds_nul(path)) return fail_with(VESK_ENOENT, args);
    int result = outside_interpreter([&] {
        // The file type decides between the two removal calls: mode 0x41ED masked with 0xF000
        // gives 0x4000, a directory, and goes to rmdir, while 0x81A4 gives 0x8000 and goes to
        // unlink. If the path can't be examined, nothing is removed and the error number of that
        // call stands.
        stat_record st;
        if (debug_fd_stat(path->str, size_t(path->len), &st) < 0) return -1;
        if ((st.mode & 0xF000) == 0x4000) return debug_fd_rmdir(path->str, size_t(path->len));
        return debug_fd_unlink(path->str, size_t(path->len));
    });
    finish(args, result == 0);
}

void f_mkdir(int args) {
    vesk_string *path = string_arg("mkdir", args, 1);
    INT_TYPE mode = 0777;
    if (args > 1) {
        svalue *m = Vesk_sp() - args + 1;
        if (m->type != T_INT) generic_error("mkdir", Vesk_sp() - args, args, "Bad argument 2 to mkdir.\n");
        mode = m->u.integer;
    }
    if (holds_nul(path)) return fail_with(VESK_EINVAL, args);
    size_t length = size_t(path->len);
    // One trailing separator is dropped by passing a shorter length: "tmp/" goes out with length
    // 3. The string itself is shared and must not be modified.
    if (length && (path->str[length - 1] == '/' || path->str[length - 1] == '\\')) length--;
    int result = outside_interpreter([&] { return debug_fd_mkdir(path->str, length, int(mode)); });
    finish(args, result == 0);
}

void f_mv(int args) {
    if (args < 2) wrong_number_of_args_error("mv", args, 2);
    vesk_string *from = string_arg("mv", args, 1);
    vesk_string *to = string_arg("mv", args, 2);
    bool from_nul = holds_nul(from);
    // The error number depends on which name holds the zero character: the source gives
    // VESK_ENOENT, also when both do, and the target alone gives VESK_EINVAL.
    if (from_nul || holds_nul(to)) return fail_with(from_nul ? VESK_ENOENT : VESK_EINVAL, args);
    int result = debug_fd_rename(from->str, size_t(from->len), to->str, size_t(to->len));
    finish(args, result == 0);
}

void f_get_dir(int args) {
    vesk_string *path = nullptr;
    get_all_args("get_dir", args, ".%S", &path);
    // With no argument the path stays null and the current directory is listed.
    const char *name = path ? path->str : ".";
    size_t length = path ? size_t(path->len) : 1;
    if (path && holds_nul(path)) return fail_with(VESK_ENOENT, args);
    fd_dir *dir = debug_fd_opendir(name, length);
    if (!dir) return fail_with(*fd_errno_location(), args);
    ptrdiff_t count = 0;
    // The names collect on the stack above the arguments, since their number is not known until
    // the directory has been read to its end.
    for (;;) {
        fd_dirent *entry = debug_fd_readdir(dir);
        if (!entry) break;
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
        push_string(make_shared_string(entry->d_name));
        count++;
    }
    // The reason the reading stopped is fetched before closing, which could overwrite it.
    // VESK_ENOENT stands for the normal end; any other number discards the names gathered so far
    // and fails the call.
    int end = *fd_errno_location();
    debug_fd_closedir(dir);
    if (end != VESK_ENOENT) {
        pop_n_elems(count);
        return fail_with(end, args);
    }
    array *a = allocate_array(count);
    // The references move from the stack into the array. With 3 names, item 0 comes from position
    // -3, which keeps the reading order. The stack pointer is then lowered without freeing, as the
    // array now owns the strings.
    for (ptrdiff_t i = 0; i < count; i++) a->item[i] = Vesk_sp()[i - count];
    a->type_field = count ? BIT_STRING : 0;
    Vesk_sp() -= count;
    svalue result = {T_ARRAY, 0, {.array = a}};
    pop_n_elems(args);
    *Vesk_sp()++ = result;
}

void f_cd(int args) {
    vesk_string *path = string_arg("cd", args, 1);
    if (holds_nul(path)) return fail_with(VESK_ENOENT, args);
    finish(args, debug_fd_chdir(path->str, size_t(path->len)) == 0);
}

void f_getcwd(int args) {
    char *dir = debug_fd_get_current_dir_name();
    if (!dir) generic_error("getcwd", Vesk_sp() - args, args, "Failed to fetch current path.\n");
    pop_n_elems(args);
    // The text is copied into a shared string before the buffer, which belongs to this function,
    // is freed.
    push_string(make_shared_string(dir));
    dlfree(dir);
}

bool strings_only(array *a) {
    for (ptrdiff_t i = 0; i < a->size; i++)
        if (a->item[i].type != T_STRING) return false;
    return true;
}

// Replaces the process by another program, so it comes back with a result, 0, just when that
// fails. Everything the new program's argument and environment vectors point to stays on the stack
// until then.
void f_exece(int args) {
    if (args < 2) wrong_number_of_args_error("exece", args, 2);
    svalue *argv = Vesk_sp() - args;
    mapping *env = nullptr;
    if (args > 2) {
        if (argv[2].type != T_MAPPING) bad_argument("exece", args, 3, "mapping(string:string)");
        env = argv[2].u.mapping;
    }
    array *names = env ? mapping_indices(env) : nullptr;
    array *values = env ? mapping_values(env) : nullptr;
    if (names) {
        // Both arrays are pushed so that they are released even when an argument error is raised.
        // From here on the stack holds two more values, which the counts given to bad_argument
        // have to include.
        push_array(names);
        push_array(values);
        if (!strings_only(names) || !strings_only(values)) bad_argument("exece", args + 2, 3, "mapping(string:string)");
    }
    int pushed = names ? 2 : 0;
    if (argv[1].type != T_ARRAY || !strings_only(argv[1].u.array)) bad_argument("exece", args + pushed, 2, "array(string)");
    if (argv[0].type != T_STRING) bad_argument("exece", args + pushed, 1, "string");
    array *list = argv[1].u.array;

    // Two slots beyond the list: the program's path goes first and a null ends the vector, so a
    // list of 2 strings needs 4 slots.
    char **vector = static_cast<char **>(dlmalloc(sizeof(char *) * size_t(list->size + 2)));
    if (!vector)
        resource_error("exece", argv, args, "memory", sizeof(char *) * size_t(list->size + 2),
                       "Out of memory - failed to allocate %d bytes.\n", int(sizeof(char *) * size_t(list->size + 2)));
    vector[0] = argv[0].u.string->str;
    for (ptrdiff_t i = 0; i < list->size; i++) vector[i + 1] = list->item[i].u.string->str;
    vector[list->size + 1] = nullptr;

    char **environment = environ;
    char **built = nullptr;
    ptrdiff_t entries = names ? names->size : 0;
    if (names) {
        built = static_cast<char **>(dlmalloc(sizeof(char *) * size_t(entries + 1)));
        if (!built) {
            dlfree(vector);
            resource_error("exece", argv, args, "memory", size_t(4 * entries + 1),
                           "Out of memory - failed to allocate %d bytes.\n", int(4 * entries + 1));
        }
        for (ptrdiff_t i = 0; i < entries; i++) {
            string_builder sb;
            init_string_builder(&sb, 0);
            string_builder_shared_strcat(&sb, names->item[i].u.string);
            string_builder_strcat(&sb, "=");
            string_builder_shared_strcat(&sb, values->item[i].u.string);
            // Each "name=value" string stays on the stack because built keeps a bare pointer into
            // it; popping it earlier would leave that pointer dangling.
            push_string(finish_string_builder(&sb));
            built[i] = Vesk_sp()[-1].u.string->str;
        }
        built[entries] = nullptr;
        environment = built;
    }
    // init_file_functions marked these three to close on exec. The mark is taken off here so that
    // the new program inherits standard input, output and error.
    set_close_on_exec(0, 0);
    set_close_on_exec(1, 0);
    set_close_on_exec(2, 0);
    close_fds_to_close();
    execve(vector[0], vector, environment);
    // Reached when execve has failed, since a successful call does not return.
    set_errno_from_win32_error(errno, 0);
    dlfree(vector);
    if (built) dlfree(built);
    // Removes the environment strings, the two arrays and the arguments together: 3 arguments and
    // a mapping of 2 entries make 2 + 2 + 3 = 7 values.
    pop_n_elems(entries + pushed + args);
    push_int(0);
}

void f_strerror(int args) {
    svalue *code = Vesk_sp() - args;
    if (args < 1 || code->type != T_INT) bad_argument("strerror", args, 1, "int");
    // The number is copied out because its stack slot is given up before the text is pushed.
    INT_TYPE n = code->u.integer;
    pop_n_elems(args);
    push_string(error_number_text(n));
}

struct file_function {
    const char *name;
    vesk_native_function *function;
    const char *type;
    int opt_flags;
};

const file_function file_functions[] = {
    {"file_stat", f_file_stat, "function(string,int|void:object)", 0x24},
    {"file_truncate", f_file_truncate, "function(string,int:int)", 0x24},
    {"access", f_access, "function(string,void|string:int)", 0x20},
    {"filesystem_stat", f_filesystem_stat, "function(string:mapping(string:string|int))", 0x24},
    {"errno", f_errno, "function(:int)", 0x20},
    {"rm", f_rm, "function(string:int)", 0x04},
    {"mkdir", f_mkdir, "function(string,void|int:int)", 0x04},
    {"mv", f_mv, "function(string,string:int)", 0x04},
    {"get_dir", f_get_dir, "function(void|string:array(string))", 0x24},
    {"cd", f_cd, "function(string:int)", 0x04},
    {"getcwd", f_getcwd, "function(:string)", 0x24},
    {"exece", f_exece, "function(string,array,void|mapping(string:string):int)", 0x04},
    {"strerror", f_strerror, "function(int:string)", 0},
};

} // namespace

extern "C" {

vesk_string *error_number_text(int code) {
    const char *text = vesk_error_text(code);
    if (text) return make_shared_string(text);
    char buf[32];
    snprintf(buf, sizeof buf, "Error %d", code);
    return make_shared_string(buf);
}

void init_file_functions(void) {
    // Keeps the standard descriptors from leaking into programs started elsewhere; f_exece lifts
    // this for its own case.
    for (int fd = 0; fd < 3; fd++) set_close_on_exec(fd, 1);
    for (const file_function &f : file_functions) add_function_constant(f.name, f.function, f.type, f.opt_flags);
}

}
