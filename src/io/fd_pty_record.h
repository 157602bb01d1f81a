// The record of one pseudo-terminal end, kept beside the slots that refer
// to it: duplicates of an end share its record, which links the two ends of
// the pair and lists the processes started on the pair.
//
// Each slot still holds a kernel descriptor of its own; the record counts
// the slots (its open count) and the other holders of its memory (its
// references). When the last slot on it closes, its peer link is cut on
// both sides and every attached process is detached. All of it is read and
// changed with the descriptor table's mutex held.
#pragma once

struct pty_record;

// A link that a process object embeds to be listed on a pair's controlling
// end. record is the controlling end's record while attached (one reference
// held), null once detached.
struct pty_process_link {
    pty_process_link *next;
    pty_record *record;
};

struct pty_record {
    int references;
    int open_count;
    int controlling;            // 1 for the controlling end, 0 for the console end
    pty_record *peer;           // the other end, null once it is gone
    pty_process_link *attached; // processes started on the pair
};

// Attaches a process to the pair whose console end is console_fd: the link
// goes at the head of the controlling end's list and holds a reference to
// its record. 0; -1 with ENOTTY when console_fd is not a pty end whose
// controlling end is still open, EBADF for a bad descriptor.
int pty_attach_process(int console_fd, pty_process_link *link);
// Takes an attached process off its list and drops its reference; a link
// that is not attached is left as it is.
void pty_detach_process(pty_process_link *link);
