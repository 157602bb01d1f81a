// Objects of a small native class: cloning with its initialisers, calls of
// its methods, values and call operator, and destruction at once, through
// the queue and explicitly.
#include <gtest/gtest.h>

#include <string>

#include "runtime/apply.h"
#include "values/array.h"
#include "runtime/evaluator_callbacks.h"
#include "values/mapping.h"
#include "support/class_support.h"
#include "program/object.h"
#include "program/program_registration.h"

namespace {

constexpr char INT_TYPE_TEXT[] = "\x12";
constexpr char MIXED_TYPE_TEXT[] = "\xfb";
constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// Storage of the counter class. The field count has no type beside it and relies on being mapped
// as an integer variable, while label can hold any value together with its type.
struct counter_storage {
    svalue label;
    short_svalue count;
};

// Comma-separated record of the callbacks and methods that ran, in order. It is shared by the
// whole file, so the fixture clears it before each test.
std::string event_log;

// Valid only inside a method call, since it uses the current frame; tests look at an object from
// outside with storage_of.
counter_storage *storage() {
    return reinterpret_cast<counter_storage *>(Vesk_interpreter_pointer->frame_pointer->current_storage);
}

void log_call(const char *what) {
    if (!event_log.empty()) event_log += ",";
    event_log += what;
}

// Leaves a trace if it ever runs. The logs expected after cloning have no __INIT entry.
void counter_init(int args) {
    log_call("__INIT");
    pop_n_elems(args);
}

void counter_create(int args) {
    log_call(("create(" + std::to_string(args) + ")").c_str());
    // The first argument lies args elements below the stack top. The count is tested first because
    // with no arguments the index would be 0, one past the top element. Arguments that are not
    // integers leave count unchanged.
    if (args > 0 && Vesk_sp()[-args].type == T_INT) storage()->count.integer = Vesk_sp()[-args].u.integer;
    pop_n_elems(args);
}

void counter_inc(int args) {
    pop_n_elems(args);
    push_int(++storage()->count.integer);
}

// The result reveals how many arguments arrived: three give 103.
void counter_call(int args) {
    pop_n_elems(args);
    push_int(100 + args);
}

// The top stack element is the reason for the destruction. The tests see 0 for an explicit
// destruct_object and 2 when the last reference goes away.
void counter_destroy(int args) {
    log_call(("destroy(" + std::to_string(Vesk_sp()[-1].u.integer) + ")").c_str());
    pop_n_elems(args);
}

// destroy destructs the object again from inside.
void self_destructing_destroy(int args) {
    log_call("destroy");
    pop_n_elems(args);
    // Destruction is already under way at this point, so the nested call must not start destroy
    // again.
    destruct_object(Vesk_interpreter_pointer->frame_pointer->current_object, DESTRUCT_EXPLICIT);
}

// Logs nothing before raising the error, so a log of just "exit" proves that destruction carried
// on.
void failing_destroy(int args) {
    pop_n_elems(args);
    Vesk_error("destroy failed\n");
}

// Native event callbacks, separate from the script-visible methods: init comes before create, and
// exit comes after destroy.
void on_init(object *) { log_call("init"); }
void on_exit(object *) { log_call("exit"); }

// Reference numbers handed back by make_class for direct calls. They stay 0 for a class built with
// NO_STORAGE, where they must not be used.
struct class_refs {
    int count, label, inc;
};

// NO_STORAGE leaves out the variables, inc and create; NO_CREATE leaves out create alone. The last
// two kinds swap the destroy method.
enum class_kind { FULL, NO_CREATE, NO_STORAGE, SELF_DESTRUCT, FAILING_DESTROY };

// Builds and finishes one class of the wanted kind. The caller owns the returned program and
// releases it with do_free_program.
program *make_class(class_kind kind, class_refs *refs = nullptr) {
    debug_start_new_program(__LINE__, "counter.cpp");
    class_refs r = {};
    if (kind != NO_STORAGE) {
        ptrdiff_t base = low_add_storage(sizeof(counter_storage), alignof(counter_storage), 0);
        r.label = quick_map_variable("label", 5, base + offsetof(counter_storage, label), MIXED_TYPE_TEXT,
                                     1, VESK_T_MIXED, 0);
        r.count = quick_map_variable("count", 5, base + offsetof(counter_storage, count), INT_TYPE_TEXT,
                                     1, T_INT, 0);
        r.inc = quick_add_function("inc", 3, counter_inc, ANY_FUNCTION_TYPE, 4, 0, 0);
        // Not an initialiser: a native class has no initialiser code, so
        // cloning never calls it (the init event initialises natively).
        quick_add_function("__INIT", 6, counter_init, ANY_FUNCTION_TYPE, 4, 0, 0);
    }
    if (kind != NO_CREATE && kind != NO_STORAGE)
        quick_add_function("create", 6, counter_create, ANY_FUNCTION_TYPE, 4, 0, 0);
    quick_add_function("`()", 3, counter_call, ANY_FUNCTION_TYPE, 4, 0, 0);
    identifier_native_function *destroy = kind == SELF_DESTRUCT     ? self_destructing_destroy
                                          : kind == FAILING_DESTROY ? failing_destroy
                                                                    : counter_destroy;
    quick_add_function("destroy", 7, destroy, ANY_FUNCTION_TYPE, 4, 0, 0);
    // The callbacks are attached while the program is still open, so this has to happen before
    // debug_end_program.
    set_init_callback(on_init);
    set_exit_callback(on_exit);
    program *p = debug_end_program();
    // A fatal assertion cannot be used here, because it returns without a value and this function
    // has to return the program.
    EXPECT_NE(p, nullptr);
    if (refs) *refs = r;
    return p;
}

counter_storage *storage_of(object *o) { return reinterpret_cast<counter_storage *>(o->storage); }

class ObjectTest : public ClassTest {
protected:
    void SetUp() override { event_log.clear(); }
};

// The stack holds the sole reference to the clone, so popping it destructs the object at once, and
// o must not be used afterwards.
TEST_F(ObjectTest, CallingTheProgramClonesItRunningTheInitialisersInOrder) {
    class_refs refs;
    program *p = make_class(FULL, &refs);
    svalue prog = {T_PROGRAM, 0, {.program = p}};
    push_int(5);
    apply_svalue(&prog, 1);
    ASSERT_EQ(Vesk_sp()[-1].type, T_OBJECT);
    object *o = Vesk_sp()[-1].u.object;
    EXPECT_EQ(o->prog, p);
    EXPECT_EQ(o->refs, 1);
    EXPECT_EQ(first_object, o);
    EXPECT_EQ(event_log, "init,create(1)");
    EXPECT_EQ(storage_of(o)->count.integer, 5);
    pop_stack();
    EXPECT_EQ(event_log, "init,create(1),destroy(2),exit");
    EXPECT_EQ(first_object, nullptr);
    do_free_program(p);
}

TEST_F(ObjectTest, MethodsVariablesAndTheCallOperatorAreCallable) {
    class_refs refs;
    program *p = make_class(FULL, &refs);
    object *o = debug_clone_object(p, 0);
    svalue self = {T_OBJECT, 0, {.object = o}};
    // The rows share one object, so their order matters: inc returns 1 and then 2, ignoring its
    // arguments, and calling the object itself gives 100 plus the argument count.
    struct {
        svalue callee;
        int args;
        INT_TYPE result;
    } rows[] = {
        {{T_FUNCTION, uint16_t(refs.inc), {.object = o}}, 0, 1},
        {{T_FUNCTION, uint16_t(refs.inc), {.object = o}}, 2, 2},
        {self, 0, 100},
        {self, 3, 103},
    };
    for (auto &r : rows) {
        for (int i = 0; i < r.args; i++) push_int(i);
        apply_svalue(&r.callee, r.args);
        // The arguments are gone and exactly one result is left in their place.
        ASSERT_EQ(vesk_stack_depth(), 1);
        EXPECT_EQ(Vesk_sp()[-1].u.integer, r.result);
        pop_stack();
    }
    // A variable holding a function value is called through that value.
    storage_of(o)->label = {T_FUNCTION, uint16_t(refs.inc), {.object = o}};
    // The function value written straight into label counts as a reference to its own object. That
    // makes a cycle, which the destruction below breaks by clearing the variable.
    o->refs++;
    mega_apply(APPLY_LOW, 0, o, refs.label);
    // The third call of inc on this object, after the two in the table.
    EXPECT_EQ(Vesk_sp()[-1].u.integer, 3);
    pop_stack();
    destruct_object(o, DESTRUCT_EXPLICIT);
    EXPECT_EQ(error_of([&] { mega_apply(APPLY_LOW, 0, o, refs.inc); }),
              "Cannot call functions in destructed objects.\n");
    EXPECT_EQ(error_of([&] { apply_svalue(&self, 0); }), "Apply on destructed object.\n");
    do_free_object(o);
    do_free_program(p);
}

// The test holds a reference of its own to both the object and the string, so their state can be
// examined after destruction.
TEST_F(ObjectTest, DestructionReleasesVariablesAndRunsDestroyOnce) {
    program *p = make_class(FULL);
    object *o = debug_clone_object(p, 0);
    vesk_string *label = make_shared_string("label text");
    storage_of(o)->label = string_value(add_ref(label));
    o->refs++; // a second holder
    destruct_object(o, DESTRUCT_EXPLICIT);
    EXPECT_EQ(event_log, "init,create(0),destroy(0),exit");
    EXPECT_EQ(o->prog, nullptr);
    // The variable's reference was released with it; the one left is the test's.
    EXPECT_EQ(label->refs, 1);
    EXPECT_EQ(storage_of(o)->label.type, T_INT); // wiped
    destruct_object(o, DESTRUCT_EXPLICIT);
    EXPECT_EQ(event_log, "init,create(0),destroy(0),exit");
    // Destructing does not consume references. Both holders still have to let go, hence the two
    // frees below.
    EXPECT_EQ(o->refs, 2);
    do_free_object(o);
    do_free_object(o);
    free_string(label);
    do_free_program(p);
}

// Containers see a destructed object, and a function value of one, as gone:
// arrays hold the destructed zero in their place, mappings lose such keys.
TEST_F(ObjectTest, ContainersDropDestructedObjects) {
    class_refs refs;
    program *p = make_class(FULL, &refs);
    object *o = debug_clone_object(p, 0);
    svalue self = {T_OBJECT, 0, {.object = o}};
    svalue method = {T_FUNCTION, uint16_t(refs.inc), {.object = o}};
    // A callable function value has no object behind it. The null pointer would be followed if the
    // check treated it like a method.
    svalue native = {T_FUNCTION, SUBTYPE_CALLABLE, {.ptr = nullptr}};
    EXPECT_FALSE(svalue_is_destructed_thing(&self));
    EXPECT_FALSE(svalue_is_destructed_thing(&method));

    array *a = allocate_array(3);
    a->item[0] = svalue_int_zero;
    a->item[1] = self;
    a->item[2] = method;
    // The array items were assigned directly, which counts nothing, so a reference is added by
    // hand for each of the two. The mapping takes its own on insertion.
    o->refs += 2;
    // Direct writes also bypass the type mask, so it is set to cover the three kinds stored.
    a->type_field = BIT_INT | BIT_OBJECT | BIT_FUNCTION;
    mapping *m = allocate_mapping(2);
    svalue one = {T_INT, 0, {.integer = 1}};
    mapping_insert(m, &self, &one);
    mapping_insert(m, &one, &method);
    EXPECT_EQ(array_find_destructed_object(a), -1);

    destruct_object(o, DESTRUCT_EXPLICIT);
    EXPECT_TRUE(svalue_is_destructed_thing(&self));
    EXPECT_TRUE(svalue_refers_to_destructed(&method));
    EXPECT_FALSE(svalue_is_destructed_thing(&native)); // never looked into
    // The first match is reported: item 0 is a plain integer and item 1 is the object.
    EXPECT_EQ(array_find_destructed_object(a), 1);
    check_array_for_destruct(a);
    EXPECT_EQ(array_find_destructed_object(a), -1);
    for (int i : {1, 2}) {
        EXPECT_EQ(a->item[i].type, T_INT);
        EXPECT_EQ(a->item[i].subtype, SUBTYPE_DESTRUCTED);
    }
    check_mapping_for_destruct(m);
    // The entry whose key was the object is gone. The one keyed by 1 stays, with its function
    // value turned into a zero.
    EXPECT_EQ(m->data->size, 1);
    svalue *kept = low_mapping_lookup(m, &one);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->type, T_INT);
    free_array(a);
    free_mapping(m);
    // Cleaning the containers released the references they held, leaving just the test's.
    EXPECT_EQ(o->refs, 1);
    do_free_object(o);
    do_free_program(p);
}

