// The collector's routines for objects, over objects of a small native class
// whose instances refer to other things through a full variable, a typed
// object slot, an uncounted self reference and a native array reported by
// its event handlers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/class_support.h"
#include "support/gc_test_support.h"
#include "gc/gc_visit.h"
#include "program/object.h"
#include "program/program_registration.h"
#include "gc/gc_markers_internal.h"

using ::testing::ExitedWithCode;

namespace {
constexpr char MIXED_TYPE_TEXT[] = "\xfb";

struct node_storage {
    svalue link;         // a full variable
    short_svalue other;  // a typed object slot
    short_svalue self;   // an object slot that does not count its own object
    short_svalue number; // an int slot: its name in the logs
    array *native;       // counted, reported by the event handlers
    parent_info parent;  // used by the child class only
};

std::string destroyed;
// Whether every object that a destroy named could still be used then.
bool destroy_saw_its_links = true;

node_storage *storage_of(object *o) {
    return reinterpret_cast<node_storage *>(o->storage);
}
node_storage *current_storage() {
    return reinterpret_cast<node_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

void cycle_check_array(void *a, int weak) {
    gc_cycle_check_array(static_cast<array *>(a), weak);
}

// The event handlers report the native array as the pass wants it.
void on_gc_check(object *o) {
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer->current_object, o);
    if (array *a = current_storage()->native) real_gc_check(a);
}
void on_gc_recurse(object *o) {
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer->current_object, o);
    array *a = current_storage()->native;
    if (!a) return;
    switch (Vesk_in_gc) {
        case GC_PASS_MARK:
        case GC_PASS_ZAP_WEAK: gc_mark_array(a); break;
        case GC_PASS_CYCLE: gc_cycle_enqueue(cycle_check_array, a, 0); break;
        default: break;
    }
}
void on_exit(object *) {
    node_storage *s = current_storage();
    if (s->native) free_array(s->native);
    s->native = nullptr;
}

void node_destroy(int args) {
    pop_n_elems(args);
    node_storage *s = current_storage();
    destroyed += char('0' + s->number.integer);
    if (s->link.type == T_OBJECT && !s->link.u.object->prog) destroy_saw_its_links = false;
}

const char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

struct node_class {
    program *p;
    int self; // reference number of the uncounted self slot
};

// A class of nodes; live ones have a destroy method; a child class's objects
// have a parent.
node_class make_node_class(bool live, bool child = false) {
    debug_start_new_program(__LINE__, "node.cpp");
    ptrdiff_t base = low_add_storage(sizeof(node_storage), alignof(node_storage), 0);
    quick_map_variable("link", 4, base + offsetof(node_storage, link), MIXED_TYPE_TEXT, 1,
                       VESK_T_MIXED, 0);
    quick_map_variable("other", 5, base + offsetof(node_storage, other), MIXED_TYPE_TEXT, 1,
                       T_OBJECT, 0);
    int self = quick_map_variable("self", 4, base + offsetof(node_storage, self), MIXED_TYPE_TEXT,
                                  1, T_OBJECT, 0);
    quick_map_variable("number", 6, base + offsetof(node_storage, number), "\x12", 1, T_INT, 0);
    if (live) quick_add_function("destroy", 7, node_destroy, ANY_FUNCTION_TYPE, 4, 0, 0);
    set_gc_check_callback(on_gc_check);
    set_gc_recurse_callback(on_gc_recurse);
    set_exit_callback(on_exit);
    program *p = debug_end_program();
    EXPECT_NE(p, nullptr);
    if (!live) p->flags &= uint16_t(~PROGRAM_LIVE_OBJ);
    if (child) {
        p->flags |= PROGRAM_USES_PARENT;
        p->parent_info_offset = int32_t(base + offsetof(node_storage, parent));
    }
    ID_FROM_INT(p, self)->identifier_flags |= IDENTIFIER_NO_THIS_REF;
    return {p, self};
}

svalue object_value(object *o) {
    return {T_OBJECT, 0, {.object = o}};
}

class ObjectCollection : public ClassTest {
  protected:
    void SetUp() override {
        destroyed.clear();
        destroy_saw_its_links = true;
        plain = make_node_class(false);
        live = make_node_class(true);
        things_before = listed_things();
    }
    void TearDown() override {
        EXPECT_EQ(listed_things(), things_before);
        do_free_program(plain.p);
        do_free_program(live.p);
        ClassTest::TearDown();
    }
    object *node(const node_class &c, int number) {
        object *o = fast_clone_object(c.p);
        storage_of(o)->number.integer = number;
        return o;
    }
    node_class plain{}, live{};
    size_t things_before = 0;
};

