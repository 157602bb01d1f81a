// multiset_iterator against changes of its multiset made in place, which
// scripts cannot make yet: deleted elements and the lock's data block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classes/iterator_methods_internal.h"
#include "program/program_lookup.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "values/multiset.h"
#include "strings/stralloc.h"

namespace {

// Wraps the iterator's storage and methods in a class of its own, so the tests can clone iterators
// without registering the whole module. The class is shared by the suite and freed at its end.
class MultisetIterator : public ClassTest {
protected:
    static inline program *iterator_class = nullptr;

    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        debug_start_new_program(__LINE__, "multiset_iterator_test");
        low_add_storage(sizeof(multiset_iterator_storage), alignof(multiset_iterator_storage), 0);
        add_multiset_iterator_methods();
        iterator_class = debug_end_program();
    }
    static void TearDownTestSuite() {
        do_free_program(iterator_class);
        iterator_class = nullptr;
    }

    // The caller owns the one reference to the returned multiset. Integers are not reference
    // counted, so nothing has to be released after an insertion.
    static multiset *of_ints(std::vector<INT_TYPE> values) {
        multiset *m = real_allocate_multiset(0, 0, nullptr);
        for (INT_TYPE v : values) {
            svalue s = {T_INT, SUBTYPE_NUMBER, {.integer = v}};
            multiset_insert(m, &s);
        }
        return m;
    }

    // The clone takes its argument off the stack together with a reference, so one is added for it
    // first. The caller keeps its own, and a test therefore frees both the iterator and the
    // multiset.
    static object *iterator_over(multiset *m) {
        *Vesk_sp()++ = {T_MULTISET, 0, {.multiset = m}};
        m->refs++;
        return debug_clone_object(iterator_class, 1);
    }

    // The method's result: an integer as text, UNDEFINED as "none".
    static std::string call(object *o, const char *method) {
        // The name string is needed only for the lookup and is released before the call. A result
        // that is not an integer comes back as "?", which no expectation here accepts.
        vesk_string *name = make_shared_string(method);
        int ref = find_reference_by_name(o->prog, name);
        free_string(name);
        mega_apply(APPLY_LOW, 0, o, ref);
        svalue r = *--Vesk_sp();
        std::string result = r.type != T_INT ? "?" : r.subtype == UNDEFINED ? "none" : std::to_string(r.u.integer);
        free_svalue(&r);
        return result;
    }
};

TEST_F(MultisetIterator, AnElementDeletedUnderTheIteratorReadsAsAbsent) {
    multiset *m = of_ints({1, 2, 3});
    object *it = iterator_over(m);
    call(it, "next");
    EXPECT_EQ(call(it, "index"), "2");
    svalue two = {T_INT, SUBTYPE_NUMBER, {.integer = 2}};
    // The iterator stands on the 2 at this moment. It must neither report the 2 any longer nor
    // lose its place: the next step still reaches the 3.
    multiset_delete(m, &two);
    EXPECT_EQ(call(it, "`!"), "1");
    EXPECT_EQ(call(it, "index"), "none");
    EXPECT_EQ(call(it, "value"), "none");
    EXPECT_EQ(call(it, "next"), "1");
    EXPECT_EQ(call(it, "index"), "3");
    EXPECT_EQ(call(it, "next"), "0");
    // Running off the end gives back the iterator's hold on the nodes, while the iterator object
    // itself still exists.
    EXPECT_EQ(m->node_refs, 0);
    do_free_object(it);
    free_multiset(m);
}

// The lock lets go of the block it took, although the multiset has moved to
// a copy of it meanwhile.
TEST_F(MultisetIterator, UnlockingReleasesTheLockedBlock) {
    multiset *m = of_ints({1, 2});
    object *it = iterator_over(m);
    call(it, "lock_index");
    multiset_data *locked = m->msd;
    // One reference belongs to the multiset and one to the lock.
    EXPECT_EQ(locked->refs, 2);
    svalue five = {T_INT, SUBTYPE_NUMBER, {.integer = 5}};
    multiset_insert(m, &five);
    ASSERT_NE(m->msd, locked); // the shared block was copied
    EXPECT_EQ(m->msd->refs, 1);
    call(it, "unlock_index");
    // The new block belongs to the multiset alone. If unlocking released whatever block the
    // multiset has now, instead of the one it locked, this count would fall to 0.
    EXPECT_EQ(m->msd->refs, 1);
    // With the lock already gone, a second unlock must change no count.
    call(it, "unlock_index");
    EXPECT_EQ(m->msd->refs, 1);
    do_free_object(it);
    free_multiset(m);
}

} // namespace