TEST_F(ObjectTest, WithoutTheImmediateFlagReleasedObjectsWaitInTheQueue) {
    program *p = make_class(FULL);
    // With the flag cleared, dropping the last reference queues the object instead of destructing
    // it on the spot.
    p->flags &= uint16_t(~PROGRAM_DESTRUCT_IMMEDIATE);
    object *a = debug_clone_object(p, 0);
    object *b = debug_clone_object(p, 0);
    event_log.clear();
    do_free_object(a);
    do_free_object(b);
    EXPECT_EQ(event_log, "");
    // New entries go to the head of the queue, so b comes before a.
    EXPECT_EQ(objects_to_destruct, b);
    EXPECT_EQ(first_object, nullptr);
    // One reference is the test's, and each queued object still holds one until it is drained.
    EXPECT_EQ(p->refs, 3);
    // The drain callback queued on the evaluator callbacks empties it, newest first.
    low_call_callback(&evaluator_callbacks, nullptr);
    EXPECT_EQ(objects_to_destruct, nullptr);
    EXPECT_EQ(event_log, "destroy(2),exit,destroy(2),exit");
    EXPECT_EQ(p->refs, 1);
    // The callback removed itself; a later release queues it again.
    object *c = debug_clone_object(p, 0);
    do_free_object(c);
    EXPECT_EQ(objects_to_destruct, c);
    low_call_callback(&evaluator_callbacks, nullptr);
    EXPECT_EQ(objects_to_destruct, nullptr);
    EXPECT_EQ(p->refs, 1);
    do_free_program(p);
}

