// The routines through which a native class reports what it holds in its own
// storage, over a small class whose event handler reports a value, a typed
// slot and a thing it keeps for itself: in every pass of a run and in a
// memory visit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gc/gc_native.h"
#include "gc/gc_visit.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "support/gc_test_support.h"
#include "strings/stralloc.h"

namespace {
struct holder_storage {
    svalue value;        // reported as a value
    short_svalue slot;   // reported as a typed object slot
    object *kept;        // counted, reported as a thing the class keeps
};

// Reaches the storage from outside, by way of the object. This is enough because the class adds a
// single block of storage.
holder_storage *storage_of(object *o) {
    return reinterpret_cast<holder_storage *>(o->storage);
}
// Takes the storage from the running frame, so it is meant for the event callbacks below, which
// are run with their object's frame in place.
holder_storage *current_storage() {
    return reinterpret_cast<holder_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

// Serves as both the check and the recurse callback, so the passes are told of the same
// references. The slot carries no type of its own and is reported with one, even while it is
// empty; kept is reported only when set.
void report(object *) {
    holder_storage *s = current_storage();
    gc_report_svalues(&s->value, 1);
    gc_report_short_svalue(&s->slot, T_OBJECT);
    if (s->kept) gc_report_thing(s->kept, T_OBJECT);
}
// Runs when an object ends and gives back what hold() counted. Each field is emptied after its
// release, so that a later report finds no stale pointer.
void release(object *) {
    holder_storage *s = current_storage();
    free_svalue(&s->value);
    s->value = {T_INT, 0, {.integer = 0}};
    if (s->slot.object) do_free_object(s->slot.object);
    s->slot.object = nullptr;
    if (s->kept) do_free_object(s->kept);
    s->kept = nullptr;
}

std::vector<std::string> visits;
void note_enter(void *, int kind, void *) { visits.push_back("enter " + std::to_string(kind)); }
void note_leave(void *, int kind, void *) { visits.push_back("leave " + std::to_string(kind)); }
void note_ref(void *, int ref_type, visit_thing_fn *fn, void *extra) {
    // Writes a reference as its target's type and its reference type, such as "ref 11/0", and adds
    // a remark if the walker's extra pointer did not arrive unchanged.
    visits.push_back("ref " + std::to_string(type_from_visit_fn(fn)) + "/" + std::to_string(ref_type) +
                     (extra == &visits ? "" : " without the walker's extra"));
}

class NativeReferences : public ClassTest {
  protected:
    void SetUp() override {
        debug_start_new_program(__LINE__, "holder.cpp");
        // The storage and the callbacks belong to the program being built, so they must be set
        // between its start and debug_end_program().
        low_add_storage(sizeof(holder_storage), alignof(holder_storage), 0);
        set_gc_check_callback(report);
        set_gc_recurse_callback(report);
        set_exit_callback(release);
        holder = debug_end_program();
        ASSERT_NE(holder, nullptr);
        holder->flags &= uint16_t(~PROGRAM_LIVE_OBJ);
        // Counted once holder exists, and compared in TearDown() before holder is freed, so the
        // program itself cannot upset the balance.
        things_before = listed_things();
    }
    void TearDown() override {
        EXPECT_EQ(listed_things(), things_before);
        do_free_program(holder);
        ClassTest::TearDown();
    }
    object *make() {
        object *o = fast_clone_object(holder);
        storage_of(o)->value = {T_INT, 0, {.integer = 0}};
        return o;
    }
    program *holder = nullptr;
    size_t things_before = 0;
};

enum Through { VALUE, SLOT, KEPT };

// Points o at target through the given kind of native reference.
void hold(object *o, object *target, Through through) {
    // The field owns this reference, and release() gives it back. Whatever the field held before
    // is not freed, so it must be empty.
    target->refs++;
    holder_storage *s = storage_of(o);
    if (through == VALUE) s->value = {T_OBJECT, 0, {.object = target}};
    if (through == SLOT) s->slot.object = target;
    if (through == KEPT) s->kept = target;
}
} // namespace

TEST_F(NativeReferences, CyclesThroughNativeStorageAreFreedAndHeldOnesKept) {
    for (Through through : {VALUE, SLOT, KEPT}) {
        SCOPED_TRACE(through);
        object *a = make(), *b = make();
        hold(a, b, through);
        hold(b, a, through);
        // From here on only a's storage holds b, while a is held by the test and by b.
        do_free_object(b);
        // Held from outside: the native references keep b.
        EXPECT_EQ(collect(), 0u);
        // The single reference is the one in a's storage: the run neither freed b nor changed its
        // count.
        EXPECT_EQ(b->refs, 1);
        do_free_object(a);
        // Now a and b hold only each other, and both are freed.
        EXPECT_EQ(collect(), 2u);
    }
}

TEST_F(NativeReferences, DestructedObjectsAreClearedOnlyWhereTheClassAllows) {
    object *o = make(), *gone = make(), *kept = make();
    hold(o, gone, VALUE);
    hold(o, gone, SLOT);
    hold(o, kept, KEPT);
    destruct_object(kept, DESTRUCT_EXPLICIT);
    destruct_object(gone, DESTRUCT_EXPLICIT);
    // After this gone has two references left, from the value and the slot of o, and kept has one.
    // Both are destructed but still in memory, which is the state the run has to deal with.
    do_free_object(gone);
    do_free_object(kept);
    run_collector(1);
    holder_storage *s = storage_of(o);
    // The run may clear the value and the typed slot, because it was given the addresses of those
    // fields. For kept it got only the object pointer, so it has no field to clear.
    EXPECT_EQ(s->value.type, T_INT);
    EXPECT_EQ(s->slot.object, nullptr);
    EXPECT_EQ(s->kept, kept); // still the class's to release
    do_free_object(o);
    destruct_objects_to_destruct();
}

TEST_F(NativeReferences, AMemoryVisitSeesWhatTheActionAsksFor) {
    visit_enter = note_enter;
    visit_ref = note_ref;
    visit_leave = note_leave;
    object *o = make(), *target = make();
    storage_of(o)->value = {T_STRING, 0, {.string = make_shared_string("text")}};
    hold(o, target, SLOT);
    hold(o, target, KEPT);
    struct Case {
        int action;
        std::vector<std::string> expected;
    };
    // What report() adds comes in its own order: the string in value (14), then target through
    // slot and again through kept (11 twice). VISIT_COMPLEX_ONLY leaves out the string, and
    // VISIT_NO_REFS leaves out all three. The entry with 13 does not come from report() and is
    // there for every action.
    const Case cases[] = {
        {VISIT_COUNT_BYTES, {"enter 11", "ref 13/0", "ref 14/0", "ref 11/0", "ref 11/0", "leave 11"}},
        {VISIT_COMPLEX_ONLY, {"enter 11", "ref 13/0", "ref 11/0", "ref 11/0", "leave 11"}},
        {VISIT_NO_REFS, {"enter 11", "ref 13/0", "leave 11"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        visits.clear();
        visit_object(o, c.action, &visits);
        EXPECT_EQ(visits, c.expected);
        // Set only for the length of a walk; a pointer left over would make later reports go to a
        // visit that has ended.
        EXPECT_EQ(gc_current_native_visit, nullptr);
    }
    // Outside a walk the routines do nothing.
    visits.clear();
    gc_report_svalues(&storage_of(o)->value, 1);
    gc_report_thing(target, T_OBJECT);
    EXPECT_TRUE(visits.empty());
    do_free_object(o);
    do_free_object(target);
    destruct_objects_to_destruct();
}
