// The node constructors that refer to the program being built and its
// functions' frames (locals, trampolines, this), soft casts and their
// diagnostics, and nodes that produce given values.
#include <gtest/gtest.h>

#include <string>

#include "compiler/local_scopes.h"
#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "compiler/value_nodes.h"
#include "program/builtin_constants.h"
#include "program/program_inherit.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "types/literal_types.h"
#include "types/vesk_types.h"
#include "values/array.h"
#include "values/mapping.h"
#include "program/object.h"
#include "strings/stralloc.h"

namespace {

// Serves as the body of the built-ins and functions registered below. It pops its arguments and
// pushes no result, because the tests look at nodes that name these functions and not at what a
// call returns.
void drop_args(int args) { pop_n_elems(args); }

// Compares by address: two types match only if they are the same vesk_type object. The checks on
// node types below rely on the same identity.
int same_type(vesk_type *a, vesk_type *b) { return a == b; }
node_s *keep_node(node_s *n, int32_t) { return n; }
void no_warning(vesk_string *, int32_t, const char *, ...) {}
// Node creation, sharing and release are the real functions, so the tests see real ownership; only
// the last two services are stubs. The initialisers are positional and must follow the field order
// of local_scope_services.
const local_scope_services scope_services = {same_type,    make_local_node, share_node,
                                             release_node, keep_node,       no_warning};

// Builds the type on the type stack. The mark has to come first, since it bounds what the pop
// gathers into one type. Callers compare the result by pointer, which works because equal types
// are one shared object.
vesk_type *object_type(int is, int32_t id) {
    push_type_mark();
    push_object_type(is, id);
    return pop_unfinished_type();
}

// The name of the built-in function a call node calls.
std::string called(const node_s *call) {
    // The kind is checked before the constant is read, and type and subtype before the callable
    // is, so an unexpected tree gives "?" and a failed comparison instead of a read of the wrong
    // union member.
    if (call->kind != F_APPLY || CAR(call)->kind != F_CONSTANT) return "?";
    const svalue *f = &CAR(call)->u.sval;
    return f->type == T_FUNCTION && f->subtype == SUBTYPE_CALLABLE ? std::string(f->u.efun->name->str) : "?";
}

class NodeConstructors : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        // The base set-up runs on each call, but the tables below are global to the process and
        // must be filled just once, hence the static flag.
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_program_support();
        // The calls expected from make_node_from_value name built-ins from this list, so they must
        // be registered before a test builds such a node. The mixed signature accepts whatever
        // arguments the constructors pass.
        for (const char *name : {"aggregate", "allocate", "aggregate_mapping", "mkmapping",
                                 "aggregate_multiset", "mkmultiset", "this_object", "object_program",
                                 "function_object"})
            add_efun(name, drop_args, "function(mixed...:mixed)", 0);
    }
    // Starts with no current scope. The framework makes a new fixture object for each test, so
    // scopes don't carry over from one test to the next.
    local_scope_chain chain = {nullptr, &scope_services};

    void SetUp() override {
        debug_start_new_program(__LINE__, "nodes.cpp");
        // Must follow the start of the program, which sets up the compiler state that
        // Vesk_compiler points to here. A nested program started later in a test has a state of
        // its own.
        Vesk_compiler->local_scopes = &chain;
    }
    void TearDown() override {
        while (chain.current) pop_local_scope(&chain);
        // Scopes a test left open are popped first, while the compiler state they belong to still
        // exists. Ending the program may give null, so the result is checked before it is freed.
        program *p = debug_end_program();
        if (p) do_free_program(p);
        ClassTest::TearDown();
    }
    // Adds a local to the innermost scope; numbers run from 0 in order of declaration within each
    // scope. The type's extra reference is left with the scope, while the name's is dropped here
    // once the local is added.
    void declare(const char *name, vesk_type *type) {
        add_type_ref(type);
        vesk_string *s = make_shared_string(name);
        add_local_name(&chain, s, type, nullptr);
        free_string(s);
    }
    // Runs f with standard error captured; what it wrote.
    template <class F> static std::string diagnostics(F f) {
        // Only one capture of standard error can be active at a time, so f must not start one or
        // call diagnostics itself.
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(NodeConstructors, LocalNodesTakeTheTypeOfTheScopeTheirDepthReaches) {
    push_local_scope(&chain, SCOPE_LOOKS_OUTWARD);
    declare("outer", string_type_string);
    push_local_scope(&chain, SCOPE_LOOKS_OUTWARD);
    declare("a", int_type_string);
    declare("b", float_type_string);
    // Local 0 is "outer" at depth 1 but "a" at depth 0, so the type shows which scope was
    // searched. Depth -1 finds the current scope as 0 does and is stored as 0; what sets it apart
    // is the additional 0x0008 in node_info, which tree_info doesn't get.
    struct {
        int32_t number, depth;
        vesk_type *type;
        int32_t cdr;
        uint16_t node_info, tree_info;
    } rows[] = {
        {1, 0, float_type_string, 0, 0x0002, 0x0002},
        {0, 1, string_type_string, 1, 0x0002, 0x0002},
        {0, -1, int_type_string, 0, 0x000A, 0x0002}, // declared in an lvalue list
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.depth);
        node_s *n = make_local_node(r.number, r.depth);
        EXPECT_EQ(n->kind, F_LOCAL);
        EXPECT_EQ(n->type, r.type);
        EXPECT_EQ(n->u.integer.a, r.number);
        EXPECT_EQ(n->u.integer.b, r.cdr);
        EXPECT_EQ(n->node_info, r.node_info);
        EXPECT_EQ(n->tree_info, r.tree_info);
        node_s *copy = share_node(n);
        EXPECT_NE(copy, n); // locals are copied, not shared
        EXPECT_EQ(copy->type, n->type);
        EXPECT_EQ(copy->u.integer.b, r.cdr);
        release_node(copy);
        release_node(n);
    }
}

