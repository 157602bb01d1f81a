#include "threads/farm.h"

#include <pthread.h>

#include "base/heap.h"
#include "base/fatal.h"
#include "threads/os_threads.h"

namespace {
// Guards the idle list, its length and an idle farmer's job; a leaf lock,
// also the mutex of the idle farmers' waits.
pthread_mutex_t rosie;
farmer *idle_farmers; // a stack
int idle_count;

void farmer_thread_entry(void *record) {
    farmer *me = static_cast<farmer *>(record);
    for (;;) {
        me->fn(me->arg);
        me->fn = nullptr;
        mt_lock(&rosie);
        if (++idle_count > MAX_IDLE_FARMERS) {
            idle_count--;
            mt_unlock(&rosie);
            co_destroy(&me->harvest_moon);
            dlfree(me);
            return;
        }
        me->next = idle_farmers;
        idle_farmers = me;
        while (!me->fn) co_wait(&me->harvest_moon, &rosie);
        mt_unlock(&rosie);
    }
}

farmer *new_farmer(void (*fn)(void *), void *arg, farm_thread_starter *start) {
    farmer *f = static_cast<farmer *>(dlmalloc(sizeof(farmer)));
    if (!f) debug_fatal("%s:%ld: Fatal error:\nnew_farmer(): Out of memory!\n", __FILE_NAME__, long(__LINE__));
    f->next = nullptr;
    f->arg = arg;
    f->fn = fn;
    co_init(&f->harvest_moon);
    if (start(FARMER_STACK_SIZE, farmer_thread_entry, f, &f->id) == 0) return f;
    // No thread: the job must not be lost, so the caller runs it.
    co_destroy(&f->harvest_moon);
    dlfree(f);
    fn(arg);
    return nullptr;
}
} // namespace

extern "C" {

void init_farm(void) { mt_init(&rosie); }

farmer *low_th_farm(void (*fn)(void *), void *arg, farm_thread_starter *start) {
    mt_lock(&rosie);
    if (farmer *f = idle_farmers) {
        idle_farmers = f->next;
        idle_count--;
        f->arg = arg;
        f->fn = fn;
        co_signal(&f->harvest_moon);
        mt_unlock(&rosie);
        return f;
    }
    mt_unlock(&rosie);
    return new_farmer(fn, arg, start);
}

farmer *th_farm(void (*fn)(void *), void *arg) { return low_th_farm(fn, arg, low_nt_create_thread); }

int num_idle_farmers(void) {
    mt_lock(&rosie);
    int n = idle_count;
    mt_unlock(&rosie);
    return n;
}
}
