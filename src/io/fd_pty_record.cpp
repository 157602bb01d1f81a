/*
 * Keeps two counts per terminal end: open_count for the slots on it and references for its memory.
 * Each slot holds one of both and each attached process one reference, so a controlling end with
 * two slots and one process has counts 2 and 3. The last slot to go cuts the pair apart and
 * detaches the processes, and the last reference frees the record. The functions take the table
 * mutex themselves, except the locked ones and drop_reference, whose callers must hold it.
 */
#include "io/fd_pty_record.h"

#include "base/heap.h"
#include "io/fd_slots_internal.h"
#include "platform/errno_map.h"

namespace {
void drop_reference(pty_record *record) {
    if (--record->references == 0) dlfree(record);
}

void detach_locked(pty_process_link *link) {
    pty_record *record = link->record;
    // Walking the addresses of the links lets the head and later entries be unlinked the same way.
    for (pty_process_link **at = &record->attached; *at; at = &(*at)->next) {
        if (*at != link) continue;
        *at = link->next;
        break;
    }
    link->next = nullptr;
    link->record = nullptr;
    // Comes last because it may free the record whose list was just changed.
    drop_reference(record);
}
} // namespace

int new_pty_records(pty_record *records[2]) {
    for (int i = 0; i < 2; i++) {
        records[i] = static_cast<pty_record *>(dlcalloc(1, sizeof(pty_record)));
        if (!records[i]) {
            // Nothing else refers to the first record yet, so it is freed directly, without the
            // counts.
            if (i) dlfree(records[0]);
            return fd_fail(VESK_ENOMEM);
        }
        records[i]->references = 1;
        records[i]->open_count = 1;
    }
    records[0]->controlling = 1;
    records[0]->peer = records[1];
    records[1]->peer = records[0];
    return 0;
}

pty_record *hold_pty_record(int fd) {
    lock_fd_table();
    pty_record *record = fd_slot_pty(fd);
    if (record) {
        record->open_count++;
        record->references++;
    }
    unlock_fd_table();
    return record;
}

// Adds no count: the slot takes over one the caller already holds, from new_pty_records or
// hold_pty_record.
void share_pty_record(int fd, pty_record *record) {
    if (!record) return;
    lock_fd_table();
    set_fd_slot_pty(fd, record);
    unlock_fd_table();
}

void release_pty_record_locked(pty_record *record) {
    if (!record) return;
    if (--record->open_count > 0) {
        drop_reference(record);
        return;
    }
    // Peer pointers are not counted as references, so both sides must be cut before this record
    // can be freed.
    if (record->peer) {
        record->peer->peer = nullptr;
        record->peer = nullptr;
    }
    while (record->attached) detach_locked(record->attached);
    // The slot's own reference is dropped last, which keeps the record alive while the loop above
    // drops those of the processes.
    drop_reference(record);
}

void release_pty_record(pty_record *record) {
    lock_fd_table();
    release_pty_record_locked(record);
    unlock_fd_table();
}

int pty_attach_process(int console_fd, pty_process_link *link) {
    fd_kind kind;
    int handle;
    // Kind and handle go unused; the slot is held so that the descriptor is known to be valid and
    // stays open while its record is looked up.
    if (lock_fd_slot(console_fd, &kind, &handle, 0)) return -1;
    lock_fd_table();
    pty_record *record = fd_slot_pty(console_fd);
    pty_record *controlling = record && !record->controlling ? record->peer : nullptr;
    if (controlling) {
        link->next = controlling->attached;
        link->record = controlling;
        controlling->attached = link;
        controlling->references++;
    }
    unlock_fd_table();
    release_fd_slot(console_fd);
    return controlling ? 0 : fd_fail(VESK_ENOTTY);
}

void pty_detach_process(pty_process_link *link) {
    lock_fd_table();
    // A null record means the link was detached already, for instance when the controlling end
    // closed.
    if (link->record) detach_locked(link);
    unlock_fd_table();
}
