// Local scopes: declaring, finding across closures, and ending blocks.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "compiler/local_scopes.h"
#include "program/program.h"
#include "support/type_test_support.h"
#include "strings/format.h"

namespace {
// Nodes are stood in for by their descriptions.
std::vector<std::string> nodes;
// Holds what came through fake_warning_at, as "file:line: text". Other diagnostics go to standard
// error and are caught by diagnostics_of.
std::vector<std::string> positioned_warnings;

// An index in the guise of a pointer stays good when the vector grows, which an address of an
// element would not. Adding 1 happens by itself, as the size is taken after the push.
node_s *remember(std::string text) {
    nodes.push_back(std::move(text));
    return reinterpret_cast<node_s *>(nodes.size()); // index + 1, never null
}
// Takes back the 1, so a null node must not be passed. The reference lasts until the next
// remember, which is why the callers build their new text before calling it.
std::string &node_text(node_s *n) { return nodes[reinterpret_cast<size_t>(n) - 1]; }

// In these tests only mixed admits void.
int fake_subtype(vesk_type *a, vesk_type *b) {
    return a == b || (a == void_type_string && b == mixed_type_string);
}
node_s *fake_local_node(int32_t number, int32_t depth) {
    return remember("local " + std::to_string(number) + " depth " + std::to_string(depth));
}
node_s *fake_copy(node_s *n) { return remember("copy of " + node_text(n)); }
// Descriptions stay in the list until SetUp clears it, so the numbers held by other nodes do not
// shift.
void fake_free(node_s *) {}
node_s *fake_append_clear(node_s *n, int32_t number) {
    return remember(node_text(n) + ", clear " + std::to_string(number));
}
// Formats with the program's own string builder because the messages use %S for a vesk_string,
// which the standard printf family does not read that way. The position goes in first and the
// message is appended to it.
void fake_warning_at(vesk_string *file, int32_t line, const char *fmt, ...) {
    string_builder sb;
    init_string_builder(&sb, 0);
    va_list args;
    va_start(args, fmt);
    string_builder_sprintf(&sb, "%S:%d: ", file, int(line));
    string_builder_vsprintf(&sb, fmt, args);
    va_end(args);
    vesk_string *s = finish_string_builder(&sb);
    positioned_warnings.push_back(std::string(s->str, size_t(s->len)));
    free_string(s);
}
const local_scope_services fake_services = {fake_subtype, fake_local_node,   fake_copy,
                                            fake_free,    fake_append_clear, fake_warning_at};

class LocalScopes : public type_test::TypeTest {
protected:
    compiler_state compiler = {};
    // Starts without a scope, so a test must push one before it declares a local.
    local_scope_chain chain = {nullptr, &fake_services};
    vesk_string *x = nullptr, *y = nullptr, *file = nullptr;

    void SetUp() override {
        TypeTest::SetUp();
        // Pass two is where unused locals are reported; tests of the first pass switch to 1.
        compiler.compiler_pass = 2;
        file = make_shared_string("f.vesk");
        compiler.current_file = file;
        // Stored with each local as it is declared. Tests move it on afterwards to see that a
        // message gives the line of the declaration.
        compiler.current_line = 3;
        Vesk_compiler = &compiler;
        x = make_shared_string("x");
        y = make_shared_string("y");
        nodes.clear();
        positioned_warnings.clear();
    }
    // Scopes left by the test are popped first, while the compiler state and the names they refer
    // to still exist.
    void TearDown() override {
        while (chain.current) pop_local_scope(&chain);
        Vesk_compiler = nullptr;
        free_string(x);
        free_string(y);
        free_string(file);
        TypeTest::TearDown();
    }
    // Adds a reference on each call, one for every declaration the type is handed to.
    vesk_type *int_type() {
        add_type_ref(int_type_string);
        return int_type_string;
    }
    // Runs the body and gives what it wrote to standard error.
    template <class Body> std::string diagnostics_of(Body body) {
        testing::internal::CaptureStderr();
        body();
        return testing::internal::GetCapturedStderr();
    }
};
} // namespace

