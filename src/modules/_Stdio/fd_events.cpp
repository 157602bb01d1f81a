// The event callbacks of Fd: one callback per event, armed in the object's
// box so that a backend pass calls the dispatcher once per event fired, and
// the switch between blocking and non-blocking mode.
#include <cstdio>

#include "io/backend.h"
#include "io/fd_control.h"
#include "io/fdlib.h"
#include "modules/_Stdio/backend_boxes.h"
#include "modules/_Stdio/fd_class.h"
#include "modules/_Stdio/file_functions.h"
#include "platform/errno_map.h"
#include "program/object.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "values/svalue_compare.h"

namespace {

// Callbacks live in the storage's event_cbs slots while the box holds a bit mask of wanted events,
// and the code here keeps the two in step. Setting a callback fills its slot and arms its bit; the
// dispatcher takes a fired event's bit out again, except for file system events, before running
// the callback. Such an event stays quiet until fd_rearm_if_set, which the read and write methods
// call, or another arming call wants it again. Disabling clears the mask but keeps the slots, so
// enabling can rebuild the mask from them.
bool can_have_callbacks(int fd) { return debug_fd_query_properties(fd, 0) & PROP_NONBLOCK; }

// Arms events of the box: added to the wanted ones, or, for a box outside
// every backend, the box joins the default backend wanting them.
void arm_events(fd_storage *s, int events, int flags) {
    fd_callback_box *box = &s->box;
    // With a backend, wanted bits 0b01 and a new 0b10 give 0b11; without one, the old mask is
    // dropped and only 0b10 is wanted.
    box_want_events(box, box->backend ? box->events | events : events, flags, fd_event_dispatch);
}

// Stores a callback for the event and arms it; a false callback is cleared
// and its event no longer wanted.
void set_event_callback(svalue *callback, fd_storage *s, int event, int flags) {
    svalue &slot = s->event_cbs[event];
    // Clearing comes before the descriptor check, so a callback can be removed even where setting
    // one would raise an error.
    if (!svalue_is_true(callback)) {
        free_svalue(&slot);
        slot = {T_INT, 0, {.integer = 0}};
        if (s->box.backend) set_fd_callback_events(&s->box, s->box.events & ~(1 << event), flags);
        return;
    }
    // Checked before the slot changes, so a refused descriptor leaves the earlier callback in
    // place.
    if (!can_have_callbacks(s->box.fd)) Vesk_error("Setting backend callback on a non-socket!\n");
    if (callback != &slot) assign_svalues(&slot, callback, 1, BIT_MIXED);
    arm_events(s, 1 << event, flags);
}

void set_callback_method(const char *name, int event, int args) {
    if (args < 1) wrong_number_of_args_error(name, args, 1);
    // The callback is the first argument, and it stays on the stack until the slot has been
    // assigned.
    set_event_callback(Vesk_sp() - args, fd_this_storage(), event, 0);
    pop_n_elems(args);
}

} // namespace

int fd_event_dispatch(fd_callback_box *box, int event) {
    // The cast holds only while the box is the first member of fd_storage.
    fd_storage *s = reinterpret_cast<fd_storage *>(box);
    // Saved first, since later calls may overwrite the error number.
    s->my_errno = *fd_errno_location();
    // Disarmed before the callback runs, so that a re-arming read or write inside it is not undone
    // afterwards.
    if (event != FD_EVENT_FS) set_fd_callback_events(box, box->events & ~(1 << event), 0);
    svalue &slot = s->event_cbs[event];
    // A callback whose object is gone becomes a zero, which the test below treats as no callback.
    if (is_destructed_callback(slot)) {
        free_svalue(&slot);
        slot = {T_INT, SUBTYPE_DESTRUCTED, {.integer = 0}};
    }
    if (!svalue_is_true(&slot)) return 0;
    int args = 0;
    if (event == FD_EVENT_FS) {
        push_int(box->rflags);
        args = 1;
    }
    // The object may be destructed by its callback: the storage is not
    // touched after the call.
    svalue callback = slot;
    // The extra reference keeps the callback alive if it replaces or clears its own slot; the
    // error record releases it even when the call throws.
    add_ref_svalue(&callback);
    onerror_entry release;
    set_onerror(&release, do_free_svalue, &callback);
    apply_svalue(&callback, args);
    call_and_unset_onerror(&release);
    // Only an integer result of -1 is passed on as -1; other results give 0.
    bool stop = Vesk_sp()[-1].type == T_INT && Vesk_sp()[-1].u.integer == -1;
    pop_stack();
    return stop ? -1 : 0;
}

