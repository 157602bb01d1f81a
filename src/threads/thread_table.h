// The thread table: every running thread's state, found by its operating
// system thread id. 127 buckets, a state's bucket being its id modulo 127,
// each a chain through table_next. thread_table_lock guards the buckets,
// chains and count; it is a leaf lock, so the table may be searched by a
// thread that does not hold the interpreter lock. The unlocked walks are
// for diagnostic dumps only.
#pragma once

#include <sys/types.h>

struct object;
struct thread_state;

constexpr int THREAD_TABLE_SIZE = 127;

// Creates thread_table_lock and empties the table; part of the start-up of
// the thread machinery.
void init_thread_table(void);
// In a child made by fork: a new, free thread_table_lock (another thread
// may have held the parent's), and the state of the thread with old_id, if
// there is one, found again under new_id.
void thread_table_after_fork(pid_t old_id, pid_t new_id);

extern "C" {
// Adds the state (by its id) at the head of its bucket.
void thread_table_insert(thread_state *ts);
// Takes the state out of the table.
void thread_table_delete(thread_state *ts);
// The state of the thread with the id, or null. A state found behind the
// head of its chain moves to the head.
thread_state *thread_state_for_id(pid_t id);
// That state's thread object, or null when there is no state or no object.
object *thread_for_id(pid_t id);
// The same search as thread_state_for_id without the lock and without
// moving the state.
thread_state *find_thread_state_unlocked(pid_t id);
// Walks the table without the lock. With *cursor null it starts at the head
// of the first non-empty bucket and answers that bucket's index; with a
// cursor (found in bucket index) it steps along the chain, then to the head
// of the next non-empty bucket, answering its index. After the last state
// *cursor is null and the answer 0.
int next_thread_state(int index, thread_state **cursor);
// The number of states in the table.
int count_vesk_threads(void);
// Calls visit(state, data) for every state under the lock, bucket by
// bucket from 0, each chain from its head; visit must take no lock.
void for_each_thread_state(void (*visit)(thread_state *, void *), void *data);
}