// Destruction is entered again from inside destroy, yet both destroy and exit may appear just once
// in the log.
TEST_F(ObjectTest, DestroyThatDestructsItsObjectRunsOnce) {
    program *p = make_class(SELF_DESTRUCT);
    object *o = debug_clone_object(p, 0);
    event_log.clear();
    do_free_object(o);
    EXPECT_EQ(event_log, "destroy,exit");
    EXPECT_EQ(first_object, nullptr);
    EXPECT_EQ(p->refs, 1);
    do_free_program(p);
}

TEST_F(ObjectTest, AnErrorInDestroyIsReportedAndDestructionGoesOn) {
    program *p = make_class(FAILING_DESTROY);
    object *o = debug_clone_object(p, 0);
    event_log.clear();
    // With no master object the error goes to standard error, so it is captured around the
    // release.
    testing::internal::CaptureStderr();
    do_free_object(o);
    std::string reported = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the rest of the dump is left open.
    EXPECT_EQ(reported.rfind("There's no master to handle the error. Dumping it raw:\n", 0), 0u)
        << reported;
    EXPECT_EQ(event_log, "exit");
    EXPECT_EQ(p->refs, 1);
    do_free_program(p);
}

// Two arguments are passed to classes that have no create to take them. Cloning must still clear
// them off the stack.
TEST_F(ObjectTest, ArgumentsWithoutCreateArePoppedAndEmptyStorageWorks) {
    struct {
        class_kind kind;
        const char *log;
    } rows[] = {
        {NO_CREATE, "init,destroy(2),exit"},
        {NO_STORAGE, "init,destroy(2),exit"},
    };
    for (auto &r : rows) {
        event_log.clear();
        program *p = make_class(r.kind);
        vesk_string *s = make_shared_string("argument");
        // The stack takes over one reference per push. A final count of 1 shows that both were
        // released.
        push_string(add_ref(s));
        push_string(add_ref(s));
        object *o = debug_clone_object(p, 2);
        EXPECT_EQ(vesk_stack_depth(), 0);
        EXPECT_EQ(s->refs, 1);
        EXPECT_EQ(o->storage == nullptr, r.kind == NO_STORAGE);
        do_free_object(o);
        EXPECT_EQ(event_log, r.log);
        free_string(s);
        do_free_program(p);
    }
}

