// The slot discipline of the descriptor table, for the calls of the
// descriptor layer and for process creation.
//
// A slot is free (on the free list, busy count 0) or open (it holds an
// fd_kind and a kernel descriptor). Ordinary calls hold a slot shared for the
// length of their system call, so the kernel descriptor stays valid without
// the table's mutex being held across the call; closing and replacing take
// it exclusively, and so wait until every running call on it has returned.
// Every lowering of a busy count and every freeing wakes all waiters.
#pragma once

#include "io/fdlib.h"
#include "io/fd_pty_record.h"

// Takes the slot: waits while it is held exclusively, or, with exclusive
// set, while anyone uses it; then returns 0 with its kind and kernel
// descriptor, the slot held shared (or exclusively). A descriptor out of
// range or a free slot gives EBADF and -1, nothing held.
int lock_fd_slot(int fd, fd_kind *kind, int *handle, int exclusive);
// The same for a socket: another open kind gives ENOTSOCK.
int lock_socket_slot(int fd, int *handle, int exclusive);
// Ends one use of the slot taken by a lock or a creation.
void release_fd_slot(int fd);

// Takes the free slot at the head of the free list for a new object of the
// kind, held exclusively; returns its number. The handle may be -1 when the
// kernel descriptor is made afterwards; a handle given is stored as
// set_fd_slot_handle stores it. A kind that is
// not an fd_kind gives EINVAL, a full table EMFILE; both -1.
int alloc_fd_slot(fd_kind kind, int handle);
// Stores the kernel descriptor of a slot that the caller holds
// exclusively. A slot of a standard stream takes the handle over as its own
// kernel descriptor number (the handle itself is closed).
void set_fd_slot_handle(int fd, int handle);
// Puts a new object into a chosen slot and returns it held exclusively,
// after waiting until nobody uses the slot and closing what it held (a pty
// record is released).
// A descriptor out of range or a bad kind gives EINVAL and -1.
int replace_fd_slot(fd_kind kind, int fd, int handle);
// Gives an open slot back to the head of the free list (so it is the next
// one handed out) without closing its kernel descriptor, releasing its pty
// record; the caller held it exclusively. Free slots and descriptors out of range are ignored.
void free_fd_slot(int fd);

// Closes the kernel descriptor held by an exclusively held slot, after
// taking it out of every backend's event set: 0, or -1 with the error
// number. A standard stream's descriptor is pointed at
// /dev/null instead; an interrupted close counts as done, since Linux has
// released the descriptor.
int close_fd_handle(int fd, fd_kind kind, int handle);

// The table's mutex, which guards the pty records too.
void lock_fd_table(void);
void unlock_fd_table(void);

// The pty record of an open slot, null for other kinds; with the mutex
// held. Freeing or replacing a slot releases the record it held.
pty_record *fd_slot_pty(int fd);
// Stores the record of a slot the caller holds exclusively, which takes
// over one open count of it; with the mutex held.
void set_fd_slot_pty(int fd, pty_record *record);

// A new pair of records, linked as peers, each with one reference and an
// open count of 1 (the first the controlling end): 0, or -1 with ENOMEM.
int new_pty_records(pty_record *records[2]);
// The record of a slot the caller holds, with its open count and
// references raised for a duplicate; null for other kinds.
pty_record *hold_pty_record(int fd);
// Stores a record (new, or from hold_pty_record) in a slot the caller holds
// exclusively; null is ignored.
void share_pty_record(int fd, pty_record *record);
// One descriptor fewer on the record (null is ignored): the last one cuts
// the peer links and detaches every attached process, and the memory goes
// with the last reference. The first form takes the mutex, the second is
// called with it held.
void release_pty_record(pty_record *record);
void release_pty_record_locked(pty_record *record);
