/*
 * Files callback boxes in their backend's tables and tells the backend's handler when the events
 * wanted on a real descriptor change. A plain setter finds or makes a compat box through the
 * process-wide descriptor map, hooks it and sets its event bit; events later come back through
 * compat_cb_dispatch, which calls the stored callback. Adding or removing an active box writes
 * both the backend's table and the map, so the two stay in step. Moving a box follows a fixed
 * order: take it out under its old backend and descriptor, change the field, file it again, then
 * announce its events from 0.
 */
#include "io/fd_callback_box.h"

#include <cstring>

#include "base/block_allocator.h"
#include "base/fatal.h"
#include "base/heap.h"
#include "io/fdlib.h"
#include "program/object.h"

backend_storage *default_backend = nullptr;

namespace {

constexpr int PROP_NONBLOCK = 2;

// Set up by the first allocation, so code that reads its totals must test the ready flag first.
block_allocator compat_cb_allocator;
bool compat_cb_allocator_ready = false;

// The descriptor-to-backend map.
backend_storage **fd_to_backend = nullptr;
// Descriptors at or above this size count as having no backend, so lookups need no allocation.
int fd_to_backend_size = 0;

// One parenthesised comma expression, so that both calls stay under an unbraced if.
#define backend_fatal(...) (vesk_fatal_location("backend", __LINE__), debug_fatal(__VA_ARGS__))

void add_ref_obj(fd_callback_box *box) {
    if (box->ref_obj) box->ref_obj->refs++;
}
void free_ref_obj(fd_callback_box *box) {
    if (box->ref_obj) do_free_object(box->ref_obj);
}

// Grows the map by doubling from 64 entries: with an empty map, descriptor 200 gives 64, 128, then
// 256. Clearing an entry past the end returns early, since such an entry already reads as null.
void low_set_backend_for_fd(int fd, backend_storage *backend) {
    if (fd < 0) return;
    if (fd >= fd_to_backend_size) {
        if (!backend) return;
        int size = fd_to_backend_size ? fd_to_backend_size : 64;
        while (size <= fd) size *= 2;
        void *grown = dlrealloc(fd_to_backend, sizeof(backend_storage *) * size_t(size));
        if (!grown)
            backend_fatal("Out of memory in backend:low_set_backend_for_fd.\nTried to allocate %d bytes.\n",
                          int(sizeof(backend_storage *) * size_t(size)));
        fd_to_backend = static_cast<backend_storage **>(grown);
        // realloc leaves the added part unset, and recorded_backend would take stray bits there
        // for a backend.
        memset(fd_to_backend + fd_to_backend_size, 0,
               sizeof(backend_storage *) * size_t(size - fd_to_backend_size));
        fd_to_backend_size = size;
    }
    fd_to_backend[fd] = backend;
}

backend_storage *recorded_backend(int fd) {
    return fd >= 0 && fd < fd_to_backend_size ? fd_to_backend[fd] : nullptr;
}

// The backend of a descriptor, recording the default one when none is.
backend_storage *backend_of_fd(int fd) {
    backend_storage *b = recorded_backend(fd);
    if (!b && default_backend) {
        b = default_backend;
        // A negative descriptor still gets the default backend as its answer, but nothing is
        // recorded for it.
        low_set_backend_for_fd(fd, b);
    }
    return b;
}

// Tells a free inactive entry from a used one without a separate mark. A free entry holds either
// null, at the end of the chain, or the address of another entry of this same array; a box is a
// separate record, so its address falls outside the array.
bool is_free_link(backend_storage *b, fd_callback_box **entry) {
    auto *p = reinterpret_cast<fd_callback_box **>(*entry);
    return p == nullptr || (p >= b->inactive_boxes && p < b->inactive_boxes + b->inactive_boxes_size);
}

// Files the box by the sign of its fd. For a negative fd the value is replaced by the complement
// of the entry taken, so callers must read box->fd again afterwards. The box's backend must be set
// before the call.
void add_fd_box(fd_callback_box *box) {
    backend_storage *b = box->backend;
    int fd = box->fd;
    if (fd < 0) {
        // The array grows only when the free chain is empty. No entry then holds a link into the
        // old array, so realloc can move it without leaving stale links.
        if (!b->free_inactive_box) {
            int old = b->inactive_boxes_size, size = old ? 2 * old : 4;
            void *grown = dlrealloc(b->inactive_boxes, sizeof(fd_callback_box *) * size_t(size));
            if (!grown)
                backend_fatal("Out of memory in backend::add_fd_box(): Tried to allocate %d inactive "
                              "fd_callback_box pointers.\n",
                              size);
            b->inactive_boxes = static_cast<fd_callback_box **>(grown);
            // Chains the new entries in order. Growing from 4 to 8 links 4 to 5, 5 to 6 and 6 to
            // 7, and ends the chain with null in 7.
            for (int i = old; i < size; i++)
                b->inactive_boxes[i] = i + 1 < size ? reinterpret_cast<fd_callback_box *>(&b->inactive_boxes[i + 1])
                                                    : nullptr;
            b->inactive_boxes_size = size;
            b->free_inactive_box = &b->inactive_boxes[old];
        }
        fd_callback_box **entry = b->free_inactive_box;
        // The link to the next free entry must be read before the box overwrites it.
        b->free_inactive_box = reinterpret_cast<fd_callback_box **>(*entry);
        *entry = box;
        // Entry 0 gives fd -1 and entry 2 gives fd -3; remove_fd_box applies ~ again to find the
        // entry.
        box->fd = ~int(entry - b->inactive_boxes);
        return;
    }
    low_set_backend_for_fd(fd, b);
    // The active table is a window of consecutive descriptors that starts at the first one filed
    // and widens either way. Later code subtracts fd_boxes_start to get an index.
    if (!b->fd_boxes_size) {
        b->fd_boxes = static_cast<fd_callback_box **>(dlcalloc(4, sizeof(fd_callback_box *)));
        if (!b->fd_boxes)
            backend_fatal("Out of memory in backend::add_fd_box(): Tried to allocate %d fd_callback_box pointers\n", 4);
        b->fd_boxes_size = 4;
        b->fd_boxes_start = fd;
    } else if (fd < b->fd_boxes_start) {
        // Extends the window downwards in doubling steps. With start 10 and size 4, descriptor 3
        // needs a growth of 8, which moves the start to 2 and makes 12 entries.
        int grow = b->fd_boxes_size;
        while (b->fd_boxes_start - grow > fd) grow *= 2;
        // Keeps the start from going below 0. With start 10 and size 4, descriptor 1 brings the
        // growth to 16, which is cut to 10, giving start 0 and 14 entries.
        if (b->fd_boxes_start - grow < 0) grow = b->fd_boxes_start;
        int size = b->fd_boxes_size + grow;
        void *grown = dlrealloc(b->fd_boxes, sizeof(fd_callback_box *) * size_t(size));
        if (!grown)
            backend_fatal("Out of memory in backend::add_fd_box(): Tried to allocate %d fd_callback_box pointers\n", size);
        b->fd_boxes = static_cast<fd_callback_box **>(grown);
        // The old entries shift up so that each keeps its descriptor once the start drops. The
        // ranges can overlap, hence memmove, and the front is cleared only after the move.
        memmove(b->fd_boxes + grow, b->fd_boxes, sizeof(fd_callback_box *) * size_t(b->fd_boxes_size));
        memset(b->fd_boxes, 0, sizeof(fd_callback_box *) * size_t(grow));
        b->fd_boxes_size = size;
        b->fd_boxes_start -= grow;
    } else if (fd >= b->fd_boxes_start + b->fd_boxes_size) {
        // Extends upwards with the start unchanged: start 10 and size 4 become size 16 for
        // descriptor 20, since 8 entries would end at 17.
        int size = b->fd_boxes_size;
        while (fd >= b->fd_boxes_start + size) size *= 2;
        void *grown = dlrealloc(b->fd_boxes, sizeof(fd_callback_box *) * size_t(size));
        if (!grown)
            backend_fatal("Out of memory in backend::add_fd_box(): Tried to allocate %d fd_callback_box pointers\n", size);
        b->fd_boxes = static_cast<fd_callback_box **>(grown);
        memset(b->fd_boxes + b->fd_boxes_size, 0, sizeof(fd_callback_box *) * size_t(size - b->fd_boxes_size));
        b->fd_boxes_size = size;
    }
    b->fd_boxes[fd - b->fd_boxes_start] = box;
}

// Undoes add_fd_box, and needs the backend and fd the box was filed under. An inactive entry goes
// to the head of the free chain, so it is the next one reused; the box keeps its old negative fd.
void remove_fd_box(fd_callback_box *box) {
    backend_storage *b = box->backend;
    if (box->fd < 0) {
        fd_callback_box **entry = &b->inactive_boxes[~box->fd];
        *entry = reinterpret_cast<fd_callback_box *>(b->free_inactive_box);
        b->free_inactive_box = entry;
        return;
    }
    b->fd_boxes[box->fd - b->fd_boxes_start] = nullptr;
    // The descriptor loses its backend in the map too. A caller moving the box relies on
    // add_fd_box to record the new one.
    low_set_backend_for_fd(box->fd, nullptr);
}

void call_handler(backend_storage *b, int fd, int old_events, int new_events, int flags) {
    if (!b->update_fd_set_handler)
        backend_fatal("No update_fd_set_handler set[%p, %d, 0x%04x, 0x%04x].\n", static_cast<void *>(b), fd,
                      old_events, new_events);
    b->update_fd_set_handler(b, b->handler_data, fd, old_events, new_events, flags);
}

// Wanting events requires the non-blocking property, but announcing 0 skips that test, so events
// can be withdrawn whatever the descriptor's properties are. The handler is called even when the
// old and new sets are equal.
void update_fd_set(int new_events, backend_storage *b, int fd, int old_events, int flags) {
    if (fd < 0) return;
    if (new_events && !(debug_fd_query_properties(fd, 0) & PROP_NONBLOCK))
        backend_fatal("update_fd_set() on non-socket!\n");
    call_handler(b, fd, old_events, new_events, flags);
}

// The reference follows whether any event is wanted, not how many: going from 1 to 3 changes
// nothing, 0 to 1 takes it, and 3 to 0 gives it up.
void change_ref_for_events(fd_callback_box *box, int old_events, int new_events) {
    if (!old_events && new_events) add_ref_obj(box);
    else if (old_events && !new_events) free_ref_obj(box);
}

// Leaves the backend's tables, announcing the descriptor's events as 0.
void take_out(fd_callback_box *box) {
    // Runs before the removal and leaves box->events alone, so a caller that refiles the box can
    // announce the same events again.
    if (box->fd >= 0) call_handler(box->backend, box->fd, box->events, 0, box->flags);
    remove_fd_box(box);
}

compat_cb_box *alloc_compat_cb_box() {
    if (!compat_cb_allocator_ready) {
        ba_init(&compat_cb_allocator, sizeof(compat_cb_box), 0);
        compat_cb_allocator_ready = true;
    }
    return static_cast<compat_cb_box *>(ba_alloc(&compat_cb_allocator));
}

void free_compat_cb_box(compat_cb_box *box) { ba_free(&compat_cb_allocator, box); }

int compat_cb_dispatch(fd_callback_box *box, int event) {
    // The cast works because the box is the first member of compat_cb_box. The callback pointers
    // are not tested, so an event must be dispatched only while its bit is set; FD_EVENT_ERROR has
    // no slot and gives 0.
    compat_cb_box *c = reinterpret_cast<compat_cb_box *>(box);
    switch (event) {
    case FD_EVENT_READ: return c->read(box->fd, c->read_data);
    case FD_EVENT_WRITE: return c->write(box->fd, c->write_data);
    case FD_EVENT_READ_OOB: return c->read_oob(box->fd, c->read_oob_data);
    case FD_EVENT_WRITE_OOB: return c->write_oob(box->fd, c->write_oob_data);
    case FD_EVENT_FS: return c->fs_event(box->fd, c->fs_event_data);
    default: return 0;
    }
}

// The compat box of the descriptor's backend, or null.
compat_cb_box *find_compat_box(int fd) {
    // Uses the recorded backend alone, so a query does not assign the default backend to a
    // descriptor as a setter does.
    backend_storage *b = recorded_backend(fd);
    fd_callback_box *box = b ? get_fd_callback_box_for_fd(b, fd) : nullptr;
    return box && box->callback == compat_cb_dispatch ? reinterpret_cast<compat_cb_box *>(box) : nullptr;
}

// The slots of one event in a compat box.
struct compat_slot {
    // Pointers to members let one setter and one query serve all five events.
    fd_plain_callback *compat_cb_box::*callback;
    void *compat_cb_box::*data;
    int bit;
};
const compat_slot read_slot = {&compat_cb_box::read, &compat_cb_box::read_data, 1 << FD_EVENT_READ};
const compat_slot write_slot = {&compat_cb_box::write, &compat_cb_box::write_data, 1 << FD_EVENT_WRITE};
const compat_slot read_oob_slot = {&compat_cb_box::read_oob, &compat_cb_box::read_oob_data, 1 << FD_EVENT_READ_OOB};
const compat_slot write_oob_slot = {&compat_cb_box::write_oob, &compat_cb_box::write_oob_data,
                                    1 << FD_EVENT_WRITE_OOB};
const compat_slot fs_event_slot = {&compat_cb_box::fs_event, &compat_cb_box::fs_event_data, 1 << FD_EVENT_FS};

// Sets or clears one event's callback. The box is made on the first callback and freed once its
// event set is empty. Without a recorded or default backend the call does nothing.
void set_compat_callback(const compat_slot &slot, int fd, fd_plain_callback *callback, void *data, int flags) {
    backend_storage *b = backend_of_fd(fd);
    if (!b) return;
    fd_callback_box *found = get_fd_callback_box_for_fd(b, fd);
    compat_cb_box *c = found && found->callback == compat_cb_dispatch ? reinterpret_cast<compat_cb_box *>(found)
                                                                       : nullptr;
    if (!c) {
        // Clearing a callback needs no new box, and a descriptor already held by another kind of
        // box is left to it, because the table has one place per descriptor.
        if (!callback || found) return;
        c = alloc_compat_cb_box();
        memset(c, 0, sizeof *c);
        // Starts with no events and no ref object, so hooking files the box without the
        // non-blocking test or a reference; set_fd_callback_events below then adds the first
        // event.
        c->box = {b, nullptr, nullptr, fd, 0, 0, flags, 0, compat_cb_dispatch};
        hook_fd_callback_box(&c->box);
    }
    // Stored before the event is announced, so the callback is in place by the time the backend
    // can report the event.
    c->*slot.callback = callback;
    c->*slot.data = data;
    if (callback) {
        set_fd_callback_events(&c->box, c->box.events | slot.bit, c->box.flags);
    } else {
        set_fd_callback_events(&c->box, c->box.events & ~slot.bit, c->box.flags);
        // The other slots may still be in use: clearing read on a box that also wants write leaves
        // the write bit, and the box stays.
        if (!c->box.events) {
            unhook_fd_callback_box(&c->box);
            free_compat_cb_box(c);
        }
    }
}

fd_plain_callback *query_compat_callback(const compat_slot &slot, int fd) {
    compat_cb_box *c = find_compat_box(fd);
    return c && (c->box.events & slot.bit) ? c->*slot.callback : nullptr;
}

void *query_compat_data(const compat_slot &slot, int fd) {
    compat_cb_box *c = find_compat_box(fd);
    return c && (c->box.events & slot.bit) ? c->*slot.data : nullptr;
}

} // namespace