// Points o's full variable at target, with a reference.
void link(object *o, object *target) {
    store(&storage_of(o)->link, object_value(target));
}
void link_other(object *o, object *target) {
    target->refs++;
    storage_of(o)->other.object = target;
}
} // namespace

TEST_F(ObjectCollection, CyclesThroughEveryKindOfReferenceAreFreed) {
    enum Through { FULL, SLOT, NATIVE };
    const Through cases[] = {FULL, SLOT, NATIVE};
    for (Through through : cases) {
        SCOPED_TRACE(through);
        object *a = node(plain, 1), *b = node(plain, 2);
        link(b, a);
        if (through == FULL) link(a, b);
        if (through == SLOT) link_other(a, b);
        if (through == NATIVE) {
            array *held = allocate_array(1);
            store(&held->item[0], object_value(b));
            storage_of(a)->native = held;
        }
        do_free_object(a);
        do_free_object(b);
        EXPECT_EQ(collect(), through == NATIVE ? 3u : 2u);
        EXPECT_EQ(listed_things(), things_before);
    }
}

TEST_F(ObjectCollection, ReachableObjectsSurviveAndOnlyOutsideReferencesKeepThem) {
    object *root = node(plain, 1), *reached = node(plain, 2);
    link(root, reached);
    link(reached, root);
    do_free_object(reached);
    // The root is held from outside: nothing is garbage.
    EXPECT_EQ(collect(), 0u);
    EXPECT_EQ(reached->refs, 1);
    EXPECT_EQ(storage_of(reached)->link.u.object, root);
    do_free_object(root);
    EXPECT_EQ(collect(), 2u);
}

TEST_F(ObjectCollection, LiveObjectsAreDestructedBeforeWhatTheyReference) {
    // A chain of three objects that only a garbage array reaches.
    struct Case {
        const char *what;
        bool live[3];
        const char *destroyed;
    };
    const Case cases[] = {
        {"all live", {true, true, true}, "123"},
        {"live ends", {true, false, true}, "13"},
        {"live middle", {false, true, false}, "2"},
        {"none live", {false, false, false}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        destroyed.clear();
        object *o[3];
        for (int i = 0; i < 3; i++) o[i] = node(c.live[i] ? live : plain, i + 1);
        link(o[0], o[1]);
        link(o[1], o[2]);
        array *anchor = allocate_array(2);
        store(&anchor->item[0], array_value(anchor));
        store(&anchor->item[1], object_value(o[0]));
        free_array(anchor);
        for (object *each : o) do_free_object(each);
        EXPECT_EQ(collect(), 4u);
        EXPECT_EQ(destroyed, c.destroyed);
        EXPECT_TRUE(destroy_saw_its_links);
        EXPECT_EQ(listed_things(), things_before);
    }
}

TEST_F(ObjectCollection, ParentIsMarkedWithItsChildAndLivesAsLongAsIt) {
    node_class child_class = make_node_class(false, true);
    // The parent is older, so it lies behind the child in the list: marking
    // the child must bring it in front of the unmarked part.
    object *parent = node(plain, 1);
    object *child = parent_clone_object(child_class.p, parent, 0, 0);
    do_free_object(parent);
    EXPECT_EQ(collect(), 0u);
    EXPECT_NE(parent->prog, nullptr);
    EXPECT_EQ(parent->refs, 1);
    // A cycle through the parent goes as a whole.
    link(parent, child);
    do_free_object(child);
    EXPECT_EQ(collect(), 2u);
    do_free_program(child_class.p);
}

TEST_F(ObjectCollection, ParentThatIsTheCursorWhenItsChildReachesItSurvives) {
    node_class child_class = make_node_class(false, true);
    // From the head: garbage that stays the boundary, the child, then the
    // parent, which is the mark pass's cursor when marking the child marks it.
    object *parent = node(plain, 1);
    object *child = parent_clone_object(child_class.p, parent, 0, 0);
    object *garbage = node(plain, 3);
    link(garbage, garbage);
    do_free_object(garbage);
    do_free_object(parent);
    ASSERT_EQ(first_object, garbage);
    ASSERT_EQ(garbage->next, child);
    ASSERT_EQ(child->next, parent);
    EXPECT_EQ(collect(), 1u);
    EXPECT_NE(parent->prog, nullptr);
    EXPECT_EQ(parent->refs, 1);
    do_free_object(child);
    destruct_objects_to_destruct();
    do_free_program(child_class.p);
}

TEST_F(ObjectCollection, UncountedSelfReferenceCountsInNoPass) {
    object *o = node(plain, 1);
    storage_of(o)->self.object = o; // without a reference
    init_gc_markers(8);
    push_gc_frame();
    Vesk_in_gc = GC_PASS_CHECK;
    gc_check_object(o);
    EXPECT_EQ(find_gc_marker(o), nullptr);
    Vesk_in_gc = 0;
    pop_gc_frame();
    free_all_gc_markers();
    EXPECT_EQ(collect(), 0u);
    EXPECT_EQ(storage_of(o)->self.object, o);
    EXPECT_EQ(o->refs, 1);
    do_free_object(o);
}

TEST_F(ObjectCollection, WeakMappingValueThatIsTheOnlyReferenceGoes) {
    mapping *m = allocate_mapping(1);
    mapping_set_flags(m, VESK_WEAK_VALUES);
    object *o = node(plain, 1);
    svalue key = int_value(1), value = object_value(o);
    mapping_insert(m, &key, &value);
    do_free_object(o);
    EXPECT_EQ(collect(), 1u);
    EXPECT_EQ(m->data->size, 0);
    free_mapping(m);
}

TEST_F(ObjectCollection, WeakArrayKeepsObjectsOfProgramsThatAskForIt) {
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept);
        if (kept) plain.p->flags |= PROGRAM_NO_WEAK_FREE;
        array *a = allocate_array(1);
        a->flags |= ARRAY_FLAG_WEAK;
        object *o = node(plain, 1);
        store(&a->item[0], object_value(o));
        do_free_object(o);
        EXPECT_EQ(collect(), kept ? 0u : 1u);
        EXPECT_EQ(a->item[0].type, kept ? T_OBJECT : T_INT);
        plain.p->flags &= uint16_t(~PROGRAM_NO_WEAK_FREE);
        free_array(a);
    }
}