TEST_F(ObjectTest, UnfinishedAndParentlessProgramsAreNotCloned) {
    // A bare record with neither a finished pass nor a parent, so cloning is refused at the first
    // check.
    program *p = allocate_program_record();
    EXPECT_EQ(error_of([&] { debug_clone_object(p, 0); }), "Attempting to clone an unfinished program\n");
    // Marking the pass as done gets the program past the first check, so that the lost parent is
    // what stops it.
    p->flags |= PROGRAM_PASS_1_DONE | PROGRAM_NEEDS_PARENT;
    EXPECT_EQ(error_of([&] { debug_clone_object(p, 0); }), "Parent lost, cannot clone program.\n");
    EXPECT_EQ(first_object, nullptr);
    do_free_program(p);
}

// A clone made either way logs init but no create(0), unlike debug_clone_object.
TEST_F(ObjectTest, FastCloneRunsOnlyTheNativeInitialisers) {
    program *p = make_class(FULL);
    object *o = fast_clone_object(p);
    EXPECT_EQ(event_log, "init");
    EXPECT_EQ(vesk_stack_depth(), 0);
    svalue v = {T_PROGRAM, 0, {.program = p}};
    object *c = clone_with_c_initializers(&v);
    EXPECT_EQ(event_log, "init,init");
    do_free_object(c);
    do_free_object(o);
    do_free_program(p);
}

} // namespace
