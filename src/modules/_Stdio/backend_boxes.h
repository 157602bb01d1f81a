// How the module's socket and file classes put their descriptor boxes into
// event backends, tell scripts which backend a box is in, and recognise
// callbacks that can no longer run.
#pragma once

#include "io/fd_callback_box.h"

struct svalue;

// Gives a box outside every backend the events and callback, and hooks it
// into the backend; with a null backend it only takes them.
void box_join_backend(fd_callback_box *box, backend_storage *backend, int events, int flags,
                      fd_box_callback *callback);
// Makes the events the box's wanted ones: in its backend, or, for a box
// outside every backend, by joining the default backend.
void box_want_events(fd_callback_box *box, int events, int flags, fd_box_callback *callback);
// Moves a box to the backend; a box outside every backend joins it wanting
// no events.
void box_set_backend(fd_callback_box *box, backend_storage *backend, fd_box_callback *callback);
// The backend held by an object value, or null when it holds none.
backend_storage *backend_of_value(const svalue *v);
// Pushes the object of the box's backend (the default backend's for a box
// outside every backend), or 0 when there is none.
void push_box_backend(const fd_callback_box *box);
// A callback that can no longer be called: an object, or the function of
// an object, that has been destructed.
bool is_destructed_callback(const svalue &cb);