TEST_F(LocalScopes, NewScopeHasTheCreationDefaults) {
    local_scope *s = push_local_scope(&chain, SCOPE_LOOKS_OUTWARD);
    EXPECT_EQ(chain.current, s);
    EXPECT_EQ(s->previous, nullptr);
    EXPECT_EQ(s->last_block_level, -1);
    EXPECT_EQ(s->num_args, -1);
    EXPECT_EQ(s->current_function_number, -2);
    EXPECT_EQ(s->recur_label, -1);
    EXPECT_EQ(s->recur_copy, 0);
    EXPECT_EQ(s->opt_flags, 36);
    EXPECT_EQ(s->lexical_scope, SCOPE_LOOKS_OUTWARD);
    local_scope *inner = push_local_scope(&chain, 0);
    EXPECT_EQ(inner->previous, s);
    pop_local_scope(&chain);
    EXPECT_EQ(chain.current, s);
}

TEST_F(LocalScopes, TheTwoHundredFiftySixthLocalIsRefused) {
    push_local_scope(&chain, 0);
    // Fills slots 0 to 254. The next declaration gives -1 and leaves the count at 255.
    for (int i = 0; i < 255; i++) {
        vesk_string *name = make_shared_string(("v" + std::to_string(i)).c_str());
        EXPECT_EQ(add_local_name(&chain, name, int_type(), nullptr), i);
        free_string(name);
    }
    EXPECT_EQ(diagnostics_of([&] { EXPECT_EQ(add_local_name(&chain, x, int_type(), nullptr), -1); }),
              "Too many local variables: no space for local variable x.\n");
    EXPECT_EQ(chain.current->max_number_of_locals, 255);
}

TEST_F(LocalScopes, DuplicatesInOneBlockAreErrorsAndInnerBlocksHide) {
    push_local_scope(&chain, 0);
    // The current block begins at slot 0, so the first x belongs to it and the second is a
    // duplicate. The duplicate is reported but still gets slot 1.
    chain.current->last_block_level = 0;
    add_local_name(&chain, x, int_type(), nullptr);
    compiler.current_line = 9;
    EXPECT_EQ(diagnostics_of([&] { EXPECT_EQ(add_local_name(&chain, x, int_type(), nullptr), 1); }),
              "Duplicate local variable x, previous declaration on line 3\n\n");
    // Now slots 0 and 1 lie outside the block, and a third x in slot 2 hides them without
    // complaint.
    chain.current->last_block_level = 2;
    EXPECT_EQ(diagnostics_of([&] { EXPECT_EQ(add_local_name(&chain, x, int_type(), nullptr), 2); }), "");
    // The newest one is found.
    EXPECT_EQ(find_local_name(&chain, x), 2);
    EXPECT_EQ(find_local_name(&chain, y), -1);
}

TEST_F(LocalScopes, VoidLocalsBecomeZeroAndTypesAdmittingVoidCountAsUsed) {
    push_local_scope(&chain, 0);
    add_type_ref(void_type_string);
    EXPECT_EQ(diagnostics_of([&] { add_local_name(&chain, x, void_type_string, nullptr); }),
              "Local variable x is void.\n\n"
              "Warning: Declaring local variable x with type void (converted to type zero).\n");
    EXPECT_EQ(chain.current->variable[0].type, zero_type_string);
    // Pass one gives the error about void but not the warning about the conversion.
    compiler.compiler_pass = 1;
    add_type_ref(void_type_string);
    EXPECT_EQ(diagnostics_of([&] { add_local_name(&chain, y, void_type_string, nullptr); }),
              "Local variable y is void.\n\n");
    add_type_ref(mixed_type_string);
    add_local_name(&chain, y, mixed_type_string, nullptr);
    // Slot 2 is the third declaration. fake_subtype lets mixed admit void, so the local is marked
    // as used from the start, while the int-like zero in slot 0 is not.
    EXPECT_EQ(chain.current->variable[2].flags, LOCAL_VARIABLE_USED);
    EXPECT_EQ(chain.current->variable[0].flags, 0);
}

