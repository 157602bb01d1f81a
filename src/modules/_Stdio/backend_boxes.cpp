/*
 * Branches on box->backend: a box already in a backend is changed in place, while a null field
 * sends it through box_join_backend, which fills in the other fields before hooking. That field
 * must therefore be null, not left unset, before the first join. The remaining helpers translate
 * between backends or callbacks and script values, taking a null program pointer as the mark of a
 * destructed object.
 */
#include "modules/_Stdio/backend_boxes.h"

#include "io/backend_class.h"
#include "program/object.h"
#include "program/storage_access.h"
#include "runtime/interpret.h"
#include "values/svalue.h"

void box_join_backend(fd_callback_box *box, backend_storage *backend, int events, int flags,
                      fd_box_callback *callback) {
    box->next = nullptr;
    box->events = events;
    box->revents = 0;
    box->callback = callback;
    box->flags = flags;
    if (!backend) return;
    box->backend = backend;
    hook_fd_callback_box(box);
}

void box_want_events(fd_callback_box *box, int events, int flags, fd_box_callback *callback) {
    if (box->backend) set_fd_callback_events(box, events, flags);
    else box_join_backend(box, default_backend, events, flags, callback);
}

void box_set_backend(fd_callback_box *box, backend_storage *backend, fd_box_callback *callback) {
    if (box->backend) change_backend_for_box(box, backend);
    else box_join_backend(box, backend, 0, 0, callback);
}

backend_storage *backend_of_value(const svalue *v) {
    if (v->type != T_OBJECT) return nullptr;
    return static_cast<backend_storage *>(get_storage(v->u.object, Backend_program));
}

void push_box_backend(const fd_callback_box *box) {
    backend_storage *b = box->backend ? box->backend : default_backend;
    object *o = b ? get_backend_obj(b) : nullptr;
    if (!o) {
        push_int(0);
        return;
    }
    // The stack slot owns a reference of its own, so it is counted before the push.
    o->refs++;
    *Vesk_sp()++ = {T_OBJECT, 0, {.object = o}};
}

bool is_destructed_callback(const svalue &cb) {
    if (cb.type == T_OBJECT) return !cb.u.object->prog;
    if (cb.type == T_FUNCTION && cb.subtype != SUBTYPE_CALLABLE) return !cb.u.object->prog;
    return false;
}
