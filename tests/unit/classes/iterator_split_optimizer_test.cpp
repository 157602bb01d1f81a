// The compile-time hook of string_split_iterator: a split of a string whose
// separators were replaced by the split character first becomes one split
// on all of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "library/builtin_table.h"
#include "classes/iterator_split_optimizer.h"
#include "program/builtin_constants.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "support/class_support.h"
#include "values/array.h"
#include "strings/stralloc.h"

namespace {

// Gives the name split a function to refer to. The tests compare syntax trees, so the stub only
// drops its arguments and leaves no result.
void split_stub(int args) { pop_n_elems(args); }

// Nodes are built inside an open program, so each test starts one in SetUp and closes it in
// TearDown, before the base class cleans up. The function split is registered once, with a type
// loose enough for the argument lists of all the cases.
class SplitOptimizerTest : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        init_builtin_constants();
        init_program_support();
        init_builtin_efuns();
        add_efun("split", split_stub, "function(mixed...: mixed)", 0);
    }
    static void TearDownTestSuite() { exit_builtin_constants(); }
    void SetUp() override { debug_start_new_program(__LINE__, "split.cpp"); }
    void TearDown() override {
        // The result can be null, so it is checked before it is freed.
        program *p = debug_end_program();
        if (p) do_free_program(p);
        ClassTest::TearDown();
    }
};

// Builds a list that leans to the left: a, b, c becomes ((a, b), c). A single argument stands for
// itself without a list node, and no arguments give null.
node_s *list_of(const std::vector<node_s *> &arguments) {
    node_s *list = nullptr;
    for (node_s *a : arguments) list = list ? make_node(F_ARG_LIST, list, a) : a;
    return list;
}

node_s *call(const char *name, const std::vector<node_s *> &arguments) {
    return make_efun_call_node(name, list_of(arguments));
}

node_s *text(const char *s) {
    vesk_string *str = make_shared_string(s);
    node_s *n = make_string_node(str);
    // Drops the reference that make_shared_string gave; the node is used on after this, so it must
    // hold its own.
    free_string(str);
    return n;
}

node_s *strings(const std::vector<const char *> &items) {
    array *a = allocate_array(ptrdiff_t(items.size()));
    // Each array slot takes over the reference of its new string, so there is nothing to release
    // per item. Only the array is freed, once the constant node has been made.
    for (size_t i = 0; i < items.size(); i++) a->item[i] = {T_STRING, 0, {.string = make_shared_string(items[i])}};
    a->type_field = BIT_STRING;
    svalue v = {T_ARRAY, 0, {.array = a}};
    node_s *n = make_constant_node(&v);
    free_array(a);
    return n;
}

// Undoes list_of. Visiting the left branch before the right one yields the arguments in source
// order however the list nodes are nested, and a null branch adds nothing.
void flatten(node_s *n, std::vector<node_s *> &out) {
    if (!n) return;
    if (n->kind == F_ARG_LIST) {
        flatten(CAR(n), out);
        flatten(CDR(n), out);
        return;
    }
    out.push_back(n);
}

// Prints integers only, which is enough for the separator sets expected below. An array of strings
// such as ({";"}) therefore appears as ({?}).
std::string shape_of_value(const svalue *v) {
    if (v->type == T_INT) return std::to_string(v->u.integer);
    return "?";
}

// The call as text: constants by value, calls by name and arguments.
std::string shape(node_s *n) {
    if (n->kind == F_CONSTANT) {
        const svalue &v = n->u.sval;
        if (v.type == T_INT) return std::to_string(v.u.integer);
        if (v.type == T_STRING) return "\"" + text_of(v.u.string) + "\"";
        if (v.type == T_ARRAY) {
            std::string s = "({";
            for (int32_t i = 0; i < v.u.array->size; i++)
                s += (i ? "," : "") + shape_of_value(&v.u.array->item[i]);
            return s + "})";
        }
        // The function being called is itself a constant and prints as its name. Constants of
        // other types fall through to the "?" at the end.
        if (v.type == T_FUNCTION) return text_of(v.u.efun->name);
    }
    // The left child is the function and the right child its argument list, so split("s", 44) is
    // put together from both.
    if (n->kind == F_APPLY) {
        std::vector<node_s *> arguments;
        flatten(CDR(n), arguments);
        std::string s = shape(CAR(n)) + "(";
        for (size_t i = 0; i < arguments.size(); i++) s += (i ? ", " : "") + shape(arguments[i]);
        return s + ")";
    }
    return "?";
}

// In the first case replace turns each ";" into "," and split then cuts at ",", which is the same
// as cutting "a;b" at either character: codes 44 and 59. The split character comes first in the
// set and the replaced ones follow in their own order, as 44, 59, 58 in the second case. Further
// arguments are carried over.
TEST_F(SplitOptimizerTest, ReplacedSeparatorsJoinTheSplitSet) {
    const int comma = ',';
    // The trees are built while this table is initialised. Each row owns its call until the loop
    // releases it.
    struct {
        const char *name;
        node_s *call;
        // Null means that the hook must decline. The joined split would not be equivalent when a
        // separator or the replacement has two characters, or when split cuts at another character
        // than the one put in.
        const char *result;
    } cases[] = {
        {"constant array",
         call("split", {call("replace", {text("a;b"), strings({";"}), call("allocate", {make_int_node(1), text(",")})}),
                        make_int_node(comma)}),
         "split(\"a;b\", ({44,59}))"},
        {"aggregate, further arguments",
         call("split", {call("replace", {text("s"), call("aggregate", {text(";"), text(":")}),
                                         call("allocate", {make_int_node(2), text(",")})}),
                        make_int_node(comma), make_int_node(1)}),
         "split(\"s\", ({44,59,58}), 1)"},
        {"more replacements than strings",
         call("split", {call("replace", {text("s"), strings({";", ":"}), call("allocate", {make_int_node(3), text(",")})}),
                        make_int_node(comma)}),
         nullptr},
        {"split code other than the replacement",
         call("split", {call("replace", {text("s"), strings({";"}), call("allocate", {make_int_node(1), text(",")})}),
                        make_int_node(';')}),
         nullptr},
        {"a string of two characters replaced",
         call("split", {call("replace", {text("s"), strings({";;"}), call("allocate", {make_int_node(1), text(",")})}),
                        make_int_node(comma)}),
         nullptr},
        {"replacement of two characters",
         call("split", {call("replace", {text("s"), strings({";"}), call("allocate", {make_int_node(1), text(",,")})}),
                        make_int_node(comma)}),
         nullptr},
        {"no replacements",
         call("split", {call("replace", {text("s"), strings({}), call("allocate", {make_int_node(0), text(",")})}),
                        make_int_node(comma)}),
         nullptr},
        {"no replace", call("split", {text("s"), make_int_node(comma)}), nullptr},
        {"no split code", call("split", {call("replace", {text("s"), strings({";"}),
                                                          call("allocate", {make_int_node(1), text(",")})})}),
         nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the hook runs, so that a change made to the original tree shows up
        // afterwards.
        std::string before = shape(c.call);
        node_s *r = split_iterator_optimizer(c.call);
        if (c.result) {
            // Has to stop the test, since the following lines read through r.
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(shape(r), c.result);
            EXPECT_EQ(CAR(r), CAR(c.call)); // the same function node
            // The new call and the old one share nodes, yet each holds its own references, so both
            // are released.
            release_node(r);
        } else {
            EXPECT_EQ(r, nullptr);
        }
        EXPECT_EQ(shape(c.call), before); // the call itself is not changed
        release_node(c.call);
    }
}

} // namespace
