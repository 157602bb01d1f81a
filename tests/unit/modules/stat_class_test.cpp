// The Stat class: fields, the old status array, mode strings, creation and
// conversions.
#include <gtest/gtest.h>

#include <string>

#include "modules/_Stdio/stat_class.h"
#include "support/stdio_support.h"
#include "values/array.h"
#include "values/mapping.h"

namespace {

// Each test gets a newly made Stat, released in TearDown before the base fixture shuts down. The
// helpers go through the object's own `[] and `[]= methods, as a script would, so a test sees the
// checks and the links between fields, not raw storage.
class StatTest : public StdioTest {
protected:
    object *st = nullptr;
    void SetUp() override {
        StdioTest::SetUp();
        st = make("Stat");
    }
    void TearDown() override {
        do_free_object(st);
        StdioTest::TearDown();
    }
    // An assignment also leaves a result on the stack. It is popped here so that repeated sets do
    // not pile up values.
    void set(const std::string &field, INT_TYPE value) { method(st, "`[]=", field, value), pop_stack(); }
    void set(const std::string &field, const std::string &value) { method(st, "`[]=", field, value), pop_stack(); }
    INT_TYPE get_int(const std::string &field) { return method(st, "`[]", field), int_result(); }
    std::string get_string(const std::string &field) { return method(st, "`[]", field), string_result(); }
    // With two indices `[] returns an array. The integers are copied out before pop_stack, which
    // gives up the stack's hold on that array.
    std::vector<INT_TYPE> range(INT_TYPE low, INT_TYPE high) {
        svalue *a = method(st, "`[]", low, high);
        std::vector<INT_TYPE> out;
        for (ptrdiff_t i = 0; i < a->u.array->size; i++) out.push_back(a->u.array->item[i].u.integer);
        pop_stack();
        return out;
    }
};

// The top hex digit of mode is the file type and the low twelve bits are the permissions. 0xDC0 is
// octal 6700: set-uid over an owner x gives s, set-gid without a group x gives S. 0x3A4 is octal
// 1644, where the sticky bit without x for others gives T. One object serves all cases, so each
// mode has to replace the type left by the case before.
TEST_F(StatTest, ModeGivesTypeTestsAndModeString) {
    struct {
        INT_TYPE mode;
        const char *type, *mode_string, *is_field;
        INT_TYPE old_size;
    } cases[] = {
        {0x41ED, "dir", "drwxr-xr-x", "isdir", -2},
        {0x81A4, "reg", "-rw-r--r--", "isreg", 0},
        {0xA1FF, "lnk", "lrwxrwxrwx", "islnk", -3},
        {0x1000 | 0xDC0, "fifo", "frws--S---", "isfifo", -4},
        {0x1000 | 0x3A4, "fifo", "frw-r--r-T", "isfifo", -4},
        {0x2000 | 0xFFF, "chr", "crwsrwsrwt", "ischr", -4},
        {0x0124, "unknown", "?r--r--r--", nullptr, -4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode_string);
        set("mode", c.mode);
        EXPECT_EQ(get_string("type"), c.type);
        EXPECT_EQ(get_string("mode_string"), c.mode_string);
        // A mode without type bits has no is-field of its own to ask for.
        if (c.is_field) {
            EXPECT_EQ(get_int(c.is_field), 1);
        }
        // Position 1 of the old array holds the size of a regular file, 0 here because none was
        // set, and otherwise a negative code: -2 for a directory, -3 for a link, -4 for the rest,
        // the unknown type included.
        EXPECT_EQ((method(st, "`[]", 1), int_result()), c.old_size);
    }
}

TEST_F(StatTest, SettingModeStringTypeAndIsFields) {
    set("mode_string", "drwxr-xr-x");
    EXPECT_EQ(get_int("mode"), 0x41ED);
    set("isreg", 0);
    // The type was dir, so writing 0 to isreg drops whatever type is set, not just a regular one.
    EXPECT_EQ(get_string("type"), "unknown");
    set("type", "sock");
    EXPECT_EQ(get_int("issock"), 1);
    // Built outside the lambdas, so that the calls that raise an error bind to existing strings
    // and not to temporaries made inside them.
    std::string type = "type", nothing = "nothing", mode_string = "mode_string", rwx = "rwx";
    EXPECT_EQ(error_of([&] { set(type, nothing); }),
              "Bad argument 2 to `[]=(). Expected valid type string.\n");
    EXPECT_EQ(error_of([&] { set(mode_string, rwx); }),
              "Bad argument 2 to `[]=(). Expected mode string with 10 chars.\n");
}

TEST_F(StatTest, OldArrayPositions) {
    // A negative code at position 1 sets the type and leaves size at 0; a value from 0 up makes
    // the entry a regular file of that size.
    method(st, "`[]=", 1, -3), pop_stack();
    EXPECT_EQ(get_string("type"), "lnk");
    EXPECT_EQ(get_int("size"), 0);
    method(st, "`[]=", 1, 1234567), pop_stack();
    EXPECT_EQ(get_string("type"), "reg");
    method(st, "`[]=", 6, 42), pop_stack();
    // A single negative index counts from the end: 7 - 1 is position 6.
    EXPECT_EQ((method(st, "`[]", -1), int_result()), 42);
    // Range bounds are clamped and not counted from the end: -5 becomes 0 and 100 becomes 6,
    // giving 7 items. Counting back from the end would start at 2 and give 5.
    EXPECT_EQ(range(-5, 100).size(), 7u);
    EXPECT_EQ(range(4, 2).size(), 0u);
    // Only the type was ever set, so the mode is the regular-file bits with no permissions.
    EXPECT_EQ(range(0, 1), (std::vector<INT_TYPE>{0x8000, 1234567}));
    // A single index past the end is an error, unlike a range bound.
    EXPECT_EQ(error_of([&] { method(st, "`[]", 7); }), "Bad argument 1 to `[](). Expected int(0..6).\n");
}

TEST_F(StatTest, CastCreateAndIndices) {
    svalue *m = method(st, "cast", std::string("mapping"));
    ASSERT_EQ(m->type, T_MAPPING);
    EXPECT_EQ(m->u.mapping->data->size, 23);
    EXPECT_EQ(simple_mapping_string_lookup(m->u.mapping, "atime_nsec")->u.integer, 0);
    pop_stack();
    svalue *names = method(st, "_indices");
    EXPECT_EQ(names->u.array->size, 23);
    pop_stack();

    array *six = allocate_array(6);
    for (int i = 0; i < 6; i++) six->item[i] = {T_INT, 0, {.integer = i}};
    // The items were written straight into the array, so its record of the types it holds is set
    // by hand.
    six->type_field = BIT_INT;
    svalue arg = {T_ARRAY, 0, {.array = six}};
    EXPECT_EQ(error_of([&] { push_svalue(&arg); debug_clone_object(class_named("Stat"), 1); }),
              "Bad argument 1 to create(). Expected stat array with 7 elements.\n");
    // push_svalue left the test its own reference to six, which is dropped here. push_array below
    // hands seven over, so seven is not freed.
    free_array(six);

    array *seven = allocate_array(7);
    // Gives 0x41ED, -2, 20, 30, 40, 50, 60: a directory by both its mode and its size code.
    for (int i = 0; i < 7; i++) seven->item[i] = {T_INT, 0, {.integer = i == 0 ? 0x41ED : i == 1 ? -2 : i * 10}};
    seven->type_field = BIT_INT;
    push_array(seven);
    object *made = debug_clone_object(class_named("Stat"), 1);
    svalue *back = method(made, "cast", std::string("array"));
    ASSERT_EQ(back->type, T_ARRAY);
    EXPECT_EQ(back->u.array->item[1].u.integer, -2); // a directory
    EXPECT_EQ(back->u.array->item[6].u.integer, 60);
    pop_stack();
    // The -2 at position 1 is only a code, so the printed size is 0.
    EXPECT_EQ((method(made, "_sprintf", 'O'), string_result()), "Stat(drwxr-xr-x 0b)");
    do_free_object(made);
}

} // namespace
