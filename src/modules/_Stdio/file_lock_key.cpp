#include "modules/_Stdio/file_lock_key.h"

#include "io/fd_ops.h"
#include "modules/_Stdio/fd_class.h"
#include "modules/_Stdio/stdio_ids.h"
#include "platform/errno_map.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "runtime/apply.h"
#include "threads/condition_variable.h"
#include "threads/thread_state.h"
#include "threads/threads.h"
#include "values/svalue_compare.h"

program *file_lock_key_program = nullptr;

namespace {

ptrdiff_t key_offset = 0;
// Broadcast whenever a key lets its file go, for lock calls of other threads
// that wait for the key (the kernel's whole-file lock would grant every
// holder of the open file at once, so the key is what serialises).
condition_variable key_released;

file_lock_key_storage *key_storage(object *o) {
    return reinterpret_cast<file_lock_key_storage *>(o->storage + key_offset);
}
file_lock_key_storage *this_key() {
    return reinterpret_cast<file_lock_key_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

void key_init(object *) {
    file_lock_key_storage *k = this_key();
    k->file = nullptr;
    k->file_obj = nullptr;
    k->owner = Vesk_interpreter_pointer->owning_thread;
    k->owner_obj = k->owner ? k->owner->thread_obj : nullptr;
    if (k->owner_obj) k->owner_obj->refs++;
}

void key_exit(object *) {
    file_lock_key_storage *k = this_key();
    if (k->file) {
        Vesk_interpreter *state = Vesk_interpreter_pointer;
        vesk_threads_allow(state);
        debug_fd_flock(k->file->box.fd, FD_LOCK_UNLOCK); // interruptions are repeated by the layer
        vesk_threads_disallow(state);
    }
    k->owner = nullptr;
    if (k->owner_obj) do_free_object(k->owner_obj);
    k->owner_obj = nullptr;
    if (k->file) {
        k->file->key = nullptr;
        co_broadcast(&key_released);
    }
    k->file = nullptr;
    if (k->file_obj) do_free_object(k->file_obj);
    k->file_obj = nullptr;
}

// Waits, swapped out, until no other thread's key holds the file.
void wait_for_other_key(fd_storage *s) {
    thread_state *me = Vesk_interpreter_pointer->owning_thread;
    while (s->key && key_storage(s->key)->owner != me) {
        vesk_swap_out_thread(me);
        vesk_wait_interpreter(&key_released);
        vesk_swap_in_thread(me);
    }
}

void lock_file(int args, bool wait) {
    destruct_objects_to_destruct();
    fd_storage *s = fd_this_storage();
    if (s->box.fd < 0) Vesk_error("Stdio.File->lock(): File is not open.\n");
    bool recursive = args > 0 && svalue_is_true(Vesk_sp() - args);
    pop_n_elems(args);
    // One key per file: a key held by another thread makes trylock fail and
    // lock wait for it; the owner's recursive call gets the key it holds.
    if (s->key && key_storage(s->key)->owner != Vesk_interpreter_pointer->owning_thread) {
        if (!wait) {
            s->my_errno = *fd_errno_location() = VESK_EWOULDBLOCK;
            push_int(0);
            return;
        }
        wait_for_other_key(s);
        if (s->box.fd < 0) Vesk_error("Stdio.File->lock(): File is not open.\n");
    }
    if (s->key) {
        if (recursive) {
            s->key->refs++;
            *Vesk_sp()++ = {T_OBJECT, 0, {.object = s->key}};
            return;
        }
        if (wait) Vesk_error("Recursive file locks!\n");
        s->my_errno = *fd_errno_location() = VESK_EWOULDBLOCK;
        push_int(0);
        return;
    }
    // The file's pointer to its key is not counted: the key clears it when
    // it goes. The key holds the file before the kernel's lock is asked
    // for, so that other threads wait for it or fail while the interpreter
    // lock is released.
    object *key = debug_clone_object(file_lock_key_program, 0);
    file_lock_key_storage *k = key_storage(key);
    s->key = key;
    k->file = s;
    k->file_obj = fd_this_object();
    k->file_obj->refs++;
    int fd = s->box.fd;
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    int result = debug_fd_flock(fd, FD_LOCK_EXCLUSIVE | (wait ? 0 : FD_LOCK_NOWAIT));
    vesk_threads_disallow(state);
    if (result < 0 || !key->prog) {
        // Refused, or the file closed meanwhile (closing destructed the key).
        s->my_errno = result < 0 ? *fd_errno_location() : VESK_EBADF;
        if (key->prog) {
            k->file = nullptr;
            s->key = nullptr;
            co_broadcast(&key_released);
        }
        do_free_object(key);
        push_int(0);
        return;
    }
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = key}};
}

} // namespace

void fd_lock(int args) { lock_file(args, true); }
void fd_trylock(int args) { lock_file(args, false); }

extern "C" {

void init_file_lock_key(void) {
    co_init(&key_released);
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = FILE_LOCK_KEY_PROGRAM_ID;
    Vesk_compiler->new_program->flags |= PROGRAM_DESTRUCT_IMMEDIATE;
    key_offset = low_add_storage(sizeof(file_lock_key_storage), alignof(file_lock_key_storage), 0);
    map_variable("_owner", "object", 0, key_offset + ptrdiff_t(offsetof(file_lock_key_storage, owner_obj)),
                 T_OBJECT);
    map_variable("_file", "object", 0, key_offset + ptrdiff_t(offsetof(file_lock_key_storage, file_obj)),
                 T_OBJECT);
    set_init_callback(key_init);
    set_exit_callback(key_exit);
    file_lock_key_program = debug_end_program();
}

void exit_file_lock_key(void) {
    if (file_lock_key_program) do_free_program(file_lock_key_program);
    file_lock_key_program = nullptr;
    co_destroy(&key_released);
}
}