TEST_F(LocalScopes, UnusedLocalsWarnInPassTwoAtTheirDeclaration) {
    push_local_scope(&chain, 0);
    add_local_name(&chain, x, int_type(), nullptr);
    compiler.current_line = 4;
    add_local_name(&chain, y, int_type(), nullptr);
    // Finding a local marks it as used, so only x is left to warn about.
    find_local_name(&chain, y);
    node_s *n = pop_local_variables(&chain, 0, remember("body"));
    EXPECT_EQ(node_text(n), "body, clear 1, clear 0");
    EXPECT_EQ(positioned_warnings, std::vector<std::string>{"f.vesk:3: Unused local variable x."});
    compiler.compiler_pass = 1;
    positioned_warnings.clear();
    add_local_name(&chain, x, int_type(), nullptr);
    EXPECT_EQ(pop_local_variables(&chain, 0, nullptr), nullptr);
    EXPECT_TRUE(positioned_warnings.empty());
}

TEST_F(LocalScopes, ClosuresFindOuterLocalsWhichKeepTheirSlots) {
    local_scope *outer = push_local_scope(&chain, 0);
    add_local_name(&chain, y, int_type(), nullptr);
    // The node given here is a constant definition, so a lookup of x gives a copy of it and not an
    // access to slot 1.
    add_local_name(&chain, x, int_type(), remember("constant x"));
    local_scope *middle = push_local_scope(&chain, SCOPE_LOOKS_OUTWARD);
    local_scope *inner = push_local_scope(&chain, SCOPE_LOOKS_OUTWARD);
    node_s *found = find_lexical_local(&chain, y);
    ASSERT_NE(found, nullptr);
    // The depth counts the scopes crossed: from inner past middle to outer is 2.
    EXPECT_EQ(node_text(found), "local 0 depth 2");
    EXPECT_EQ(node_text(find_lexical_local(&chain, x)), "copy of constant x");
    // Both scopes that were crossed are marked, also the middle one that names no outer local
    // itself; the scope that owns the locals gets a flag of its own.
    EXPECT_EQ(inner->lexical_scope, SCOPE_LOOKS_OUTWARD | SCOPE_USES_OUTER_LOCAL);
    EXPECT_EQ(middle->lexical_scope, SCOPE_LOOKS_OUTWARD | SCOPE_USES_OUTER_LOCAL);
    EXPECT_EQ(outer->lexical_scope, SCOPE_LOCAL_USED_INSIDE);
    EXPECT_EQ(outer->min_number_of_locals, 2);
    vesk_string *other = make_shared_string("other");
    EXPECT_EQ(find_lexical_local(&chain, other), nullptr);
    pop_local_scope(&chain);
    pop_local_scope(&chain);
    // The block that declared them ends: both slots stay, under empty names.
    pop_local_variables_keeping(&chain, 0, nullptr);
    EXPECT_EQ(outer->current_number_of_locals, 2);
    EXPECT_EQ(find_local_name(&chain, y), -1);
    // The new local goes to slot 2. Reusing 0 or 1 would overwrite a variable that a closure may
    // still hold.
    EXPECT_EQ(add_local_name(&chain, other, int_type(), nullptr), 2);
    free_string(other);
    EXPECT_TRUE(positioned_warnings.empty());
}

TEST_F(LocalScopes, AScopeThatDoesNotLookOutwardStopsTheSearch) {
    push_local_scope(&chain, 0);
    add_local_name(&chain, x, int_type(), nullptr);
    // Flag 0 closes this scope to the outside, so the x of the scope below it is not found. Once
    // it declares its own x, the lookup gives depth 0 and sets no flag.
    push_local_scope(&chain, 0);
    EXPECT_EQ(find_lexical_local(&chain, x), nullptr);
    add_local_name(&chain, x, int_type(), nullptr);
    EXPECT_EQ(node_text(find_lexical_local(&chain, x)), "local 0 depth 0");
    EXPECT_EQ(chain.current->lexical_scope, 0);
}
