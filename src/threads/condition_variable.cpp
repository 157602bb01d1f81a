#include "threads/condition_variable.h"

#include <cerrno>
#include <ctime>

#include "threads/os_threads.h"

// Runs a call that answers 0 or -1 with errno set; -1 is fatal.
#define ERRNO_CALL(call)                                                                           \
    do {                                                                                           \
        if ((call) != 0) thread_low_error(errno, #call, __FILE_NAME__, __LINE__);                  \
    } while (0)

namespace {
// Limits from this many seconds on mean no limit.
constexpr long unlimited_seconds = 4294967;

void wait_event(cond_waiter *w) {
    while (sem_wait(&w->event) != 0)
        if (errno != EINTR) thread_low_error(errno, "sem_wait(&w->event)", __FILE_NAME__, __LINE__);
}

// False when the deadline passed first.
bool wait_event_until(cond_waiter *w, const timespec *deadline) {
    while (sem_clockwait(&w->event, CLOCK_MONOTONIC, deadline) != 0) {
        if (errno == ETIMEDOUT) return false;
        if (errno != EINTR)
            thread_low_error(errno, "sem_clockwait(&w->event, CLOCK_MONOTONIC, deadline)",
                             __FILE_NAME__, __LINE__);
    }
    return true;
}

void enqueue(condition_variable *cond, cond_waiter *w) {
    mt_lock(&cond->lock);
    if (cond->tail)
        cond->tail->next = w;
    else
        cond->head = w;
    cond->tail = w;
    mt_unlock(&cond->lock);
}

// Takes the waiter out of the queue when it is still there; whether it was.
bool dequeue_if_queued(condition_variable *cond, cond_waiter *w) {
    mt_lock(&cond->lock);
    cond_waiter *previous = nullptr;
    cond_waiter *p = cond->head;
    while (p && p != w) {
        previous = p;
        p = p->next;
    }
    if (p) {
        (previous ? previous->next : cond->head) = w->next;
        if (cond->tail == w) cond->tail = previous;
        w->next = nullptr;
    }
    mt_unlock(&cond->lock);
    return p != nullptr;
}

// The wait of every co_wait form; no deadline means no limit. The mutex is
// taken again when retake is set.
int wait_on(condition_variable *cond, pthread_mutex_t *mutex, const timespec *deadline, bool retake) {
    cond_waiter w;
    w.next = nullptr;
    ERRNO_CALL(sem_init(&w.event, 0, 0));
    enqueue(cond, &w);
    mt_unlock(mutex);
    if (!deadline)
        wait_event(&w);
    else if (!wait_event_until(&w, deadline) && !dequeue_if_queued(cond, &w))
        // A waker took the record out of the queue and is about to set its
        // event: wait for that, so that the event is never set after the
        // record is gone.
        wait_event(&w);
    ERRNO_CALL(sem_destroy(&w.event));
    if (retake) mt_lock(mutex);
    return 0;
}

// The limited wait of co_wait_timeout and co_wait_unlocked.
int wait_with_limit(condition_variable *cond, pthread_mutex_t *mutex, long seconds, long nanoseconds,
                    bool retake) {
    if ((seconds == 0 && nanoseconds == 0) || seconds >= unlimited_seconds)
        return wait_on(cond, mutex, nullptr, retake);
    long milliseconds = seconds * 1000 + nanoseconds / 1000000;
    if (milliseconds <= 0) milliseconds = 1;
    timespec deadline;
    ERRNO_CALL(clock_gettime(CLOCK_MONOTONIC, &deadline));
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += milliseconds % 1000 * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000;
    }
    return wait_on(cond, mutex, &deadline, retake);
}
} // namespace

extern "C" {

void co_init(condition_variable *cond) {
    mt_init(&cond->lock);
    cond->head = nullptr;
    cond->tail = nullptr;
}

int co_wait(condition_variable *cond, pthread_mutex_t *mutex) {
    return wait_on(cond, mutex, nullptr, true);
}

int co_wait_timeout(condition_variable *cond, pthread_mutex_t *mutex, long seconds,
                    long nanoseconds) {
    return wait_with_limit(cond, mutex, seconds, nanoseconds, true);
}

int co_wait_unlocked(condition_variable *cond, pthread_mutex_t *mutex, long seconds,
                     long nanoseconds) {
    return wait_with_limit(cond, mutex, seconds, nanoseconds, false);
}

void co_signal(condition_variable *cond) {
    mt_lock(&cond->lock);
    cond_waiter *w = cond->head;
    if (w) {
        cond->head = w->next;
        if (!cond->head) cond->tail = nullptr;
        w->next = nullptr;
    }
    mt_unlock(&cond->lock);
    if (w) ERRNO_CALL(sem_post(&w->event));
}

int co_broadcast(condition_variable *cond) {
    mt_lock(&cond->lock);
    cond_waiter *w = cond->head;
    cond->head = nullptr;
    cond->tail = nullptr;
    mt_unlock(&cond->lock);
    while (w) {
        // The record may be gone as soon as its event is set.
        cond_waiter *next = w->next;
        w->next = nullptr;
        ERRNO_CALL(sem_post(&w->event));
        w = next;
    }
    return 0;
}

int co_destroy(condition_variable *cond) {
    mt_lock(&cond->lock);
    bool waiting = cond->head != nullptr;
    mt_unlock(&cond->lock);
    if (waiting) return -1;
    mt_destroy(&cond->lock);
    return 0;
}
}