TEST_F(NodeConstructors, ATrampolineMarksTheScopesBetweenItsFrameAndHere) {
    int function = vesk_add_function2("inner", drop_args, "function(:int)", 0, 0);
    int constant = add_integer_constant("k", 5, 0);
    // Pushed from the outside in, with no flags set, so the marks checked at the end can come only
    // from make_trampoline_node.
    local_scope *defining = push_local_scope(&chain, 0);
    local_scope *middle = push_local_scope(&chain, 0);
    local_scope *current = push_local_scope(&chain, 0);
    // A function and a constant give different flags, showing that they depend on the identifier
    // and not just on the node kind.
    struct {
        int identifier;
        uint16_t flags;
    } rows[] = {{function, 0x0002}, {constant, 0x0020}};
    for (auto &r : rows) {
        node_s *n = make_trampoline_node(r.identifier, defining);
        EXPECT_EQ(n->kind, F_TRAMPOLINE);
        EXPECT_EQ(n->u.trampoline.number, r.identifier);
        EXPECT_EQ(n->u.trampoline.scope, defining);
        EXPECT_EQ(n->program, Vesk_compiler->new_program);
        EXPECT_EQ(n->type, ID_FROM_INT(Vesk_compiler->new_program, r.identifier)->type);
        EXPECT_EQ(n->node_info, r.flags);
        EXPECT_EQ(n->tree_info, r.flags);
        node_s *copy = share_node(n);
        EXPECT_NE(copy, n);
        EXPECT_EQ(copy->u.trampoline.scope, defining);
        release_node(copy);
        release_node(n);
    }
    // Compared for equality after both rows have run: marking the same scopes a second time adds
    // nothing. The defining scope gets a different mark from the two inside it.
    EXPECT_EQ(current->lexical_scope, SCOPE_USES_OUTER_LOCAL);
    EXPECT_EQ(middle->lexical_scope, SCOPE_USES_OUTER_LOCAL);
    EXPECT_EQ(defining->lexical_scope, SCOPE_LOCAL_USED_INSIDE);
}

TEST_F(NodeConstructors, ThisNodesSeeTheObjectAsItselfOrAsAnInherit) {
    program *outer = Vesk_compiler->new_program;
    // The base is started and ended before the inherit, so that the outer program is again the one
    // being built when low_inherit adds to it.
    debug_start_new_program(__LINE__, "base.cpp");
    program *base = debug_end_program();
    low_inherit(base, nullptr, -1, 0, 0, nullptr);
    // -1 asks for the object as itself and 1 for the first inherit. The two differ in the type:
    // the outer program's id with 0, against the base's id with 1.
    node_s *self = make_this_node(outer, -1);
    node_s *as_base = make_this_node(outer, 1);
    EXPECT_EQ(self->kind, F_THIS);
    EXPECT_EQ(self->type, object_type(0, outer->id));
    EXPECT_EQ(as_base->type, object_type(1, base->id));
    EXPECT_EQ(as_base->u.integer.a, outer->id);
    EXPECT_EQ(as_base->u.integer.b, 1);
    EXPECT_EQ(self->node_info, 0x0002);
    EXPECT_EQ(self->tree_info, 0x0002);
    EXPECT_FALSE(outer->flags & PROGRAM_USES_PARENT); // built by the current state
    release_node(self);
    release_node(as_base);

    // From a class nested in it, the outer object is reached through the
    // parent: the nested class is marked, the outer program is not.
    debug_start_new_program(__LINE__, "nested.cpp");
    program *nested = Vesk_compiler->new_program;
    // Released at once, as only the flags it sets on the program being built matter here.
    release_node(make_this_node(outer, -1));
    EXPECT_EQ(nested->flags & 0x1080, 0x1080);
    EXPECT_FALSE(outer->flags & PROGRAM_USES_PARENT);
    do_free_program(debug_end_program());
    do_free_program(base);
}