TEST_F(ObjectCollection, ObjectsOfProgramsBeingDecodedAreNotWalked) {
    object *o = node(plain, 1);
    array *a = allocate_array(1);
    store(&a->item[0], object_value(o));
    storage_of(o)->link = array_value(a); // takes the array's reference
    do_free_object(o);
    plain.p->flags |= PROGRAM_AVOID_CHECK;
    // The object's reference is not seen, so the array looks held from outside.
    EXPECT_EQ(collect(), 0u);
    EXPECT_EQ(a->refs, 1);
    plain.p->flags &= uint16_t(~PROGRAM_AVOID_CHECK);
    EXPECT_EQ(collect(), 2u);
}

TEST_F(ObjectCollection, DestructedObjectsInVariablesAreCleared) {
    object *holder = node(plain, 1), *gone = node(plain, 2);
    link(holder, gone);
    link_other(holder, gone);
    destruct_object(gone, DESTRUCT_EXPLICIT);
    EXPECT_EQ(collect(), 0u);
    node_storage *s = storage_of(holder);
    EXPECT_EQ(s->link.type, T_INT);
    EXPECT_EQ(s->link.subtype, SUBTYPE_DESTRUCTED);
    EXPECT_EQ(s->other.object, nullptr);
    do_free_object(gone);
    do_free_object(holder);
    destruct_objects_to_destruct();
}

TEST_F(ObjectCollection, ObjectMadeDuringARunDoesNotInheritAFreedObjectsMarker) {
    object *neighbour = node(plain, 0); // keeps the allocator's page in use
    object *old = node(plain, 1);
    void *address = old;
    init_gc_markers(8);
    Vesk_in_gc = GC_PASS_KILL; // destroy methods run here
    get_gc_marker(old)->flags = GC_MARKED | GC_GOT_EXTRA_REF;
    do_free_object(old);
    object *fresh = node(plain, 2);
    EXPECT_EQ(static_cast<void *>(fresh), address); // the record is reused
    EXPECT_EQ(find_gc_marker(fresh), nullptr);
    Vesk_in_gc = 0;
    free_all_gc_markers();
    do_free_object(fresh);
    do_free_object(neighbour);
}

namespace {
std::vector<std::string> visits;
void note_enter(void *thing, int kind, void *) {
    visits.push_back("enter " + std::to_string(kind) + (thing ? "" : " null"));
}
void note_leave(void *, int kind, void *) {
    visits.push_back("leave " + std::to_string(kind));
}
void note_ref(void *, int ref_type, visit_thing_fn *fn, void *) {
    visits.push_back("ref " + std::to_string(type_from_visit_fn(fn)) + "/" + std::to_string(ref_type));
}
} // namespace

