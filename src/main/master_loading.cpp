/*
 * Finds, builds and keeps the one master object and its program. get_master drives the load: it
 * tries the compiled form, falls back to preprocessing and compiling the source, then clones the
 * program and runs its initialisers. Calls into script functions pass arguments and results on the
 * interpreter's stack, and a program taken from it brings its reference along. The state is shared
 * through master_program, master_object and two flags, so the order in which these are set decides
 * what a nested request for the master sees.
 */
#include "main/master_loading.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "codec/encode_value.h"
#include "runtime/apply.h"
#include "program/builtin_constants.h"
#include "runtime/error.h"
#include "runtime/error_classes.h"
#include "runtime/errors.h"
#include "runtime/evaluator_callbacks.h"
#include "io/fd_ops.h"
#include "io/fd_paths.h"
#include "io/fd_stat.h"
#include "base/heap.h"
#include "base/vesk_memory.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "values/mapping.h"
#include "main/master_path.h"
#include "program/object.h"
#include "program/program.h"
#include "strings/stralloc.h"

namespace {
program *master_program;
object *master_object;
// Set while a load runs, so a request made from inside it gets null instead of starting another. A
// load that throws or yields no program leaves it set, and later requests then give null as long
// as no live master is in place.
bool loading;
bool master_exited; // no master is loaded after exit_master

// The registered function of that name; raises while there is none.
svalue *required_function(const char *name) {
    svalue *f = simple_mapping_string_lookup(get_builtin_constants(), name);
    if (!f) generic_error(nullptr, nullptr, 0, "Cannot load the master program: %s() is not available.\n", name);
    return f;
}

void run_evaluator_callbacks_if_any() {
    if (evaluator_callbacks.callbacks) low_call_callback(&evaluator_callbacks, nullptr);
}

// What a throw out of low_read_file leaves behind.
struct read_state {
    int fd;
    vesk_string *text; // unfinished, or null
};

// The text has been begun but not finished by end_shared_string, so it needs the release for
// unlinked strings rather than free_string.
void abandon_read(void *arg) {
    read_state *r = static_cast<read_state *>(arg);
    if (r->text) do_free_unlinked_vesk_string(r->text);
    debug_fd_close(r->fd);
}

void free_heap_text(void *text) { dlfree(text); }

// The file's status into *st; false when it cannot be had.
bool file_status(const char *path, stat_record *st) { return !debug_fd_stat(path, strlen(path), st); }

// The compiled form's name, master_file with ".o" appended (debug_xalloc).
char *compiled_name() {
    size_t length = strlen(master_file);
    // The three extra bytes are '.', 'o' and the final NUL: "master.vesk" has 11 characters, so 14
    // bytes hold "master.vesk.o".
    char *name = static_cast<char *>(debug_xalloc(length + 3));
    memcpy(name, master_file, length);
    memcpy(name + length, ".o", 3);
    return name;
}

// Decodes the compiled form: the program, or null when it is unreadable,
// older than the source, or does not decode to a program.
program *decode_compiled_master() {
    char *name = compiled_name();
    onerror_entry free_name;
    // Reading can run evaluator callbacks, which may throw, so the name is guarded. The same guard
    // frees it on the normal path below.
    set_onerror(&free_name, free_heap_text, name);
    vesk_string *compiled = nullptr;
    // Only a regular file is read: a folder or a pipe in its place is no
    // compiled form.
    stat_record compiled_status, source_status;
    if (file_status(name, &compiled_status) && (compiled_status.mode & S_IFMT) == S_IFREG) {
        // A source without a status counts as time 0, so a compiled form can serve alone. Equal
        // times also accept the compiled form.
        INT64 source_time = file_status(master_file, &source_status) ? source_status.mtime : 0;
        if (compiled_status.mtime >= source_time) compiled = low_read_file(name);
    }
    call_and_unset_onerror(&free_name);
    if (!compiled) return nullptr;

    svalue *decoder = required_function("decode_value");
    push_string(compiled);
    push_int(0);
    recovery_context r;
    // A throw while decoding is dropped along with the two arguments, and null sends get_master on
    // to the source.
    if (SETJMP_SP(r, 2)) {
        UNSETJMP(r);
        free_svalue(&throw_value);
        throw_value.type = T_FREE;
        return nullptr;
    }
    apply_svalue(decoder, 2);
    UNSETJMP(r);
    if (Vesk_sp()[-1].type != T_PROGRAM) {
        pop_stack();
        return nullptr;
    }
    // Lowering the stack pointer without freeing the value hands the stack's reference to the
    // caller.
    return (--Vesk_sp())->u.program;
}

// Preprocesses and compiles the source, leaving the result on the stack.
void compile_master_source() {
    vesk_string *source = low_read_file(master_file);
    if (!source) {
        object *error = master_load_error_program ? fast_clone_object(master_load_error_program) : nullptr;
        if (!error) Vesk_error("Couldn't load master program from %s.\n", master_file);
        throw_error_object(error, nullptr, nullptr, 0, "Couldn't load master program from %s.\n", master_file);
    }
    // Pushed before the lookups, which can raise, so that unwinding the stack releases the source.
    // It is also the first argument of cpp, with the file name as the second; the result of cpp is
    // then the single argument of compile.
    push_string(source);
    svalue *cpp = required_function("cpp");
    svalue *compile = required_function("compile");
    push_text(master_file);
    apply_svalue(cpp, 2);
    apply_svalue(compile, 1);
}

// Sets the master's is_vesk_master variable, when its program has one, to 1.
void mark_as_master(object *o) {
    vesk_string *name = make_shared_string("is_vesk_master");
    int ref = find_reference_by_name(o->prog, name);
    free_string(name);
    if (ref < 0) return;
    identifier *id = ID_FROM_INT(o->prog, ref);
    // Only a variable with storage of its own can be written directly; a function or constant of
    // that name, or a variable with a getter or setter, is left alone.
    if ((id->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_VARIABLE ||
        id->run_time_type == VESK_T_NO_STORAGE || id->run_time_type == VESK_T_GET_SET)
        return;
    char *at = o->storage + INHERIT_FROM_INT(o->prog, ref)->storage_offset + id->func.offset;
    svalue one = {T_INT, 0, {.integer = 1}};
    // A mixed variable holds a full svalue, whose old content is released first. Other types hold
    // only the payload, which is stored according to the run-time type.
    if (id->run_time_type == VESK_T_MIXED) {
        svalue *slot = reinterpret_cast<svalue *>(at);
        free_svalue(slot);
        *slot = one;
    } else
        assign_to_short_svalue(reinterpret_cast<short_svalue *>(at), id->run_time_type, &one);
}

// Runs when an initialiser throws. The global is cleared before the release, so code run by the
// release cannot find the half-initialised object through it.
void release_new_master(void *) {
    object *o = master_object;
    master_object = nullptr;
    do_free_object(o);
}
// Writes the whole string to the file, made or emptied: whether it was.
bool write_file(const char *path, const vesk_string *data) {
    int fd = debug_fd_open(path, strlen(path), FD_OPEN_WRITE | FD_OPEN_CREATE | FD_OPEN_TRUNCATE, 0666);
    if (fd < 0) return false;
    ptrdiff_t done = 0;
    while (done < data->len) {
        // A write may take only part of the data: if 4096 of 10000 bytes are written, the next
        // call starts at 4096 with 5904 left.
        ptrdiff_t n = debug_fd_write(fd, data->str + done, size_t(data->len - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    // The close comes first in the condition so that it also happens after a short write; an error
    // it reports counts as a failed write.
    return debug_fd_close(fd) == 0 && done == data->len;
}
} // namespace

extern "C" {

int dump_compiled_master(void) {
    compile_master_source();
    // The program stays on the stack below its encoded string, so both live until the file is
    // written and are popped together.
    push_string(encode_optimised_program(Vesk_sp()[-1].u.program));
    char *name = compiled_name();
    bool written = write_file(name, Vesk_sp()[-1].u.string);
    debug_xfree(name);
    pop_n_elems(2);
    if (written) return 0;
    fprintf(stderr, "%s.o: cannot write the compiled master.\n", master_file);
    return 1;
}

// A destructed master has a null prog. It is released and replaced by a new clone of the kept
// master_program, without reading or compiling again.
object *get_master(void) {
    if (master_object && master_object->prog) return master_object;
    if (loading || master_exited) return nullptr;
    if (master_object) {
        do_free_object(master_object);
        master_object = nullptr;
    }
    loading = true;
    if (!master_program) {
        mapping *constants = get_builtin_constants();
        // Without this constant no load is tried. The flag is cleared again, so a later call can
        // succeed once the constant is there.
        if (!constants || !simple_mapping_string_lookup(constants, "_static_modules")) {
            loading = false;
            return nullptr;
        }
        master_program = decode_compiled_master();
        if (!master_program) {
            compile_master_source();
            if (Vesk_sp()[-1].type != T_PROGRAM) {
                pop_stack();
                return nullptr;
            }
            master_program = (--Vesk_sp())->u.program;
        }
    }
    // The object is stored before its initialisers run, so a get_master call from within them
    // returns this object even though it is not finished.
    master_object = low_clone(master_program);
    onerror_entry release;
    set_onerror(&release, release_new_master, nullptr);
    call_c_initializers(master_object);
    run_script_initializers(master_object, 0);
    mark_as_master(master_object);
    unset_onerror(&release);
    loading = false;
    return master_object;
}

// Never starts a load: the result may be null, or an object that has been destructed.
object *get_loaded_master(void) { return master_object; }

void exit_master(void) {
    // The flag and the cleared global come before destroy runs, so script code called from there
    // gets null from get_master and cannot load a new master. The local pointer carries the
    // reference to the end.
    master_exited = true;
    object *o = master_object;
    master_object = nullptr;
    if (o) {
        call_destroy_once(o, DESTRUCT_CLEANUP);
        destruct_object(o, DESTRUCT_CLEANUP);
        do_free_object(o);
    }
    do_free_program(master_program);
    master_program = nullptr;
}

void replace_master_object(object *o) {
    mark_as_master(o);
    // The new references are taken before the old ones are released, so passing the current master
    // again does not free it midway.
    o->refs++;
    o->prog->refs++;
    object *old_object = master_object;
    program *old_program = master_program;
    master_object = o;
    master_program = o->prog;
    if (old_object) do_free_object(old_object);
    if (old_program) do_free_program(old_program);
}

object *debug_master(void) {
    object *master = get_master();
    if (!master) Vesk_fatal("Couldn't load master object.\n");
    return master;
}

vesk_string *low_read_file(const char *path) {
    size_t path_length = strlen(path);
    int fd;
    // An open interrupted by a signal is tried again after the pending callbacks have run; any
    // other error gives null.
    while ((fd = debug_fd_open(path, path_length, FD_OPEN_READ, 0)) < 0) {
        if (errno != EINTR) return nullptr;
        run_evaluator_callbacks_if_any();
    }
    read_state state = {fd, nullptr};
    onerror_entry abandon;
    set_onerror(&abandon, abandon_read, &state);
    // The size comes from seeking to the end, and the position must go back to the start before
    // reading. An empty file skips the read loop and gives the empty string.
    INT64 size = debug_fd_lseek(fd, 0, SEEK_END);
    debug_fd_lseek(fd, 0, SEEK_SET);
    if (size < 0 || size > 0x7fffffff)
        Vesk_fatal("low_read_file(%s): File too large: %lld b.\n", path, static_cast<long long>(size));
    state.text = begin_shared_string(ptrdiff_t(size));
    INT64 done = 0;
    while (done < size) {
        ptrdiff_t n = debug_fd_read(fd, state.text->str + done, size_t(size - done));
        if (n == 0)
            Vesk_fatal("low_read_file(%s) failed, short read: %lld < %lld\n", path,
                       static_cast<long long>(done), static_cast<long long>(size));
        if (n < 0) {
            if (errno != EINTR) Vesk_fatal("low_read_file(%s) failed, errno=%d\n", path, errno);
            run_evaluator_callbacks_if_any();
            continue;
        }
        done += n;
    }
    // The guard is removed before the close, since it would otherwise close the descriptor a
    // second time and free the text as unfinished.
    unset_onerror(&abandon);
    debug_fd_close(fd);
    return end_shared_string(state.text);
}
}