// Each row gives a target and an operand type. A cast to void becomes a pop and a cast to the
// operand's own type gives back the operand; the others stay soft casts. Widening int to mixed
// keeps the type int, so the narrower knowledge isn't lost.
TEST_F(NodeConstructors, SoftCastsAreCheckedInTheSecondPass) {
    struct {
        const char *name;
        vesk_type *to;
        vesk_type *operand;
        int kind;         // of the result
        vesk_type *type;  // of the result
        const char *said; // standard error
    } rows[] = {
        {"to void", void_type_string, int_type_string, F_POP_VALUE, void_type_string, "Warning: Soft cast to void.\n"},
        {"to its own type", int_type_string, int_type_string, F_LOCAL, int_type_string,
         "Warning: Soft cast to int is a noop.\n"},
        {"narrowing", int_type_string, mixed_type_string, F_SOFT_CAST, int_type_string, ""},
        {"invalid", string_type_string, int_type_string, F_SOFT_CAST, string_type_string,
         "Soft cast of int to string isn't a valid cast.\nExpected: string.\nGot     : int.\n"},
        {"widening", mixed_type_string, int_type_string, F_SOFT_CAST, int_type_string,
         "Warning: Soft cast of int to mixed is a noop.\n"},
    };
    push_local_scope(&chain, 0);
    declare("x", int_type_string);
    declare("m", mixed_type_string);
    declare("s", string_type_string);
    // Set by hand, since the checks and their messages belong to this pass; the end of the test
    // repeats the void cast in pass 1, where it stays a plain soft cast without a warning.
    Vesk_compiler->compiler_pass = 2;
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Picks local 0 for an int operand and local 1, the mixed one, for anything else. A row
        // with another operand type needs this choice extended.
        node_s *operand = make_local_node(r.operand == int_type_string ? 0 : 1, 0);
        node_s *cast = nullptr;
        EXPECT_EQ(diagnostics([&] { cast = make_soft_cast_node(r.to, operand); }), r.said);
        EXPECT_EQ(cast->kind, r.kind);
        EXPECT_EQ(cast->type, r.type);
        if (r.kind == F_SOFT_CAST) {
            EXPECT_EQ(CAR(cast), operand);
            EXPECT_EQ(CDR(cast)->u.sval.u.type, r.to);
            EXPECT_EQ(cast->tree_info, operand->tree_info);
        }
        // Releases the operand too, which the result holds or, for a cast to its own type, is.
        // Releasing the operand separately would drop it twice.
        release_node(cast);
    }
    // Cleared so that the expected error doesn't count against the program when TearDown ends it.
    Vesk_compiler->num_parse_error = 0; // the invalid cast counted an error

    Vesk_compiler->compiler_pass = 1;
    node_s *cast = nullptr;
    EXPECT_EQ(diagnostics([&] { cast = make_soft_cast_node(void_type_string, make_local_node(0, 0)); }), "");
    EXPECT_EQ(cast->kind, F_SOFT_CAST);
    EXPECT_EQ(cast->type, void_type_string);
    release_node(cast);
}