TEST_F(ObjectCollection, VisitReportsTheProgramAndTheVariables) {
    visit_enter = note_enter;
    visit_ref = note_ref;
    visit_leave = note_leave;
    object *o = node(plain, 1), *other = node(plain, 2);
    link(o, other);
    link_other(o, other);
    storage_of(o)->self.object = o;
    struct Case {
        int action;
        std::vector<std::string> expected;
        size_t bytes;
    };
    const size_t own_bytes = sizeof(object) + size_t(plain.p->storage_size);
    const Case cases[] = {
        {VISIT_COUNT_BYTES, {"enter 11", "ref 13/0", "ref 11/0", "ref 11/0", "leave 11"}, own_bytes},
        {VISIT_NO_REFS, {"enter 11", "ref 13/0", "leave 11"}, 0},
    };
    for (const Case &c : cases) {
        visits.clear();
        mc_counted_bytes = 0;
        visit_object(o, c.action, nullptr);
        EXPECT_EQ(visits, c.expected);
        EXPECT_EQ(mc_counted_bytes, c.bytes);
    }
    storage_of(o)->self.object = nullptr;
    do_free_object(o);
    do_free_object(other);
    destruct_objects_to_destruct();
}

// A native class may map a 32-bit integer field as a typed slot. Here it ends
// the storage at an offset that is not pointer-aligned: every pass must leave
// it unread (a pointer-wide read is misaligned and runs past the storage).
struct narrow_storage {
    short_svalue other; // a typed object slot
    int32_t pad;
    INT_TYPE narrow; // an int slot narrower than a pointer
};

TEST_F(ObjectCollection, NarrowIntegerSlotsAreNeverReadAsPointers) {
    debug_start_new_program(__LINE__, "narrow.cpp");
    ptrdiff_t base = low_add_storage(sizeof(narrow_storage), alignof(narrow_storage), 0);
    quick_map_variable("other", 5, base + offsetof(narrow_storage, other), MIXED_TYPE_TEXT, 1,
                       T_OBJECT, 0);
    quick_map_variable("narrow", 6, base + offsetof(narrow_storage, narrow), "\x12", 1, T_INT, 0);
    program *p = debug_end_program();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(size_t(p->storage_size), sizeof(narrow_storage));
    auto narrow = [](object *o) { return reinterpret_cast<narrow_storage *>(o->storage); };
    object *a = fast_clone_object(p), *b = fast_clone_object(p);
    narrow(a)->narrow = 7;
    narrow(b)->narrow = -1;
    b->refs++;
    narrow(a)->other.object = b;
    a->refs++;
    narrow(b)->other.object = a;
    visit_enter = note_enter;
    visit_ref = note_ref;
    visit_leave = note_leave;
    visits.clear();
    visit_object(a, VISIT_COUNT_BYTES, nullptr);
    EXPECT_EQ(visits, (std::vector<std::string>{"enter 11", "ref 13/0", "ref 11/0", "leave 11"}));
    do_free_object(a);
    do_free_object(b);
    EXPECT_EQ(collect(), 2u);
    do_free_program(p);
}

TEST_F(ObjectCollection, TouchCountsListedAndQueuedObjects) {
    object *o = node(plain, 1), *queued = node(plain, 2);
    plain.p->flags &= uint16_t(~PROGRAM_DESTRUCT_IMMEDIATE);
    do_free_object(queued); // its last reference
    plain.p->flags |= PROGRAM_DESTRUCT_IMMEDIATE;
    EXPECT_EQ(objects_to_destruct, queued);
    size_t listed = listed_objects();
    init_gc_markers(16);
    Vesk_in_gc = GC_PASS_PRETOUCH;
    EXPECT_EQ(gc_touch_all_objects(), listed + 1);
    Vesk_in_gc = 0;
    free_all_gc_markers();
    do_free_object(o);
    destruct_objects_to_destruct();
}

namespace {
void touch_broken_object_list() {
    object a{}, b{};
    a.next = &b;
    b.prev = nullptr; // not a
    first_object = &a;
    init_gc_markers(4);
    Vesk_in_gc = GC_PASS_PRETOUCH;
    gc_touch_all_objects();
}
} // namespace

TEST(ObjectCollectionDeathTest, BrokenListIsFatal) {
    EXPECT_EXIT(touch_broken_object_list(), ExitedWithCode(250), "Error in object link list.\n");
}