void fd_rearm_if_set(fd_storage *s, int event) {
    // Passes the box's present flags, so re-arming does not reset them.
    if (svalue_is_true(&s->event_cbs[event])) arm_events(s, 1 << event, s->box.flags);
}

void fd_set_read_callback(int args) { set_callback_method("set_read_callback", FD_EVENT_READ, args); }
void fd_set_write_callback(int args) { set_callback_method("set_write_callback", FD_EVENT_WRITE, args); }
void fd_set_read_oob_callback(int args) { set_callback_method("set_read_oob_callback", FD_EVENT_READ_OOB, args); }
void fd_set_write_oob_callback(int args) {
    set_callback_method("set_write_oob_callback", FD_EVENT_WRITE_OOB, args);
}

void fd_set_fs_event_callback(int args) {
    if (args < 2) wrong_number_of_args_error("set_fs_event_callback", args, 2);
    svalue *argv = Vesk_sp() - args;
    if (argv[1].type != T_INT) bad_argument("set_fs_event_callback", args, 2, "int");
    set_event_callback(argv, fd_this_storage(), FD_EVENT_FS, int(argv[1].u.integer));
    pop_n_elems(args);
}

void fd_query_fs_event_flags(int args) {
    fd_storage *s = fd_this_storage();
    pop_n_elems(args);
    // The flags are narrowed to a signed 16-bit value, so 0x8000 reads back as -32768.
    push_int(s->box.backend ? int16_t(s->box.flags) : 0);
}

void fd_enable_callbacks(int args) {
    fd_storage *s = fd_this_storage();
    pop_n_elems(args);
    int events = 0;
    for (int e = 0; e < NUM_FD_EVENTS; e++)
        if (svalue_is_true(&s->event_cbs[e])) events |= 1 << e;
    // With no callback set, the box is left as it is and joins no backend.
    if (!events) return;
    // A closed file skips this check, so its events can be armed before it has a descriptor.
    if (s->box.fd >= 0 && !can_have_callbacks(s->box.fd))
        Vesk_error("Callback operations not supported for this file.\n");
    arm_events(s, events, 0);
}

void fd_disable_callbacks(int args) {
    fd_storage *s = fd_this_storage();
    pop_n_elems(args);
    if (s->box.backend) set_fd_callback_events(&s->box, 0, 0);
}

void fd_set_nonblocking(int args) {
    fd_storage *s = fd_this_storage();
    pop_n_elems(args);
    if (s->box.fd < 0) Vesk_error("File not open.\n");
    // PROP_NONBLOCK tells what the file is capable of, PROP_IS_NONBLOCKING the mode it is in now.
    if (!(s->open_mode & PROP_NONBLOCK)) Vesk_error("This file does not support nonblocking operation.\n");
    if (set_nonblocking(s->box.fd, 1) < 0) {
        s->my_errno = *fd_errno_location();
        vesk_string *text = error_number_text(s->my_errno);
        char buf[256];
        // Copied to a local buffer because Vesk_error does not return, and the string must be
        // freed before it.
        snprintf(buf, sizeof buf, "%s", text->str);
        free_string(text);
        Vesk_error("Stdio.File->set_nonblocking() failed: %s\n", buf);
    }
    // Set only once the switch has succeeded; finish_write reads this bit to stop after one
    // successful write.
    s->open_mode = int16_t(s->open_mode | PROP_IS_NONBLOCKING);
}

void fd_set_blocking(int args) {
    fd_storage *s = fd_this_storage();
    pop_n_elems(args);
    if (s->box.fd < 0) return;
    set_nonblocking(s->box.fd, 0);
    s->open_mode = int16_t(s->open_mode & ~PROP_IS_NONBLOCKING);
}

void fd_query_backend(int args) {
    fd_storage *s = fd_this_storage();
    pop_n_elems(args);
    push_box_backend(&s->box);
}

void fd_set_backend(int args) {
    if (args < 1) wrong_number_of_args_error("set_backend", args, 1);
    backend_storage *b = backend_of_value(Vesk_sp() - args);
    if (!b) bad_argument("set_backend", args, 1, "Vesk.Backend");
    fd_storage *s = fd_this_storage();
    fd_callback_box *box = &s->box;
    if (box->fd >= 0 && !can_have_callbacks(box->fd)) Vesk_error("set_backend() on non-socket!\n");
    box_set_backend(box, b, fd_event_dispatch);
    // Popped last, so the argument keeps its reference to the backend while the box is moved.
    pop_n_elems(args);
}
