/*
 * Starts detached operating-system threads, sets up recursive mutexes and keeps each thread's
 * system id. low_nt_create_thread hands run_thread a record on its own stack and blocks on the
 * record's semaphore; run_thread fills in the id, posts, and only then calls the entry. A failing
 * helper call ends the process in thread_low_error, while a refused stack size or thread start is
 * answered as an error number.
 */
#include "threads/os_threads.h"

#include <cerrno>
#include <climits>
#include <semaphore.h>
#include <unistd.h>

#include "runtime/error.h"

namespace {
// The calling thread's id; 0 until it is first asked for.
thread_local pid_t own_id;

// What a new thread needs before it runs its entry; on the starter's stack,
// which waits until the new thread has posted its id.
struct thread_start {
    void (*entry)(void *);
    void *argument;
    pid_t id;
    sem_t started;
};

// Semaphore calls answer -1 and leave the code in errno, so THREAD_CALL, which takes the answer
// itself as the code, does not fit them.
#define SEM_CALL(call)                                                                             \
    do {                                                                                           \
        if ((call) != 0) thread_low_error(errno, #call, __FILE_NAME__, __LINE__);                  \
    } while (0)

void *run_thread(void *record) {
    thread_start *start = static_cast<thread_start *>(record);
    // Entry and argument are copied out first, because the post lets the starter return and the
    // record on its stack is gone after that.
    void (*entry)(void *) = start->entry;
    void *argument = start->argument;
    start->id = own_thread_id();
    SEM_CALL(sem_post(&start->started));
    entry(argument);
    return nullptr;
}

void await_start(sem_t *started) {
    while (sem_wait(started) != 0)
        if (errno != EINTR) thread_low_error(errno, "sem_wait(started)", __FILE_NAME__, __LINE__);
}
} // namespace

extern "C" {

void thread_low_error(int code, const char *text, const char *file, int line) {
    debug_fatal("%s:%d: Fatal error: %s\nUnexpected error from thread function: %d\n", file, line,
                text, code);
}

void mt_init(pthread_mutex_t *m) {
    pthread_mutexattr_t attributes;
    THREAD_CALL(pthread_mutexattr_init(&attributes));
    THREAD_CALL(pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE));
    THREAD_CALL(pthread_mutex_init(m, &attributes));
    THREAD_CALL(pthread_mutexattr_destroy(&attributes));
}

int low_nt_create_thread(size_t stack_size, void (*entry)(void *), void *argument, pid_t *id) {
    pthread_attr_t attributes;
    THREAD_CALL(pthread_attr_init(&attributes));
    THREAD_CALL(pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED));
    // At least the system's minimum, in whole pages.
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    if (stack_size < size_t(PTHREAD_STACK_MIN)) stack_size = size_t(PTHREAD_STACK_MIN);
    // With 4096-byte pages a request of 20000 gives 24095 / 4096 = 5 pages, so 20480 bytes.
    stack_size = (stack_size + page - 1) / page * page;
    int error = pthread_attr_setstacksize(&attributes, stack_size);
    thread_start start = {entry, argument, 0, {}};
    if (!error) {
        SEM_CALL(sem_init(&start.started, 0, 0));
        pthread_t thread;
        error = pthread_create(&thread, &attributes, run_thread, &start);
        if (!error) {
            await_start(&start.started);
            *id = start.id;
        }
        SEM_CALL(sem_destroy(&start.started));
    }
    THREAD_CALL(pthread_attr_destroy(&attributes));
    return error;
}
}

pid_t own_thread_id() {
    if (!own_id) own_id = gettid();
    return own_id;
}

// A forked child inherits the cached id of the thread that forked, so the cache is overwritten
// without looking at it.
void refresh_own_thread_id() { own_id = gettid(); }
