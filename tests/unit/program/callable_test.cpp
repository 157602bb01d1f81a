// Callable records: made from a type text, released with their name and
// type, and visited by the collector's walk.
#include <gtest/gtest.h>

#include <vector>

#include "program/callable.h"
#include "support/class_support.h"
#include "gc/gc_visit.h"
#include "types/vesk_types.h"

namespace {
// Follows a callable from make_callable to really_free_callable and checks what visit_callable
// reports about it. The native itself only clears its arguments, as the tests need its address and
// never call it. For the visit test the global hooks are pointed at note_ref and note_enter, which
// append to two shared vectors.
void efun(int args) { pop_n_elems(args); }

struct seen_ref {
    void *thing;
    visit_thing_fn *fn;
};
std::vector<seen_ref> seen;
std::vector<int> entered;
void note_ref(void *thing, int, visit_thing_fn *fn, void *) { seen.push_back({thing, fn}); }
// Serves as both the enter and the leave hook, so one complete visit adds the kind twice.
void note_enter(void *, int kind, void *) { entered.push_back(kind); }

class CallableTest : public ClassTest {};

TEST_F(CallableTest, MadeFromATypeTextAndReleasedWithItsParts) {
    // Other callables may already exist, so the counts are compared with this starting value.
    size_t before, bytes;
    count_memory_in_callables(&before, &bytes);
    callable *c = make_callable(efun, "frob", "function(int:void)", 0x04, nullptr, nullptr);
    EXPECT_EQ(c->refs, 1);
    EXPECT_EQ(text_of(c->name), "frob");
    EXPECT_EQ(c->function, efun);
    EXPECT_EQ(c->flags, 0x04);
    EXPECT_EQ(c->prog, nullptr); // nothing is being compiled
    vesk_type *t = c->type;
    // Keeps the type alive past the release of the callable, so that its reference count can still
    // be read afterwards.
    add_type_ref(t);
    EXPECT_EQ(t->kind, T_FUNCTION);
    EXPECT_EQ(t->car.type, int_type_string);
    size_t during;
    count_memory_in_callables(&during, &bytes);
    EXPECT_EQ(during, before + 1);
    really_free_callable(c);
    EXPECT_EQ(t->refs, 1); // the record's reference was dropped
    drop_type_ref(t);
    count_memory_in_callables(&during, &bytes);
    EXPECT_EQ(during, before);
}

TEST_F(CallableTest, VisitCountsTheRecordAndReportsTypeAndName) {
    callable *c = make_callable(efun, "frob", "function(:void)", 0, nullptr, nullptr);
    visit_ref = note_ref;
    visit_enter = note_enter;
    visit_leave = note_enter;
    // The byte counter is a running total, so only its growth during the visit is checked.
    size_t counted = mc_counted_bytes;
    visit_callable(c, VISIT_COUNT_BYTES, nullptr);
    EXPECT_EQ(mc_counted_bytes - counted, sizeof(callable));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].thing, c->type);
    EXPECT_EQ(seen[1].thing, c->name);
    EXPECT_EQ(entered, (std::vector<int>{CALLABLE_VISIT_KIND, CALLABLE_VISIT_KIND}));
    seen.clear();
    // The bytes may still be counted, but with VISIT_NO_REFS neither type nor name is passed to
    // the hook.
    visit_callable(c, VISIT_COUNT_BYTES | VISIT_NO_REFS, nullptr);
    EXPECT_TRUE(seen.empty());
    // The hooks are global and would otherwise stay set for later tests.
    visit_ref = nullptr;
    visit_enter = visit_leave = nullptr;
    really_free_callable(c);
}
} // namespace
