/*
 * Loads shared libraries through f_load_module and checks the program, error and list record each
 * load leaves, along with the symbol table by which modules share pointers. Most cases go through
 * load(), which pushes a path, makes the call under throws() and returns either a program with a
 * reference of its own or null with the error still in throw_value. The receiver of a program must
 * free it, and the receiver of null must drop the throw, which load_error() does after copying the
 * message. Cases that look at dynamic_module_list first save its head, so records from earlier
 * loads in the process do not disturb them.
 */
#include "main/dynamic_module.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "library/builtin_table.h"
#include "program/builtin_constants.h"
#include "program/callable.h"
#include "support/class_support.h"
#include "values/mapping.h"

namespace {

// The directory is fixed when the test is compiled, so the module libraries have to be there
// before it runs.
std::string module_path(const std::string &name) {
    return std::string(VESK_TEST_MODULE_DIR) + "/" + name + ".so";
}

class DynamicModuleTest : public ErrorClassTest {
protected:
    void TearDown() override {
        // The hook is process-wide. Left set, it would send a later case's absent symbols to
        // record_resolv, so it is cleared before the base class tears down.
        resolv_module_in_master = nullptr;
        ErrorClassTest::TearDown();
    }
};

// load_module(path): the program, or null after a throw (left in
// throw_value).
program *load(const std::string &path) {
    program *p = nullptr;
    if (throws([&] {
            push_string(make_shared_binary_string(path.data(), ptrdiff_t(path.size())));
            f_load_module(1);
            EXPECT_EQ(Vesk_sp()[-1].type, T_PROGRAM);
            p = Vesk_sp()[-1].u.program;
            // The reference is taken before the pop, because popping gives up the one the stack
            // holds and the program could otherwise be gone when the caller gets it.
            p->refs++;
            pop_stack();
        }))
        return nullptr;
    return p;
}

// The message of the error that loading raises, the throw dropped.
std::string load_error(const std::string &path) {
    program *p = load(path);
    // A load that succeeds against expectation is recorded as a failure, and its program is then
    // released so that the case can go on with an empty message.
    EXPECT_EQ(p, nullptr) << path;
    if (p) {
        do_free_program(p);
        return "";
    }
    // The text is copied out first, since drop_throw() discards the value it is read from.
    std::string message = thrown_message();
    drop_throw();
    return message;
}

// Calls the method of the object by name with integer arguments; the
// integer result.
INT_TYPE call_method(object *o, const char *name, std::vector<INT_TYPE> args) {
    vesk_string *n = make_shared_string(name);
    int ref = find_reference_by_name(o->prog, n);
    free_string(n);
    EXPECT_GE(ref, 0) << name;
    // Arguments are pushed in order, the first lying deepest. mega_apply() takes that many values
    // off the stack and leaves one result in their place, which is why the result is read at -1
    // and popped.
    for (INT_TYPE a : args) push_int(a);
    mega_apply(APPLY_LOW, int(args.size()), o, ref);
    EXPECT_EQ(Vesk_sp()[-1].type, T_INT);
    INT_TYPE result = Vesk_sp()[-1].u.integer;
    pop_stack();
    return result;
}

// The value of a constant of the program, which must be an integer.
INT_TYPE integer_constant(program *p, const char *name) {
    vesk_string *n = make_shared_string(name);
    int ref = find_reference_by_name(p, n);
    free_string(n);
    EXPECT_GE(ref, 0) << name;
    if (ref < 0) return -1;
    identifier *id = ID_FROM_INT(p, ref);
    // The offset is an index into the constants of the program that defines the identifier. For an
    // inherited constant that is not p, so the table is reached through the inherit.
    const svalue &v = INHERIT_FROM_INT(p, ref)->prog->constants[id->func.offset].sval;
    EXPECT_EQ(v.type, T_INT);
    return v.u.integer;
}

// A string variable of an object, "" when it is 0.
std::string string_variable(object *o, const char *name) {
    vesk_string *n = make_shared_string(name);
    int ref = find_reference_by_name(o->prog, n);
    free_string(n);
    EXPECT_GE(ref, 0) << name;
    identifier *id = ID_FROM_INT(o->prog, ref);
    // The address is the object's storage, plus where the defining class's part starts, plus the
    // variable's offset in that part. The slot holds a bare pointer without a type tag, and null
    // stands for 0.
    const short_svalue *slot = reinterpret_cast<const short_svalue *>(
        o->storage + INHERIT_FROM_INT(o->prog, ref)->storage_offset + id->func.offset);
    return slot->string ? text_of(slot->string) : "";
}

// The lengths come from strlen(), so this helper cannot pass a name that contains a NUL; the
// export case calls the import function directly for that.
void *import(const char *name, const char *module) {
    return vesk_module_import_symbol(name, ptrdiff_t(strlen(name)), module,
                                     ptrdiff_t(strlen(module)));
}

TEST_F(DynamicModuleTest, ModuleClassIsClonedAndCalledAndLoadedOnce) {
    dynamic_module *before = dynamic_module_list;
    program *p = load(module_path("counter_module"));
    ASSERT_NE(p, nullptr) << thrown_message();
    // A fresh load puts its record at the head of the list, so the former head comes right after
    // it.
    EXPECT_EQ(dynamic_module_list->next, before);
    EXPECT_EQ(dynamic_module_list->module_prog, p);
    EXPECT_TRUE(callable_registration_flags & CALLABLE_AFTER_DYNAMIC_MODULE);
    // Functions registered from now on carry the mark.
    callable *later = make_callable(nullptr, "later", "function(:void)", 0, nullptr, nullptr);
    EXPECT_TRUE(later->internal_flags & CALLABLE_AFTER_DYNAMIC_MODULE);
    really_free_callable(later);
    EXPECT_EQ(integer_constant(p, "answer"), 42);

    object *o = debug_clone_object(p, 0);
    // The sum is kept in the object between calls: 0 + 5 gives 5, then 5 - 7 gives -2.
    EXPECT_EQ(call_method(o, "add", {5}), 5);
    EXPECT_EQ(call_method(o, "add", {-7}), -2);
    // The module's method checks its arguments through the core.
    vesk_string *add = make_shared_string("add");
    int add_ref = find_reference_by_name(p, add);
    free_string(add);
    EXPECT_EQ(error_of([&] {
                  push_string(make_shared_string("x"));
                  mega_apply(APPLY_LOW, 1, o, add_ref);
              }),
              "Bad argument 1 to add(). Expected int.\n");
    do_free_object(o);

    // The same name again: the same program, the library not called again.
    program *again = load(module_path("counter_module"));
    EXPECT_EQ(again, p);
    EXPECT_EQ(dynamic_module_list->next, before);
    // The module exports its own count of initialisations, which must still be 1 after two loads
    // of the same path.
    const int *inits = static_cast<const int *>(import("counter_inits", "counter"));
    ASSERT_NE(inits, nullptr);
    EXPECT_EQ(*inits, 1);
    // Both loads handed out a reference to the same program, so it is released twice although the
    // pointers are equal.
    do_free_program(again);
    do_free_program(p);
}

TEST_F(DynamicModuleTest, ModuleUsesAFunctionThatAnotherModuleExports) {
    // No resolver is set here, so the exporting module has to be loaded before the one that
    // imports from it.
    program *counter = load(module_path("counter_module"));
    ASSERT_NE(counter, nullptr) << thrown_message();
    program *importer = load(module_path("importer_module"));
    ASSERT_NE(importer, nullptr) << thrown_message();
    object *o = debug_clone_object(importer, 0);
    EXPECT_EQ(call_method(o, "twice", {21}), 42);
    do_free_object(o);
    do_free_program(importer);
    do_free_program(counter);
}

TEST_F(DynamicModuleTest, EntryPointsMayCarryALeadingUnderscore) {
    // Despite its file name, this module is expected to load.
    program *p = load(module_path("faulty_module_3"));
    ASSERT_NE(p, nullptr) << thrown_message();
    EXPECT_EQ(integer_constant(p, "underscored"), 1);
    do_free_program(p);
}

TEST_F(DynamicModuleTest, LibrariesWithoutAnEntryPointLeaveNoRecord) {
    struct row {
        const char *module;
        const char *missing;
    };
    for (const row &r : {row{"faulty_module_1", "vesk_module_init"}, row{"faulty_module_2", "vesk_module_exit"}}) {
        dynamic_module *before = dynamic_module_list;
        const std::string path = module_path(r.module);
        EXPECT_EQ(load_error(path),
                  std::string(r.missing) + " missing in dynamic module \"" + path + "\".\n");
        EXPECT_EQ(dynamic_module_list, before);
    }
}

TEST_F(DynamicModuleTest, InitWithErrorsCallsExitAndLeavesNoRecord) {
    dynamic_module *before = dynamic_module_list;
    const std::string path = module_path("faulty_module_4");
    EXPECT_EQ(load_error(path), "Failed to initialize dynamic module \"" + path + "\".\n");
    EXPECT_EQ(dynamic_module_list, before);
    // The symbol serves as evidence that the exit function ran: with no resolver set, a name that
    // nobody exported would import as null.
    EXPECT_NE(import("faulty_exit_ran", "faulty"), nullptr);
    EXPECT_EQ(Vesk_compiler, nullptr);
}

TEST_F(DynamicModuleTest, ThrowingInitReleasesItsProgramsAndLeavesNoRecord) {
    dynamic_module *before = dynamic_module_list;
    // The second attempt shows that the first left nothing behind that changes the outcome: the
    // same path throws the same message again.
    for (int attempt = 0; attempt < 2; attempt++) {
        EXPECT_EQ(load_error(module_path("faulty_module_5")), "The module cannot start.\n");
        EXPECT_EQ(dynamic_module_list, before);
        // The nested compilation the init left open is closed too.
        EXPECT_EQ(Vesk_compiler, nullptr);
    }
}

TEST_F(DynamicModuleTest, FailedLoadsThrowModuleLoadErrors) {
    // The process id keeps test runs at the same time from sharing the file.
    const std::string junk_path =
        testing::TempDir() + "dynamic_module_test_junk_" + std::to_string(getpid()) + ".so";
    FILE *junk = fopen(junk_path.c_str(), "w");
    ASSERT_NE(junk, nullptr);
    fputs("not a library\n", junk);
    fclose(junk);
    // Starting at 12 characters and growing by 10, the path reaches 1022, which still passes the
    // loop's test, and so ends at 1032.
    std::string long_path = "/nonexistent";
    while (long_path.size() <= 1023) long_path += "/directory";
    const std::string missing = "The specified module could not be found.";
    struct row {
        std::string path;
        bool found; // the loader found a file
    };
    for (const row &r : {row{"/nonexistent/module.so", false}, row{"no_such_module_anywhere.so", false},
                         row{long_path, false}, row{junk_path, true}}) {
        SCOPED_TRACE(r.path);
        ASSERT_EQ(load(r.path), nullptr);
        ASSERT_EQ(throw_value.type, T_OBJECT);
        // The object is borrowed from throw_value, so the checks on it come before drop_throw().
        object *e = throw_value.u.object;
        EXPECT_EQ(e->prog, module_load_error_program);
        EXPECT_EQ(string_variable(e, "path"), r.path);
        const std::string reason = string_variable(e, "reason");
        if (r.found) {
            // The loader's own message, which names the file.
            EXPECT_EQ(reason.rfind(r.path, 0), 0u) << reason;
        } else {
            EXPECT_EQ(reason, missing);
        }
        // A path of more than 1023 bytes is left out of the message, as with the 1032-byte row,
        // though the error's path variable still holds it in full.
        const std::string expected = r.path.size() > 1023 ? "load_module() failed: " + reason + "\n"
                                                           : "load_module(\"" + r.path + "\") failed: " + reason + "\n";
        EXPECT_EQ(thrown_message(), expected);
        drop_throw();
    }
    remove(junk_path.c_str());
}

TEST_F(DynamicModuleTest, RefusesAnythingButAPlainNarrowString) {
    // The value 0x100 does not fit in eight bits, which makes this a wide string. The narrow one
    // below is refused for the NUL inside it.
    static const p_wchar1 wide[] = {'m', 0x100};
    const std::vector<std::function<void()>> pushers = {
        [] { push_int(0); },
        [] { push_string(make_shared_binary_string1(wide, 2)); },
        [] { push_string(make_shared_binary_string("a\0b", 3)); },
    };
    for (const auto &push : pushers) {
        EXPECT_EQ(error_of([&] {
                      push();
                      f_load_module(1);
                  }),
                  "Bad argument 1 to load_module()\n");
    }
    EXPECT_EQ(error_of([] { f_load_module(0); }), "Bad argument 1 to load_module()\n");
}

// The master's resolv as a test sets it: it records the module names asked
// for and exports "late_symbol" when asked for "late".
std::vector<std::string> resolved;
int late_target = 0;
void record_resolv(vesk_string *module_name) {
    resolved.push_back(text_of(module_name));
    // Exporting from inside the hook is what lets the import that called it succeed; 11 is the
    // length of the name.
    if (text_of(module_name) == "late") vesk_module_export_symbol("late_symbol", 11, &late_target);
}

TEST_F(DynamicModuleTest, ImportAsksTheMasterToResolveTheModuleOfAnAbsentSymbol) {
    // Without a master an absent symbol stays absent.
    EXPECT_EQ(import("late_symbol", "late"), nullptr);

    resolved.clear();
    resolv_module_in_master = record_resolv;
    // The first look-up finds nothing, the hook runs and exports the symbol, and the import then
    // returns the new pointer.
    EXPECT_EQ(import("late_symbol", "late"), &late_target);
    EXPECT_EQ(resolved, std::vector<std::string>{"late"});
    // Now exported: found without asking.
    EXPECT_EQ(import("late_symbol", "late"), &late_target);
    EXPECT_EQ(resolved.size(), 1u);
    // Asked, but still absent.
    EXPECT_EQ(import("never_symbol", "never"), nullptr);
    EXPECT_EQ(resolved, (std::vector<std::string>{"late", "never"}));
}

TEST_F(DynamicModuleTest, ExportReplacesAnEarlierPointer) {
    int first = 0, second = 0;
    vesk_module_export_symbol("replaced_symbol", 15, &first);
    vesk_module_export_symbol("replaced_symbol", 15, &second);
    EXPECT_EQ(import("replaced_symbol", "m"), &second);
    // A name is its bytes, a NUL included.
    vesk_module_export_symbol("nul\0name", 8, &first);
    EXPECT_EQ(vesk_module_import_symbol("nul\0name", 8, "m", 1), &first);
    // The three bytes before the NUL are a different name, which nobody exported.
    EXPECT_EQ(import("nul", "m"), nullptr);
}

TEST_F(DynamicModuleTest, LoadModuleIsRegisteredAsAGlobalFunction) {
    // The constants mapping has to exist before the functions are registered in it.
    init_builtin_constants();
    init_builtin_efuns();
    const svalue *f = simple_mapping_string_lookup(get_builtin_constants(), "load_module");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->type, T_FUNCTION);
    ASSERT_EQ(f->subtype, SUBTYPE_CALLABLE);
    EXPECT_EQ(f->u.efun->function, f_load_module);
    EXPECT_EQ(f->u.efun->flags, 0x20);
    exit_builtin_constants();
}

// Before the error classes are registered a failed load throws the error
// array.
class DynamicModuleWithoutErrorClassesTest : public ClassTest {};

TEST_F(DynamicModuleWithoutErrorClassesTest, FailedLoadThrowsTheErrorArray) {
    // This is the condition the case depends on: with the class registered, the load would throw
    // an object instead of an array.
    ASSERT_EQ(module_load_error_program, nullptr);
    ASSERT_EQ(load("/nonexistent/module.so"), nullptr);
    EXPECT_EQ(throw_value.type, T_ARRAY);
    EXPECT_EQ(thrown_message(),
              "load_module(\"/nonexistent/module.so\") failed: The specified module could not be found.\n");
    drop_throw();
}

} // namespace
