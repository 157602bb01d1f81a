/*
 * Hashes thread states by id into a fixed array of chains threaded through the states themselves,
 * so adding or removing one allocates nothing. Insertion, removal, lookup and the re-keying after
 * a fork all share the same two link helpers, which leave the count to their callers.
 * init_thread_table must run before the locked entry points, since it creates the mutex they take.
 */
#include "threads/thread_table.h"

#include <pthread.h>

#include "threads/os_threads.h"
#include "threads/thread_state.h"

namespace {
pthread_mutex_t thread_table_lock;
thread_state *thread_table[THREAD_TABLE_SIZE];
int thread_table_count;

// The unsigned cast keeps the index in range even for a negative id. Ids 3 and 130 share bucket 3,
// as 130 % 127 = 3.
thread_state **bucket_of(pid_t id) {
    return &thread_table[unsigned(id) % THREAD_TABLE_SIZE];
}

thread_state *search(pid_t id) {
    thread_state *ts = *bucket_of(id);
    while (ts && ts->id != id) ts = ts->table_next;
    return ts;
}

// table_link holds the address of whichever pointer leads to the state, the bucket slot or the
// previous state's table_next, so unlink needs neither a search nor a head case.
void link_at_head(thread_state *ts, thread_state **bucket) {
    ts->table_link = bucket;
    ts->table_next = *bucket;
    if (ts->table_next) ts->table_next->table_link = &ts->table_next;
    *bucket = ts;
}

void unlink(thread_state *ts) {
    *ts->table_link = ts->table_next;
    if (ts->table_next) ts->table_next->table_link = ts->table_link;
    ts->table_next = nullptr;
    ts->table_link = nullptr;
}

// The first non-empty bucket from index on, or THREAD_TABLE_SIZE.
int next_used_bucket(int index) {
    while (index < THREAD_TABLE_SIZE && !thread_table[index]) index++;
    return index;
}
} // namespace

void init_thread_table(void) {
    mt_init(&thread_table_lock);
    for (thread_state *&bucket : thread_table) bucket = nullptr;
    thread_table_count = 0;
}

void thread_table_after_fork(pid_t old_id, pid_t new_id) {
    mt_init(&thread_table_lock);
    thread_state *ts = search(old_id);
    if (!ts) return;
    // The state only changes chains, so thread_table_count stays as it is.
    unlink(ts);
    ts->id = new_id;
    link_at_head(ts, bucket_of(new_id));
}

extern "C" {

void thread_table_insert(thread_state *ts) {
    mt_lock(&thread_table_lock);
    link_at_head(ts, bucket_of(ts->id));
    thread_table_count++;
    mt_unlock(&thread_table_lock);
}

void thread_table_delete(thread_state *ts) {
    mt_lock(&thread_table_lock);
    unlink(ts);
    thread_table_count--;
    mt_unlock(&thread_table_lock);
}

thread_state *thread_state_for_id(pid_t id) {
    mt_lock(&thread_table_lock);
    thread_state *ts = search(id);
    thread_state **bucket = bucket_of(id);
    if (ts && *bucket != ts) {
        unlink(ts);
        link_at_head(ts, bucket);
    }
    mt_unlock(&thread_table_lock);
    return ts;
}

object *thread_for_id(pid_t id) {
    thread_state *ts = thread_state_for_id(id);
    return ts ? ts->thread_obj : nullptr;
}

thread_state *find_thread_state_unlocked(pid_t id) {
    return search(id);
}

int next_thread_state(int index, thread_state **cursor) {
    if (*cursor && (*cursor)->table_next) {
        *cursor = (*cursor)->table_next;
        return index;
    }
    int next = next_used_bucket(*cursor ? index + 1 : 0);
    // Bucket 0 is also a valid answer, so callers detect the end by the null cursor.
    if (next == THREAD_TABLE_SIZE) {
        *cursor = nullptr;
        return 0;
    }
    *cursor = thread_table[next];
    return next;
}

int count_vesk_threads(void) {
    mt_lock(&thread_table_lock);
    int n = thread_table_count;
    mt_unlock(&thread_table_lock);
    return n;
}

// table_next is read after visit returns, so visit must not free or unlink its state.
void for_each_thread_state(void (*visit)(thread_state *, void *), void *data) {
    mt_lock(&thread_table_lock);
    for (thread_state *bucket : thread_table)
        for (thread_state *ts = bucket; ts; ts = ts->table_next) visit(ts, data);
    mt_unlock(&thread_table_lock);
}
}
