// Descriptions of values: numbers and quoted strings, objects through their
// _sprintf and the master, functions, programs, the safe forms and the
// printers.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "program/builtin_constants.h"
#include "program/callable.h"
#include "program/line_numbers.h"
#include "support/class_support.h"
#include "values/describe_svalue.h"
#include "strings/format.h"
#include "strings/string_builder.h"
#include "base/heap.h"
#include "base/dynamic_buffer.h"
#include "io/fdlib.h"
#include "values/mapping.h"
#include "runtime/master.h"
#include "main/master_path.h"
#include "program/object.h"
#include "program/program_lookup.h"
#include "main/static_modules.h"
#include "support/text_support.h"

namespace {

constexpr char ANY_FUNCTION_TYPE[] = "\x04\x11\xfb\xfb";

// What the _sprintf of the test class answers: a text, an integer, or a
// text around the description of the object itself.
svalue sprintf_answer;
bool sprintf_describes_itself;
int sprintf_calls;
INT_TYPE sprintf_indent;

// A native function body: its arguments lie on top of the interpreter's stack, the options mapping
// last, and it must replace them by one result.
void test_sprintf(int args) {
    sprintf_calls++;
    mapping *options = Vesk_sp()[-1].u.mapping;
    sprintf_indent = simple_mapping_string_lookup(options, "indent")->u.integer;
    object *self = Vesk_interpreter_pointer->frame_pointer->current_object;
    // The indent and the current object are read first, because popping the arguments may release
    // the mapping.
    pop_n_elems(args);
    if (sprintf_describes_itself) {
        svalue me = {T_OBJECT, 0, {.object = self}};
        push_text(("X(" + described(&me) + ")").c_str());
        return;
    }
    // Pushes a counted copy, so the test keeps its answer for further calls and frees it itself.
    push_svalue(&sprintf_answer);
}

// f shares the body of _sprintf but is here for its name: it gives the tests a function value to
// describe. The caller owns the returned program reference.
program *class_with_sprintf() {
    debug_start_new_program(__LINE__, "describe.cpp");
    quick_add_function("_sprintf", 8, test_sprintf, ANY_FUNCTION_TYPE, 4, 0, 0);
    quick_add_function("f", 1, test_sprintf, ANY_FUNCTION_TYPE, 4, 0, 0);
    return debug_end_program();
}

class DescribeTest : public ClassTest {
protected:
    // The answer and the counter are globals that outlive a test, so each test starts with an
    // object that answers 0 and has not been asked.
    void SetUp() override {
        sprintf_answer = int_value(0);
        sprintf_describes_itself = false;
        sprintf_calls = 0;
    }
};

vesk_string *wide(const std::vector<p_wchar2> &chars) {
    return make_shared_binary_string2(chars.data(), ptrdiff_t(chars.size()));
}

TEST_F(DescribeTest, NumbersAndQuotedStrings) {
    const struct {
        svalue v;
        int indent;
        const char *text;
    } rows[] = {
        {int_value(-42), 0, "-42"},
        {{T_FLOAT, 0, {.float_number = 1.5f}}, 0, "1.5"},
        {str("a\nb"), 0, "\"a\\n\"\n\"b\""},
        {str("a\nb"), 4, "\"a\\n\"\n    \"b\""},
        {str("end\n"), 0, "\"end\\n\""},
        {str("\x01" "2"), 0, "\"\\1\"\"2\""},
        {str("\x01"), 0, "\"\\1\""},
        {str("\a\b\t\v\f\r\"\\"), 0, "\"\\a\\b\\t\\v\\f\\r\\\"\\\\\""},
        {string_value(wide({0x263a})), 0, "\"\\u263a\""},
        {string_value(wide({0x1f600})), 0, "\"\\U0001f600\""},
        {string_value(wide({-1})), 0, "\"\\Uffffffff\""},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(described(&r.v, r.indent), r.text);
        // The rows are const, so a copy is passed to be freed; it names the same reference, and
        // for numbers there is nothing to release.
        svalue v = r.v;
        free_svalue(&v);
    }
}

// Only the C locale's printable characters, 0x20 to 0x7e, stand for
// themselves, whatever the process's locale.
TEST_F(DescribeTest, QuotingFollowsTheCLocale) {
    std::string expected = "\"";
    std::vector<p_wchar2> bytes;
    // From 0x7f on each byte becomes an octal escape, 0x7f as \177 and 0xff as \377. The digits
    // come earlier in the run than any escape, so no quoted piece has to be split here.
    for (p_wchar2 ch = 0x20; ch < 0x100; ch++) {
        bytes.push_back(ch);
        char escape[8];
        snprintf(escape, sizeof escape, "\\%o", unsigned(ch));
        expected += ch == '"' ? "\\\"" : ch == '\\' ? "\\\\" : ch <= 0x7e ? std::string(1, char(ch)) : escape;
    }
    expected += "\"";
    // The returned text may be overwritten by a later setlocale call, so it is copied before the
    // loop changes the locale.
    std::string saved = setlocale(LC_ALL, nullptr);
    for (const char *locale : {"C", "C.UTF-8"}) {
        // A locale that is not installed is passed over, not counted as a failure.
        if (!setlocale(LC_ALL, locale)) continue;
        svalue v = string_value(wide(bytes));
        EXPECT_EQ(described(&v), expected) << locale;
        free_svalue(&v);
    }
    setlocale(LC_ALL, saved.c_str());
}

TEST_F(DescribeTest, ObjectsDescribeThemselvesWithSprintf) {
    program *p = class_with_sprintf();
    object *o = debug_clone_object(p, 0);
    svalue v = {T_OBJECT, 0, {.object = o}};
    const struct {
        svalue answer;
        const char *text;
    } rows[] = {
        {str("Thing()"), "Thing()"},
        {int_value(7), "(object returned illegal value from _sprintf)"},
        {int_value(0), "object"},
        // Unprintable characters become escapes; a 'u' or an escape after an
        // odd run of backslashes is marked so that it reads back.
        {str("a\tb\n"), "a\\u0009b\n"},
        {str("\\u \\\\u"), "\\uu \\\\u"},
        {str("\\\x01"), "\\u005c\\u0001"},
        {string_value(wide({'<', 0x263a, '>'})), "<\\u263a>"},
    };
    for (const auto &r : rows) {
        sprintf_answer = r.answer;
        EXPECT_EQ(described(&v, 4), r.text);
        // The object is told an indent two larger than the one described was given: 4 becomes 6.
        EXPECT_EQ(sprintf_indent, 6);
        free_svalue(&sprintf_answer);
    }
    // The last answer was freed in the loop, so the global must not go on pointing to it.
    sprintf_answer = int_value(0);
    // A description of the object inside its own _sprintf does not recurse.
    sprintf_describes_itself = true;
    sprintf_calls = 0;
    // The nested description finds the object already being described and falls back to "object",
    // so _sprintf runs once and wraps that word.
    EXPECT_EQ(described(&v), "X(object)");
    EXPECT_EQ(sprintf_calls, 1);
    sprintf_describes_itself = false;
    // The safe form asks no script code.
    sprintf_answer = str("Thing()");
    sprintf_calls = 0;
    dynamic_buffer saved;
    init_buf(&saved);
    safe_describe_svalue(&v, 0, nullptr);
    size_t length;
    // The text comes back as a heap block that the caller frees with dlfree, and its length is
    // returned separately.
    char *text = complex_free_buf(&saved, &length);
    EXPECT_EQ(std::string(text, length), "object");
    dlfree(text);
    EXPECT_EQ(sprintf_calls, 0);
    // Functions by name, programs, and destructed objects as 0.
    svalue f = {T_FUNCTION, uint16_t(find_identifier("f", p)), {.object = o}};
    // For a function of an object the subtype holds the identifier's index in the program, and the
    // name is found through it.
    EXPECT_EQ(described(&f), "f");
    svalue prog = {T_PROGRAM, 0, {.program = p}};
    EXPECT_EQ(described(&prog), "program");
    destruct_object(o, DESTRUCT_EXPLICIT);
    // The test's reference keeps the destructed record readable, so v and f may still point to it;
    // both now describe as 0.
    EXPECT_EQ(described(&v), "0");
    EXPECT_EQ(described(&f), "0");
    free_svalue(&sprintf_answer);
    do_free_object(o);
    do_free_program(p);
}

TEST_F(DescribeTest, ASafeDescriptionEndedByAnErrorLeavesScriptCallsOn) {
    program *p = class_with_sprintf();
    object *o = debug_clone_object(p, 0);
    svalue v = {T_OBJECT, 0, {.object = o}};
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    int margin = state->c_stack_margin;
    const char *here = static_cast<const char *>(__builtin_frame_address(0));
    // The margin takes up all the room below this frame, so the first stack check made further
    // down raises the error.
    state->c_stack_margin = int(here - state->c_stack_limit);
    dynamic_buffer saved;
    init_buf(&saved);
    EXPECT_EQ(error_of([&] { safe_describe_svalue(&v, 0, nullptr); }), "C stack overflow.\n");
    abandon_buf(&saved);
    state->c_stack_margin = margin;
    sprintf_answer = str("Thing()");
    // If the interrupted safe description had left script calls switched off, _sprintf would not
    // be asked and the text would be "object".
    EXPECT_EQ(described(&v), "Thing()");
    free_svalue(&sprintf_answer);
    do_free_object(o);
    do_free_program(p);
}

// A description that ends with an error, inside a formatted text or a
// printer, leaves the global buffer as it found it.
TEST_F(DescribeTest, AnErrorInADescriptionRestoresTheGlobalBuffer) {
    program *p = class_with_sprintf();
    object *o = debug_clone_object(p, 0);
    svalue v = {T_OBJECT, 0, {.object = o}};
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    int margin = state->c_stack_margin;
    const char *here = static_cast<const char *>(__builtin_frame_address(0));
    dynamic_buffer outer;
    init_buf(&outer);
    // Gives the outer buffer some contents, so that a description which wrote into it or replaced
    // it would show.
    my_strcat("kept");
    const dynamic_buffer before = vesk_global_buffer;
    string_builder sb;
    init_string_builder(&sb, 0);
    // Raised only after the buffer and the builder are set up, so that the error comes from the
    // two descriptions below.
    state->c_stack_margin = int(here - state->c_stack_limit);
    EXPECT_EQ(error_of([&] { string_builder_sprintf(&sb, "%O", &v); }), "C stack overflow.\n");
    EXPECT_EQ(error_of([&] { print_svalue(stderr, &v); }), "C stack overflow.\n");
    state->c_stack_margin = margin;
    // Both the block and the length must match the copy taken before. After that the outer buffer
    // is collected as usual and holds just "kept".
    EXPECT_EQ(vesk_global_buffer.data, before.data);
    EXPECT_EQ(vesk_global_buffer.length, before.length);
    free_string_builder(&sb);
    size_t length;
    char *text = complex_free_buf(&outer, &length);
    EXPECT_EQ(std::string(text, length), "kept");
    dlfree(text);
    do_free_object(o);
    do_free_program(p);
}

// Objects and programs that no script code describes show the file and
// line their program's line-number stream starts with.
TEST_F(DescribeTest, ObjectsAndProgramsShowTheirFileAndLine) {
    struct row {
        INT_TYPE line;
        const char *object_text, *program_text;
    } rows[] = {
        {12, "object(dir/thing.vesk:12)", "program(dir/thing.vesk:12)"},
        {0, "object(dir/thing.vesk)", "program(dir/thing.vesk)"},
    };
    vesk_string *file = make_shared_string("dir/thing.vesk");
    for (const row &r : rows) {
        program *p = allocate_program_record();
        set_program_source_line(p, r.line, file);
        // Only the program is looked at: it is unfinished, so nothing is asked.
        alignas(object) unsigned char record[sizeof(object)] = {};
        // The object is zeroed stack storage with only its program set, so it is not freed as an
        // object; the program is the one thing to release.
        object *o = reinterpret_cast<object *>(record);
        o->prog = p;
        svalue ov = {T_OBJECT, 0, {.object = o}}, pv = {T_PROGRAM, 0, {.program = p}};
        // A line of 0 leaves out the colon and the number and shows the file alone.
        EXPECT_EQ(described(&ov), r.object_text);
        EXPECT_EQ(described(&pv), r.program_text);
        do_free_program(p);
    }
    program *bare = allocate_program_record();
    svalue bv = {T_PROGRAM, 0, {.program = bare}};
    // With no source line recorded there is no file to show, so the bare word remains.
    EXPECT_EQ(described(&bv), "program");
    do_free_program(bare);
    free_string(file);
}

TEST_F(DescribeTest, NativeFunctionsByTheirName) {
    // With SUBTYPE_CALLABLE the function value holds the callable itself in place of an object and
    // an index. f takes over the reference, and freeing f releases c.
    callable *c = make_callable(test_sprintf, "native_one", "function(mixed:mixed)", 0, nullptr, nullptr);
    svalue f = {T_FUNCTION, SUBTYPE_CALLABLE, {.efun = c}};
    EXPECT_EQ(described(&f), "native_one");
    free_svalue(&f);
}

// What a printer writes, read back from a memory stream.
template <class Print> std::string printed(Print print) {
    char *data = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    print(stream);
    // open_memstream sets data and size for reading on a flush or close, so the stream is closed
    // before the string is made.
    fclose(stream);
    std::string text(data, size);
    // The stream's block comes from the C library's malloc, so it goes back with free and not with
    // dlfree.
    free(data);
    return text;
}

// The compact forms give a container as its kind and size, and cut a string after 80 characters:
// of 100, 80 are shown and 20 counted. The short forms take a bare union with its type beside it,
// and a null array pointer prints as 0.
TEST_F(DescribeTest, PrintersAndTheirCompactForms) {
    array *a = array_of({int_value(1), int_value(2)});
    svalue va = arr(a);
    mapping *m = allocate_mapping(1);
    svalue one = int_value(1);
    mapping_insert(m, &one, &one);
    svalue vm = {T_MAPPING, 0, {.mapping = m}};
    std::string long_text(100, 'x');
    svalue vs = str(long_text.c_str());
    svalue small = str("x");
    EXPECT_EQ(printed([&](FILE *f) { print_svalue(f, &va); }), "({ /* 2 elements */\n    1,\n    2\n})");
    EXPECT_EQ(printed([&](FILE *f) { safe_print_svalue(f, &small); }), "\"x\"");
    EXPECT_EQ(printed([&](FILE *f) { print_svalue_compact(f, &va); }), "array of size 2");
    EXPECT_EQ(printed([&](FILE *f) { safe_print_svalue_compact(f, &vm); }), "mapping of size 1");
    EXPECT_EQ(printed([&](FILE *f) { print_svalue_compact(f, &vs); }),
              "\"" + std::string(80, 'x') + "\"... (20 chars more)");
    EXPECT_EQ(printed([&](FILE *f) { print_svalue_compact(f, &small); }), "\"x\"");
    short_svalue null_array = {.array = nullptr};
    EXPECT_EQ(printed([&](FILE *f) { print_short_svalue(f, &null_array, T_ARRAY); }), "0");
    EXPECT_EQ(printed([&](FILE *f) { safe_print_short_svalue_compact(f, &null_array, T_ARRAY); }), "0");
    short_svalue seven = {.integer = 7};
    EXPECT_EQ(printed([&](FILE *f) { safe_print_short_svalue(f, &seven, T_INT); }), "7");
    EXPECT_EQ(printed([&](FILE *f) { print_short_svalue_compact(f, &va.u, T_ARRAY); }), "array of size 2");
    free_svalue(&va);
    free_svalue(&vm);
    free_svalue(&vs);
    free_svalue(&small);
}

// The master, loaded once per process: each case runs in a child process.
// Its describe_object, describe_program and describe_module answer what
// master_answer holds.
svalue master_answer;
int master_calls;
// One body serves all three describe functions of the master, so a single answer and a single
// counter cover them.
void master_describe(int args) {
    master_calls++;
    pop_n_elems(args);
    push_svalue(&master_answer);
}
void master_nothing(int args) {
    pop_n_elems(args);
    push_int(0);
}
// Takes the place of compile: the source text is dropped and the master program is built from
// native functions instead.
void master_compile(int args) {
    pop_n_elems(args);
    debug_start_new_program(__LINE__, "master.cpp");
    ptrdiff_t at = low_add_storage(sizeof(short_svalue), alignof(short_svalue), 0);
    quick_map_variable("is_vesk_master", 14, at, "\x12", 1, T_INT, 0);
    for (const char *name : {"describe_object", "describe_program", "describe_module"})
        quick_add_function(name, ptrdiff_t(strlen(name)), master_describe, ANY_FUNCTION_TYPE, 4, 0, 0);
    quick_add_function("handle_error", 12, master_nothing, ANY_FUNCTION_TYPE, 4, 0, 0);
    // The program's reference is not freed here; it goes onto the stack as the result.
    program *p = debug_end_program();
    *Vesk_sp()++ = {T_PROGRAM, 0, {.program = p}};
}
// Leaves the first argument in place as the result, so the source text passes through unchanged.
void master_cpp(int args) { pop_n_elems(args - 1); }

// Loads the master and checks its descriptions; exits 0 when they hold.
void master_case() {
        // Standard output is sent to standard error, which a death test captures, so the messages
        // of failed expectations in the child are not lost.
        dup2(2, 1);
        // A writable array, because mkdtemp replaces the trailing X characters in place.
        char folder[] = "/tmp/describe_svalue_test.XXXXXX";
        mkdtemp(folder);
        std::string path = std::string(folder) + "/master.vesk";
        FILE *f = fopen(path.c_str(), "w");
        fputs("master", f);
        fclose(f);
        init_fdlib();
        init_builtin_constants();
        init_static_modules();
        // Both must be in place before get_master, which reads the file and has it compiled. The
        // word written to the file does not matter, since master_compile ignores it.
        quick_add_efun("cpp", 3, master_cpp, ANY_FUNCTION_TYPE, 4, 0, nullptr, nullptr);
        quick_add_efun("compile", 7, master_compile, ANY_FUNCTION_TYPE, 4, 0, nullptr, nullptr);
        master_file = strdup(path.c_str());
        EXPECT_NE(get_master(), nullptr);
        // The file is needed only while the master loads, so it and its folder are removed before
        // the checks.
        unlink(path.c_str());
        rmdir(folder);

        program *p = class_with_sprintf();
        object *o = debug_clone_object(p, 0);
        svalue v = {T_OBJECT, 0, {.object = o}};
        svalue prog = {T_PROGRAM, 0, {.program = p}};
        svalue fun = {T_FUNCTION, uint16_t(find_identifier("f", p)), {.object = o}};
        // For a function the answer about its module is put before the function's name: "Named"
        // and f give "Namedf". An answer of 0 leaves the plain word, or the name alone, and any
        // other non-string gives the illegal-value text.
        const struct {
            svalue answer;
            const char *object, *program, *function;
        } rows[] = {
            {str("Named"), "Named", "Named", "Namedf"},
            {int_value(0), "object", "program", "f"},
            {int_value(3), "(master returned illegal value from describe_object)",
             "(master returned illegal value from describe_program)",
             "(master returned illegal value from describe_module)f"},
        };
        // The object's _sprintf answers 0, so the master is asked next.
        for (const auto &r : rows) {
            master_answer = r.answer;
            EXPECT_EQ(described(&v), r.object);
            EXPECT_EQ(described(&prog), r.program);
            EXPECT_EQ(described(&fun), r.function);
            free_svalue(&master_answer);
        }
        // Each of the three rows describes the object once; describing the program and the
        // function does not call _sprintf.
        EXPECT_EQ(sprintf_calls, 3);
        // Not asked in the safe forms.
        master_calls = 0;
        EXPECT_EQ(printed([&](FILE *out) { safe_print_svalue(out, &prog); }), "program");
        EXPECT_EQ(master_calls, 0);
        fflush(stdout);
        // The child must exit, not return, and expectations alone do not stop it, so their
        // failures are turned into status 1 for the parent to see.
        exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(DescribeTest, TheMasterDescribesObjectsProgramsAndModules) {
    EXPECT_EXIT(master_case(), ::testing::ExitedWithCode(0), "");
}

} // namespace