extern "C" {

void hook_fd_callback_box(fd_callback_box *box) {
    if (box->fd >= 0 && box->events) {
        // Tested before the box is filed, so a wrong descriptor stops the process with its
        // properties in the message and the tables unchanged.
        int properties = debug_fd_query_properties(box->fd, 0);
        if (!(properties & PROP_NONBLOCK))
            backend_fatal("hook_fd_callback_box() on non-socket!\n  fd: %d\n  events: 0x%04x\n  fd_properties: 0x%04x\n",
                          box->fd, box->events, properties);
    }
    add_fd_box(box);
    // The old set is given as 0 because the backend has not heard of this box's events yet. For an
    // inactive box, add_fd_box has just set a negative fd, and nothing is announced.
    if (box->fd >= 0) update_fd_set(box->events, box->backend, box->fd, 0, box->flags);
    if (box->events) add_ref_obj(box);
}

void unhook_fd_callback_box(fd_callback_box *box) {
    if (!box->backend) return;
    // Needs the backend and events still in the box, so both are cleared afterwards.
    take_out(box);
    box->backend = nullptr;
    box->revents = 0;
    box->rflags = 0;
    if (box->events) {
        free_ref_obj(box);
        box->events = 0;
    }
}

void set_fd_callback_events(fd_callback_box *box, int events, int flags) {
    int old = box->events;
    // The handler runs before the fields change, so during the call the box still holds its old
    // events and flags.
    if (box->fd >= 0) update_fd_set(events, box->backend, box->fd, old, flags);
    box->events = events;
    box->flags = flags;
    change_ref_for_events(box, old, events);
}

// The wanted events and the reference stay as they are, since the box wants the same events in its
// new place. An inactive box gets a new negative fd from the new backend's table.
void change_backend_for_box(fd_callback_box *box, backend_storage *backend) {
    if (box->backend == backend) return;
    if (box->backend) take_out(box);
    box->backend = backend;
    if (!backend) return;
    add_fd_box(box);
    if (box->fd >= 0) update_fd_set(box->events, backend, box->fd, 0, box->flags);
}

void change_fd_for_box(fd_callback_box *box, int fd) {
    if (!box->backend) {
        box->fd = fd;
        box->revents = box->rflags = 0;
        return;
    }
    // Two negative values both mean no descriptor. Storing the new one would lose the number of
    // the entry the box occupies.
    if (box->fd == fd || (box->fd < 0 && fd < 0)) return;
    take_out(box);
    box->fd = fd;
    // Results found for the old descriptor must not be taken for the new one.
    box->revents = box->rflags = 0;
    add_fd_box(box);
    if (fd >= 0) update_fd_set(box->events, box->backend, fd, 0, box->flags);
}

fd_callback_box *get_fd_callback_box_for_fd(backend_storage *b, int fd) {
    if (fd >= 0) {
        int i = fd - b->fd_boxes_start;
        return i >= 0 && i < b->fd_boxes_size ? b->fd_boxes[i] : nullptr;
    }
    // For fd -1 this is entry 0. A free entry holds a chain link and not a box, so it must be
    // reported as null.
    int i = ~fd;
    if (i >= b->inactive_boxes_size || is_free_link(b, &b->inactive_boxes[i])) return nullptr;
    return b->inactive_boxes[i];
}

void set_backend_for_fd(int fd, backend_storage *backend) {
    backend_storage *old = recorded_backend(fd);
    if (old && old != backend) {
        fd_callback_box *box = get_fd_callback_box_for_fd(old, fd);
        if (box && backend) {
            // Refiles the box and records the new backend itself; the final call below matters
            // when there was no box to move.
            change_backend_for_box(box, backend);
        } else if (box) {
            unhook_fd_callback_box(box);
            if (box->callback == compat_cb_dispatch) free_compat_cb_box(reinterpret_cast<compat_cb_box *>(box));
        }
    }
    low_set_backend_for_fd(fd, backend);
}

object *get_backend_obj(backend_storage *backend) { return backend->backend_obj; }

object *get_backend_obj_for_fd(int fd) {
    backend_storage *b = backend_of_fd(fd);
    return b ? b->backend_obj : nullptr;
}

void set_read_callback(int fd, fd_plain_callback *cb, void *data) { set_compat_callback(read_slot, fd, cb, data, 0); }
void set_write_callback(int fd, fd_plain_callback *cb, void *data) { set_compat_callback(write_slot, fd, cb, data, 0); }
void set_read_oob_callback(int fd, fd_plain_callback *cb, void *data) {
    set_compat_callback(read_oob_slot, fd, cb, data, 0);
}
void set_write_oob_callback(int fd, fd_plain_callback *cb, void *data) {
    set_compat_callback(write_oob_slot, fd, cb, data, 0);
}
void set_fs_event_callback(int fd, fd_plain_callback *cb, void *data, int event_mask) {
    set_compat_callback(fs_event_slot, fd, cb, data, event_mask);
}
fd_plain_callback *query_read_callback(int fd) { return query_compat_callback(read_slot, fd); }
fd_plain_callback *query_write_callback(int fd) { return query_compat_callback(write_slot, fd); }
fd_plain_callback *query_read_oob_callback(int fd) { return query_compat_callback(read_oob_slot, fd); }
fd_plain_callback *query_write_oob_callback(int fd) { return query_compat_callback(write_oob_slot, fd); }
fd_plain_callback *query_fs_event_callback(int fd) { return query_compat_callback(fs_event_slot, fd); }
void *query_read_callback_data(int fd) { return query_compat_data(read_slot, fd); }
void *query_write_callback_data(int fd) { return query_compat_data(write_slot, fd); }
void *query_read_oob_callback_data(int fd) { return query_compat_data(read_oob_slot, fd); }
void *query_write_oob_callback_data(int fd) { return query_compat_data(write_oob_slot, fd); }
void *query_fs_event_callback_data(int fd) { return query_compat_data(fs_event_slot, fd); }

void count_memory_in_compat_cb_boxes(size_t *num, size_t *bytes) {
    *num = *bytes = 0;
    // Before the first compat box the allocator is not initialised, and both counts stay 0.
    if (compat_cb_allocator_ready) ba_count_all(&compat_cb_allocator, num, bytes);
}
}
