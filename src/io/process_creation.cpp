/*
 * Starts a child process for a script object and later reports how it ended. Creation checks the
 * arguments, turns the stream options into descriptors, locks their slots under a process-wide
 * mutex and hands them to posix_spawnp, which leaves the child's id in the object's storage.
 * Waiting, polling and the object's exit callback all collect the child through waitpid and store
 * the result in that same storage. After that the reaped flag keeps them from calling waitpid
 * again, because the system may give the id to another process. Signals and priorities go through
 * the global script functions, called with this object or its id.
 */
#include "io/process_creation.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fatal.h"
#include "base/heap.h"
#include "classes/builtin_classes_internal.h"
#include "io/fd_pty_record.h"
#include "io/fd_slots_internal.h"
#include "io/signals.h"
#include "modules/_Stdio/stdio_module.h"
#include "platform/clocks.h"
#include "platform/errno_map.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "program/module_support.h"
#include "program/storage_access.h"
#include "runtime/apply.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "threads/threads.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/svalue.h"

namespace {
constexpr int CREATE_PROCESS_CLASS = 20;
constexpr int PROP_IPC = 1;
// The index is both the descriptor number in the child and the position in the arrays of
// process_create; the text is the option's key and appears in error messages.
const char *const stream_names[3] = {"stdin", "stdout", "stderr"};

process_storage *this_process() {
    return static_cast<process_storage *>(builtin_class_this_storage(CREATE_PROCESS_CLASS));
}

// With pid at -1, an object whose create was never called or failed counts as having no process.
void init_process(object *) {
    process_storage *p = this_process();
    p->pid = -1;
    p->reaped = 0;
}

// Splits a waitpid status into the two stored results. A child killed by signal 9 gives signal 9
// and outcome -9; one that exits with code 3 gives signal 0 and outcome 3.
void record_outcome(process_storage *p, int status) {
    p->reaped = 1;
    if (WIFSIGNALED(status)) {
        p->signal = WTERMSIG(status);
        p->outcome = -p->signal;
    } else {
        p->signal = 0;
        p->outcome = WEXITSTATUS(status);
    }
}

// Reaps a child that has ended, so that no zombie is left behind; one
// still running is left to the system once we end.
void exit_process(object *) {
    // WNOHANG keeps the destruction of an object from blocking on a child that is still running.
    process_storage *p = this_process();
    int status;
    if (p->pid > 0 && !p->reaped && waitpid(p->pid, &status, WNOHANG) == p->pid) record_outcome(p, status);
    pty_detach_process(&p->pty);
}

void no_arguments(const char *name, int args) {
    if (args) wrong_number_of_args_error(name, args, 0);
}

// The argument checks of create, before anything is made.
void check_create_arguments(int args, array **argv, mapping **options) {
    if (args < 1) wrong_number_of_args_error("create_process", args, 1);
    svalue *base = Vesk_sp() - args;
    if (base[0].type != T_ARRAY)
        bad_arg_error("create_process", base, args, 1, "array", base, "Bad argument %d to %s(). Expected %s.\n", 1,
                      "create_process", "array");
    *options = nullptr;
    // An integer 0 in second place counts as no options, just like a missing argument.
    if (args > 1 && !(base[1].type == T_INT && base[1].u.integer == 0)) {
        if (base[1].type != T_MAPPING)
            bad_arg_error("create_process", base, args, 2, "mapping", base + 1,
                          "Bad argument %d to %s(). Expected %s.\n", 2, "create_process", "mapping");
        *options = base[1].u.mapping;
        // The key array is a new reference, so it is freed before the error is raised: a raise
        // does not return here. The loop therefore collects its verdict in a flag instead of
        // raising from inside.
        array *keys = mapping_indices(*options);
        bool strings = true;
        for (int i = 0; i < keys->size; i++) strings = strings && keys->item[i].type == T_STRING;
        free_array(keys);
        if (!strings) Vesk_error("Bad index type in argument 2 to Process->create()\n");
    }
    *argv = base[0].u.array;
    // spawn takes the program name from the first element, so an empty array cannot be started.
    if ((*argv)->size < 1) Vesk_error("Too few elements in argument array.\n");
    for (int i = 0; i < (*argv)->size; i++) {
        if ((*argv)->item[i].type != T_STRING) Vesk_error("Bad argument 1 to Process().\n");
        // A nonzero size_shift means characters wider than a byte, which cannot be passed on as
        // the plain char pointers that spawn builds.
        if ((*argv)->item[i].u.string->size_shift) Vesk_error("Argument is not an 8-bit string.\n");
    }
}

svalue *option(mapping *options, const char *name) {
    return options ? simple_mapping_string_lookup(options, name) : nullptr;
}

// The descriptor for a standard stream option: an object's own, or the
// end of a proxy pipe left on the stack for a socket; -1 for no object.
int stream_descriptor(mapping *options, int stream) {
    svalue *value = option(options, stream_names[stream]);
    if (!value || value->type != T_OBJECT) return -1;
    int fd = fd_from_object(value->u.object);
    if (fd < 0) Vesk_error("File for %s is not open.\n", stream_names[stream]);
    // A descriptor with this property goes to the child directly; any other is replaced by a proxy
    // pipe, with the flag telling stdin from the two output streams.
    if (debug_fd_query_properties(fd, 0) & PROP_IPC) return fd;
    create_proxy_pipe(value->u.object, stream == 0);
    // The pipe end stays on the stack on purpose: that reference keeps it open until
    // process_create pops everything after the spawn.
    fd = fd_from_object(Vesk_sp()[-1].u.object);
    if (fd < 0) Vesk_error("File for %s is not open.\n", stream_names[stream]);
    return fd;
}

// "key=value" for the string pairs of the mapping, sorted by key, then a
// null: one heap block of pointers followed by the texts. Null without
// memory.
char **environment_block(mapping *env) {
    array *keys = mapping_indices(env);
    array *values = mapping_values(env);
    // One pointer per key plus the closing null, even if some pairs are skipped later. Each text
    // needs two bytes more than its key and value, for the "=" and the ending zero: "A" with "1"
    // takes 4 bytes, "PATH" with "/bin" takes 10.
    size_t bytes = sizeof(char *) * size_t(keys->size + 1);
    for (int i = 0; i < keys->size; i++)
        if (keys->item[i].type == T_STRING && values->item[i].type == T_STRING)
            bytes += size_t(keys->item[i].u.string->len + values->item[i].u.string->len) + 2;
    char **block = static_cast<char **>(dlmalloc(bytes));
    int n = 0;
    if (block) {
        char *text = reinterpret_cast<char *>(block + keys->size + 1);
        for (int i = 0; i < keys->size; i++) {
            vesk_string *k = keys->item[i].u.string, *v = values->item[i].u.string;
            // The same test as in the size loop above; if the two differed, the texts could run
            // past the block.
            if (keys->item[i].type != T_STRING || values->item[i].type != T_STRING) continue;
            block[n++] = text;
            memcpy(text, k->str, size_t(k->len));
            text += k->len;
            *text++ = '=';
            memcpy(text, v->str, size_t(v->len));
            text += v->len;
            *text++ = 0;
        }
        block[n] = nullptr;
        // Compares the names alone, up to the "=". Comparing whole texts would put "A1=x" before
        // "A=x", since "1" sorts below "="; here the common part "A" is equal and the shorter name
        // goes first.
        qsort(block, size_t(n), sizeof(char *), [](const void *a, const void *b) {
            const char *x = *static_cast<char *const *>(a), *y = *static_cast<char *const *>(b);
            size_t kx = strcspn(x, "="), ky = strcspn(y, "=");
            int c = memcmp(x, y, kx < ky ? kx : ky);
            return c ? c : (kx > ky) - (kx < ky);
        });
    }
    free_array(keys);
    free_array(values);
    return block;
}

// The name of the terminal of a pty console end given as "conpty", into
// name; false for anything else.
bool console_name(mapping *options, char *name, size_t size) {
    svalue *value = option(options, "conpty");
    int fd = value && value->type == T_OBJECT ? fd_from_object(value->u.object) : -1;
    fd_kind kind;
    int handle;
    // The slot stays locked while the handle is in use, and a nonzero return means there is no
    // lock to release. The name is copied out, so it remains usable after the release.
    if (fd < 0 || lock_fd_slot(fd, &kind, &handle, 0)) return false;
    bool named = kind == FD_PTY && ttyname_r(handle, name, size) == 0;
    release_fd_slot(fd);
    return named;
}

// Spawns the child: 0 with its id, or the error number of the failure.
// With a terminal name, the child is a session leader whose first opening
// of the terminal makes it the controlling terminal.
int spawn(process_storage *p, array *argv, const char *cwd, char **env, const int handles[3],
          const char *terminal) {
    char **args = static_cast<char **>(dlmalloc(sizeof(char *) * size_t(argv->size + 1)));
    if (!args) return ENOMEM;
    // The vector borrows the texts of the script strings, which the caller's argument array keeps
    // alive; just the vector itself is freed below.
    for (int i = 0; i < argv->size; i++) args[i] = argv->item[i].u.string->str;
    args[argv->size] = nullptr;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Through numbers above every chosen one, so that no move overwrites a
    // descriptor another stream still needs.
    int above = 3;
    // With handles 5, -1 and 7, above becomes 8: 5 is copied to 8 and 7 to 10, the terminal opens
    // as 11, and then 8, 11 and 10 move to 0, 1 and 2. Moving directly would fail for handles 1
    // and 0, where the first move would destroy the source of the second.
    for (int i = 0; i < 3; i++)
        if (handles[i] >= above) above = handles[i] + 1;
    for (int i = 0; i < 3; i++)
        if (handles[i] >= 0) posix_spawn_file_actions_adddup2(&actions, handles[i], above + i);
    if (terminal) posix_spawn_file_actions_addopen(&actions, above + 3, terminal, O_RDWR, 0);
    // A stream that was not given takes the terminal if there is one; otherwise no action is added
    // and the child keeps this process's own descriptor of that number.
    for (int i = 0; i < 3; i++)
        if (handles[i] >= 0 || terminal) posix_spawn_file_actions_adddup2(&actions, handles[i] >= 0 ? above + i : above + 3, i);
    // Nothing else reaches the child, not even what this process inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The change happens in the child before the program is executed, so a relative argv[0]
    // containing a slash is looked up from the new directory.
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive an exec, so without these two settings the
    // child would start with whatever this process had set.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | (terminal ? POSIX_SPAWN_SETSID : 0));

    pid_t pid;
    // The failure comes back as the return value, not through errno, and pid is meaningful on
    // success alone, which is why it is stored only then.
    int error = posix_spawnp(&pid, args[0], &actions, &attributes, args, env ? env : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    dlfree(args);
    if (!error) p->pid = pid;
    return error;
}

void process_create(int args) {
    // Taken before the stream options are resolved, because proxy pipes push further values; the
    // final pop counts from here and so removes them too.
    svalue *arguments = Vesk_sp() - args;
    array *argv;
    mapping *options;
    check_create_arguments(args, &argv, &options);
    // A "cwd" that is not a string, or an "env" that is not a mapping, is ignored without an
    // error.
    svalue *cwd_value = option(options, "cwd");
    const char *cwd = cwd_value && cwd_value->type == T_STRING ? cwd_value->u.string->str : nullptr;
    svalue *env_value = option(options, "env");
    int fds[3];
    // These lookups can raise, so they run before the mutex is taken and any slot is locked.
    for (int i = 0; i < 3; i++) fds[i] = stream_descriptor(options, i);
    char terminal[128];
    bool on_terminal = console_name(options, terminal, sizeof terminal);

    // Nothing below raises until every slot is released and every block
    // freed.
    int handles[3] = {-1, -1, -1};
    int closed_stream = -1;
    vesk_lock_imutex(&process_creation_mutex);
    // Stops at the first stream whose slot cannot be locked. Streams not given or not reached keep
    // handle -1, which the release loop below skips. The error itself waits until the mutex and
    // the slots are free.
    for (int i = 0; i < 3 && closed_stream < 0; i++) {
        fd_kind kind;
        if (fds[i] >= 0 && lock_fd_slot(fds[i], &kind, &handles[i], 0)) closed_stream = i;
    }
    char **env = nullptr;
    int error = 0;
    if (closed_stream < 0 && env_value && env_value->type == T_MAPPING &&
        !(env = environment_block(env_value->u.mapping)))
        error = ENOMEM;
    process_storage *p = this_process();
    if (closed_stream < 0 && !error) error = spawn(p, argv, cwd, env, handles, on_terminal ? terminal : nullptr);
    vesk_unlock_imutex(&process_creation_mutex);
    for (int i = 0; i < 3; i++)
        if (handles[i] >= 0) release_fd_slot(fds[i]);
    // The child has its own copy of the environment by now, and the block must go before either
    // error below leaves the function.
    dlfree(env);
    if (closed_stream >= 0) Vesk_error("File for %s is not open.\n", stream_names[closed_stream]);
    if (error) Vesk_error("Failed to start process (%d).\n", *set_errno_from_win32_error(error, 0));
    p->reaped = 0;
    if (on_terminal) pty_attach_process(fd_from_object(option(options, "conpty")->u.object), &p->pty);
    // The arguments and the proxy pipe ends, whose copies the child holds.
    pop_n_elems(int(Vesk_sp() - arguments));
}

process_storage *started_process(const char *) {
    process_storage *p = this_process();
    // A subclass may have changed __pid: never wait for or set the priority
    // of a group or of this process instead.
    if (p->pid <= 0) Vesk_error("This process object has no process associated with it.\n");
    return p;
}

void process_wait(int args) {
    no_arguments("wait", args);
    process_storage *p = started_process("wait");
    // A child can be collected once, so later calls return the stored outcome immediately.
    if (!p->reaped) {
        Vesk_interpreter *state = Vesk_interpreter_pointer;
        int status = 0;
        // Other script threads may run during the blocking wait. An interrupted wait is repeated,
        // and errno is read before the interpreter is taken back.
        vesk_threads_allow(state);
        pid_t got;
        do got = waitpid(p->pid, &status, 0);
        while (got < 0 && errno == EINTR);
        vesk_threads_disallow(state);
        if (got != p->pid) Vesk_error("Failed to get status of process.\n");
        record_outcome(p, status);
        current_time_invalid = 1;
    }
    push_int(p->outcome);
}

// Gives -1 when no process was started or its state cannot be read, 0 while it runs and 2 once it
// has ended. Finding it ended also reaps it, so a later wait returns the outcome without blocking.
void process_status(int args) {
    no_arguments("status", args);
    process_storage *p = this_process();
    int result = -1, status;
    if (p->reaped) {
        result = 2;
    } else if (p->pid > 0) {
        pid_t got = waitpid(p->pid, &status, WNOHANG);
        if (got == 0) result = 0;
        if (got == p->pid) {
            record_outcome(p, status);
            result = 2;
        }
    }
    push_int(result);
}

void process_last_signal(int args) {
    no_arguments("last_signal", args);
    process_storage *p = this_process();
    // Stays 0 until wait or status has collected the child, even if a signal has already ended it.
    push_int(p->reaped ? p->signal : 0);
}

void process_pid(int args) {
    no_arguments("pid", args);
    push_int(this_process()->pid);
}

// The global functions with this process: kill(this, signal) and
// set_priority(name, pid).
void process_kill(int args) {
    INT_TYPE number;
    get_all_args("kill", args, "%i", &number);
    // The number is already a plain integer, so the arguments can go first; f_kill then replaces
    // its own two values with the result, which becomes the return value.
    pop_n_elems(args);
    svalue self = {T_OBJECT, 0, {.object = Vesk_interpreter_pointer->frame_pointer->current_object}};
    push_svalue(&self);
    push_int(number);
    f_kill(2);
}

void process_set_priority(int args) {
    vesk_string *name;
    get_all_args("set_priority", args, "%S", &name);
    process_storage *p = started_process("set_priority");
    svalue text = {T_STRING, 0, {.string = name}};
    push_svalue(&text);
    push_int(p->pid);
    f_set_priority(2);
    // The name still belongs to the arguments during the call, so they are popped afterwards; the
    // result is lifted off the stack first and put back in their place.
    svalue result = *--Vesk_sp();
    pop_n_elems(args);
    *Vesk_sp()++ = result;
}

const builtin_function_row process_methods[] = {
#include "io/create_process_methods.inc"
};
} // namespace

extern "C" {

interleave_mutex process_creation_mutex;

void define_create_process_class(void) {
    set_init_callback(init_process);
    set_exit_callback(exit_process);
    // The script variable is the pid field itself, at the class's storage offset plus the field's
    // own, so a subclass can write to it. Code that uses pid must therefore check that it is above
    // 0.
    map_variable("__pid", "int", ID_PROTECTED,
                 builtin_class_storage_offset(CREATE_PROCESS_CLASS) + ptrdiff_t(offsetof(process_storage, pid)), T_INT);
    add_builtin_methods(process_methods, sizeof process_methods / sizeof process_methods[0]);
}

int create_process_pid(object *o, int *pid) {
    program *p = builtin_class_program(CREATE_PROCESS_CLASS);
    // The class program may not exist, and an object may have no program or lack this storage;
    // each of these gives -2, which f_kill reports as a bad argument, while -1 makes it fail with
    // no such process.
    process_storage *s = p && o->prog ? static_cast<process_storage *>(get_storage(o, p)) : nullptr;
    if (!s) return -2;
    if (s->pid <= 0 || s->reaped) return -1;
    *pid = s->pid;
    return 0;
}
}