TEST_F(NodeConstructors, ValuesBecomeConstantsOrCallsThatRebuildThem) {
    // Builds an array value that owns its one reference. Each item gets a reference of its own, so
    // freeing the array leaves the caller's values intact, and the same string can fill two
    // places.
    auto array_of = [](std::initializer_list<svalue> items) {
        array *a = real_allocate_array(ptrdiff_t(items.size()), 0);
        int i = 0;
        for (const svalue &v : items) {
            a->item[i++] = v;
            add_ref_svalue(&v);
        }
        // Allows for elements of any type, so the field is valid whatever items are passed.
        a->type_field = BIT_MIXED;
        return svalue{T_ARRAY, 0, {.array = a}};
    };
    vesk_string *word = make_shared_string("w");
    svalue w = {T_STRING, 0, {.string = word}};
    svalue zero = {T_INT, 0, {.integer = 0}}, one = {T_INT, 0, {.integer = 1}}, two = {T_INT, 0, {.integer = 2}};
    mapping *empty = allocate_mapping(0);
    // A stand-alone object record (its list link points to itself) is not
    // constant: containers holding it are rebuilt.
    alignas(object) unsigned char record[sizeof(object)] = {};
    object *alone = reinterpret_cast<object *>(record);
    alone->next = alone;
    // High enough that the releases in this test can't bring the count to zero, which would try to
    // free a record that lives on the stack.
    alone->refs = 1000;
    svalue placeholder = {T_OBJECT, 0, {.object = alone}};
    mapping *holding = allocate_mapping(1);
    mapping_insert(holding, &one, &placeholder);
    // Equal elements become allocate: three zeros need only a size, a single argument, while two
    // equal strings need the size and the value, an argument list. An object between two integers
    // prevents a constant and leads to aggregate.
    struct {
        const char *name;
        svalue value;
        const char *call; // null: a constant node of the value
        int arguments;    // of the call: 0 none, 1 one node, 2 an argument list
    } rows[] = {
        {"empty array", array_of({}), "aggregate", 0},
        {"one element", array_of({two}), "aggregate", 1},
        {"zeros", array_of({zero, zero, zero}), "allocate", 1},
        {"repeated string", array_of({w, w}), "allocate", 2},
        {"constant elements", array_of({one, two}), nullptr, 0},
        {"elements to rebuild", array_of({one, placeholder, two}), "aggregate", 2},
        {"empty mapping", {T_MAPPING, 0, {.mapping = empty}}, "aggregate_mapping", 0},
        {"mapping to rebuild", {T_MAPPING, 0, {.mapping = holding}}, "mkmapping", 2},
        {"integer", one, nullptr, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        node_s *n = make_node_from_value(&r.value);
        if (!r.call) {
            ASSERT_EQ(n->kind, F_CONSTANT);
            EXPECT_EQ(n->u.sval.type, r.value.type);
            // Equal pointers show that the constant refers to the very same array and not to a
            // copy.
            EXPECT_EQ(n->u.sval.u.ptr, r.value.u.ptr);
        } else {
            EXPECT_EQ(called(n), r.call);
            const int argument_kind[] = {0, F_CONSTANT, F_ARG_LIST};
            EXPECT_EQ(CDR(n) ? CDR(n)->kind : 0, argument_kind[r.arguments]);
        }
        release_node(n);
        // Drops the reference the row owns, after the node has released its own. The string's
        // original reference is separate and is dropped after the loop.
        free_svalue(&r.value);
    }
    free_string(word);
}
TEST_F(NodeConstructors, TheObjectsBeingBuiltBecomeCallsThatReachThem) {
    // Kept because Vesk_compiler points to another state once the nested program starts.
    compiler_state *outer = Vesk_compiler;
    int f = vesk_add_function2("f", drop_args, "function(:int)", 0, 0);
    svalue outer_self = {T_OBJECT, 0, {.object = outer->fake_object}};
    // A function of an object carries its identifier number in the subtype, so f must fit 16 bits.
    // Both values borrow the fake object without adding a reference, and so are not freed.
    svalue outer_f = {T_FUNCTION, uint16_t(f), {.object = outer->fake_object}};

    node_s *self = make_node_from_value(&outer_self);
    EXPECT_EQ(called(self), "this_object");
    EXPECT_EQ(CDR(self), nullptr);
    release_node(self);
    node_s *own = make_node_from_value(&outer_f);
    EXPECT_EQ(own->kind, F_EXTERNAL);
    EXPECT_EQ(own->u.integer.a, outer->new_program->id);
    EXPECT_EQ(own->u.integer.b, f);
    release_node(own);

    debug_start_new_program(__LINE__, "nested.cpp");
    program *nested = Vesk_compiler->new_program;
    node_s *reached = make_node_from_value(&outer_self);
    // Read from the outside in, the tree is function_object(object_program(this_object())): each
    // call has the next as its only argument, leading from the nested object to the one around it.
    EXPECT_EQ(called(reached), "function_object");
    EXPECT_EQ(called(CDR(reached)), "object_program");
    EXPECT_EQ(called(CDR(CDR(reached))), "this_object");
    EXPECT_EQ(nested->flags & 0x1080, 0x1080);
    EXPECT_FALSE(outer->new_program->flags & PROGRAM_USES_PARENT);
    release_node(reached);
    node_s *outer_function = make_node_from_value(&outer_f);
    // A function of the outer object needs no such chain: the node names the outer program by id,
    // just as it did from within that program.
    EXPECT_EQ(outer_function->kind, F_EXTERNAL);
    EXPECT_EQ(outer_function->u.integer.a, outer->new_program->id);
    release_node(outer_function);
    auto *storage = reinterpret_cast<fake_object_storage *>(Vesk_compiler->fake_object->storage);
    // The nested fake object's storage links to the outer one, so the object around it can be
    // found while both are still being built.
    EXPECT_EQ(storage->enclosing, outer->fake_object);
    do_free_program(debug_end_program());
}
} // namespace
