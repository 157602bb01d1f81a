// Arrays as text and back: descriptions of arrays, explode and implode of
// strings and arrays, range reversal and replacement in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/array_text.h"
#include "support/class_support.h"
#include "program/object.h"
#include "strings/stralloc.h"
#include "support/text_support.h"
#include "strings/vesk_search.h"

namespace {

// Long delimiters are compiled into Search objects, so the Search class is
// registered as the Builtin module's start-up does.
class ArrayTextTest : public SearchClassTest {};

// Takes element i's reference out of the array, leaving the integer 0.
void take_out(array *a, int i) {
    // The old value is overwritten, not released: its reference count stays as it was, so whoever
    // takes an element out must free it through another pointer.
    a->item[i] = int_value(0);
    // The old kind's bit is left set, so type_field may name more kinds than the array holds but
    // does not miss the integer.
    a->type_field |= BIT_INT;
}

// The length comes from the vector, not from a terminator. The caller owns the returned reference
// and gives it back with free_string.
vesk_string *wide(const std::vector<p_wchar2> &chars) {
    return make_shared_binary_string2(chars.data(), ptrdiff_t(chars.size()));
}

// The indent is the column of the closing bracket, and elements stand four columns further in.
// With indent 4 the element 1 is at column 8 and the closing bracket at column 4; the opening
// bracket gets no indentation because it continues a line already begun.
TEST_F(ArrayTextTest, ArraysPrintOneElementPerLine) {
    const struct {
        array *a;
        int indent;
        const char *text;
    } rows[] = {
        {array_of({}), 0, "({ })"},
        {array_of({int_value(1), arr(array_of({}))}), 0, "({ /* 2 elements */\n    1,\n    ({ })\n})"},
        {array_of({arr(array_of({int_value(1)}))}), 0,
         "({ /* 1 element */\n    ({ /* 1 element */\n        1\n    })\n})"},
        {array_of({int_value(1)}), 4, "({ /* 1 element */\n        1\n    })"},
        // A string of several lines continues aligned with its element.
        {array_of({str("a\nb")}), 0, "({ /* 1 element */\n    \"a\\n\"\n    \"b\"\n})"},
    };
    for (const auto &r : rows) {
        // arr wraps the pointer without adding a reference, so the one free_array below releases
        // the whole row, nested arrays included.
        svalue v = arr(r.a);
        EXPECT_EQ(described(&v, r.indent), r.text);
        free_array(r.a);
    }
}

TEST_F(ArrayTextTest, CyclesPrintTheirDepthOnTheChain) {
    array *a = array_of({int_value(0)});
    a->item[0] = arr(a);
    // Writing to item directly does not update type_field, so it is set by hand to the one kind
    // now present.
    a->type_field = BIT_ARRAY;
    svalue v = arr(a);
    // The number counts containers outwards from the one being printed: @0 is that container
    // itself.
    EXPECT_EQ(described(&v), "({ /* 1 element */\n    @0\n})");
    // a holds b, which holds a: a is one container out from b.
    a->refs++;
    array *b = array_of({arr(a)});
    // This reference to b is not counted, while b's reference to a was counted by the increment
    // above. That is why take_out must come before free_array(b): b's release then drops a from 2
    // to 1, and a holds no pointer to a freed b.
    a->item[0] = arr(b);
    EXPECT_EQ(described(&v), "({ /* 1 element */\n    ({ /* 1 element */\n        @1\n    })\n})");
    take_out(a, 0);
    free_array(b);
    free_array(a);
}

TEST_F(ArrayTextTest, DeepNestingRaisesInsteadOfOverflowing) {
    // The margin is raised so that only about 64 KB of native stack is left
    // for the description.
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    // The margin belongs to the interpreter state, which outlives the deep description, so it is
    // kept here and put back after the error has been caught.
    int margin = state->c_stack_margin;
    const char *here = static_cast<const char *>(__builtin_frame_address(0));
    // The stack grows downwards, so here minus the limit is the room still left. With 1000000
    // bytes of room the margin becomes 934464, which leaves 65536 for the calls below this frame.
    state->c_stack_margin = int(here - state->c_stack_limit) - 65536;
    const int depth = 20000;
    std::vector<array *> levels;
    array *inner = array_of({});
    levels.push_back(inner);
    // Each new array takes over the only reference to the one before it. levels therefore just
    // borrows the pointers, to reach every level again for the release.
    for (int i = 0; i < depth; i++) levels.push_back(inner = array_of({arr(inner)}));
    svalue v = arr(inner);
    dynamic_buffer saved;
    init_buf(&saved);
    EXPECT_EQ(error_of([&] { describe_svalue(&v, 0, nullptr); }), "C stack overflow.\n");
    // The error left describe_svalue before its text was finished, so the buffer is given up here
    // instead of being collected.
    abandon_buf(&saved);
    state->c_stack_margin = margin;
    // Released from the outside in, one level at a time.
    for (int i = depth; i > 0; i--) {
        // With the slot emptied first, freeing one level cannot go on into the next, so the
        // release does not nest 20000 calls deep.
        take_out(levels[size_t(i)], 0);
        free_array(levels[size_t(i)]);
    }
    free_array(levels[0]);
}

// A delimiter at either end gives an empty piece there, and an empty text gives one empty piece.
// Matches do not overlap: in "aaa" the delimiter "aa" matches at 0, the search goes on at 2, and
// the pieces are "" and "a". An empty delimiter splits into single characters.
TEST_F(ArrayTextTest, ExplodeSplitsAtEveryOccurrence) {
    const struct {
        const char *text, *delimiter, *pieces;
    } rows[] = {
        {"a,b,,c", ",", "({\"a\",\"b\",\"\",\"c\"})"},
        {"", ",", "({\"\"})"},
        {"abc", "", "({\"a\",\"b\",\"c\"})"},
        {"aaa", "aa", "({\"\",\"a\"})"},
        {",x,", ",", "({\"\",\"x\",\"\"})"},
        {"one<======>two<======>", "<======>", "({\"one\",\"two\",\"\"})"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        vesk_string *s = make_shared_string(r.text), *d = make_shared_string(r.delimiter);
        array *a = explode(s, d);
        EXPECT_EQ(render(a), r.pieces);
        EXPECT_EQ(a->type_field, BIT_STRING);
        free_array(a);
        free_string(s);
        free_string(d);
    }
    // Wide strings split at wide and narrow delimiters.
    vesk_string *s = wide({'x', 0x263a, 'y', 0x263a}), *d = wide({0x263a});
    array *a = explode(s, d);
    EXPECT_EQ(render(a), "({\"x\",\"y\",\"\"})");
    free_array(a);
    vesk_string *y = make_shared_string("y");
    a = explode(s, y);
    // render writes a wide character as its decimal code in angle brackets: 0x263a is 9786. The
    // narrow y splits the wide string into the one such character after x and the one after y.
    EXPECT_EQ(render(a), "({\"x<9786>\",\"<9786>\"})");
    free_array(a);
    free_string(y);
    free_string(s);
    free_string(d);
}

// A skipped zero takes its delimiter with it, so "a", 0, "b" gives "a-b". An empty string still
// counts as a part: "a", undefined, "b", "" ends in a dash.
TEST_F(ArrayTextTest, ImplodeJoinsStringsAndSkipsZeros) {
    vesk_string *dash = make_shared_string("-");
    const struct {
        array *a;
        const char *text;
    } rows[] = {
        {array_of({str("a"), int_value(0), str("b")}), "a-b"},
        {array_of({str("a"), svalue_undefined, str("b"), str("")}), "a-b-"},
        {array_of({}), ""},
        {array_of({int_value(0)}), ""},
    };
    for (const auto &r : rows) {
        vesk_string *s = implode(r.a, dash);
        EXPECT_EQ(text_of(s), r.text);
        free_string(s);
        free_array(r.a);
    }
    array *one = array_of({int_value(0), str("only")});
    vesk_string *s = implode(one, dash);
    // With a single string among the elements no delimiter is used, and the result is that same
    // string with a reference of its own, freed apart from the array.
    EXPECT_EQ(s, one->item[1].u.string);
    free_string(s);
    free_array(one);
    array *bad = array_of({str("a"), int_value(1)});
    // Only the integer 0 is skipped; the 1 here is refused, and the message gives its index
    // counted from 0. The array still belongs to the test after the error.
    EXPECT_EQ(error_of([&] { implode(bad, dash); }), "Array element 1 is not a string\n");
    free_array(bad);
    // The result takes the widest width of the parts and the delimiter.
    vesk_string *sun = wide({0x263a});
    array *ab = array_of({str("a"), str("b")});
    s = implode(ab, sun);
    vesk_string *expected = wide({'a', 0x263a, 'b'});
    // Comparing pointers is enough, since shared strings with equal contents are one record. Both
    // names hold a reference, hence the two frees.
    EXPECT_EQ(s, expected);
    free_string(expected);
    free_string(s);
    free_string(sun);
    free_array(ab);
    free_string(dash);
}

// Matching goes from left to right without overlap: 1,1,1 split at 1,1 gives an empty piece and
// then the piece holding the last 1. An empty delimiter gives one piece per element, so an empty
// array gives no pieces at all, whereas with a non-empty delimiter it gives one empty piece.
TEST_F(ArrayTextTest, ExplodeArraySplitsAtRunsOfEqualElements) {
    const struct {
        array *a, *delimiter;
        const char *pieces;
    } rows[] = {
        {array_of({int_value(1), int_value(0), int_value(2), int_value(0)}), array_of({int_value(0)}),
         "({({1}),({2}),({})})"},
        {array_of({int_value(1), int_value(2)}), array_of({}), "({({1}),({2})})"},
        {array_of({}), array_of({}), "({})"},
        {array_of({}), array_of({int_value(0)}), "({({})})"},
        {array_of({int_value(1), int_value(2), int_value(1), int_value(2), int_value(3)}),
         array_of({int_value(1), int_value(2)}), "({({}),({}),({3})})"},
        {array_of({int_value(1), int_value(1), int_value(1)}), array_of({int_value(1), int_value(1)}),
         "({({}),({1})})"},
    };
    for (const auto &r : rows) {
        array *pieces = explode_array(r.a, r.delimiter);
        EXPECT_EQ(render(pieces), r.pieces);
        // The row with two empty arrays gives a result without elements, for which no type_field
        // is demanded.
        if (pieces->size) {
            EXPECT_EQ(pieces->type_field, BIT_ARRAY);
        }
        free_array(pieces);
        free_array(r.a);
        free_array(r.delimiter);
    }
    // More pieces than wait on the stack at once.
    array *zeros = allocate_array(300);
    array *zero = array_of({int_value(0)});
    array *pieces = explode_array(zeros, zero);
    // The 300 fresh elements are integer zeros, so each is a delimiter: 300 delimiters part 301
    // empty pieces. The size is asserted because the loop below relies on there being arrays to
    // look at.
    ASSERT_EQ(pieces->size, 301);
    for (INT_TYPE i = 0; i < pieces->size; i++) EXPECT_EQ(pieces->item[i].u.array->size, 0);
    free_array(pieces);
    free_array(zero);
    free_array(zeros);
}

TEST_F(ArrayTextTest, ImplodeArrayJoinsWithTheDelimitersElements) {
    array *parts = array_of({arr(array_of({int_value(1)})), arr(array_of({})), arr(array_of({str("x")}))});
    array *delimiter = array_of({int_value(0), int_value(9)});
    array *joined = implode_array(parts, delimiter);
    // The empty middle part still has a delimiter on both sides, so 0,9 appears twice in a row
    // between 1 and "x".
    EXPECT_EQ(render(joined), "({1,0,9,0,9,\"x\"})");
    EXPECT_EQ(joined->type_field, BIT_INT | BIT_STRING);
    free_array(joined);
    array *empty = array_of({});
    joined = implode_array(empty, delimiter);
    // With nothing to join, the list itself comes back with one more reference, which is why it is
    // freed twice.
    EXPECT_EQ(joined, empty);
    free_array(joined);
    free_array(empty);
    array *bad = array_of({arr(array_of({})), int_value(0)});
    // Unlike implode for strings, a 0 among the parts is not skipped but raises the error.
    EXPECT_EQ(error_of([&] { implode_array(bad, delimiter); }), "Implode array contains non-arrays.\n");
    free_array(bad);
    free_array(delimiter);
    free_array(parts);
}

// Both ends of the range are included and are cut to the array: 1 to 99 acts as 1 to 3, and -5 to
// 1 as 0 to 1. A start after the end, or past the last element, changes nothing.
TEST_F(ArrayTextTest, ReverseArrayReversesTheRange) {
    const struct {
        INT_TYPE start, end;
        const char *result;
    } rows[] = {
        {1, 99, "({1,4,3,2})"}, {0, 3, "({4,3,2,1})"}, {2, 2, "({1,2,3,4})"},
        {3, 1, "({1,2,3,4})"},  {4, 9, "({1,2,3,4})"}, {-5, 1, "({2,1,3,4})"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.result);
        // Unshared: reversed in place.
        array *a = array_of({int_value(1), int_value(2), int_value(3), int_value(4)});
        array *b = reverse_array(a, r.start, r.end);
        // The returned pointer is the caller's own reference, so b is freed and a is not.
        EXPECT_EQ(b, a);
        EXPECT_EQ(render(b), r.result);
        free_array(b);
        // Shared: a new array, the original left alone.
        a = array_of({int_value(1), int_value(2), int_value(3), int_value(4)});
        // The second reference is what marks the array as shared. reverse_array uses up neither of
        // the two, so a is freed twice besides b.
        a->refs++;
        b = reverse_array(a, r.start, r.end);
        EXPECT_EQ(render(b), r.result);
        EXPECT_EQ(render(a), "({1,2,3,4})");
        free_array(b);
        free_array(a);
        free_array(a);
    }
}

TEST_F(ArrayTextTest, ReplaceInPlaceReplacesEveryEqualElement) {
    array *a = array_of({int_value(1), int_value(2), int_value(1)});
    svalue one = int_value(1), x = str("x");
    array_replace_in_place(a, &one, &x);
    EXPECT_EQ(render(a), "({\"x\",2,\"x\"})");
    EXPECT_TRUE(a->type_field & BIT_STRING);
    // One reference is held by x and two by the replaced elements 0 and 2.
    EXPECT_EQ(x.u.string->refs, 3);
    // A destructed object is stored as the destructed zero.
    debug_start_new_program(__LINE__, "replace.cpp");
    program *p = debug_end_program();
    object *o = debug_clone_object(p, 0);
    // The object is destructed before it is stored, while the test's reference keeps its record
    // alive for gone to point to.
    destruct_object(o, DESTRUCT_EXPLICIT);
    svalue gone = {T_OBJECT, 0, {.object = o}};
    svalue two = int_value(2);
    array_replace_in_place(a, &two, &gone);
    EXPECT_EQ(a->item[1].type, T_INT);
    // The array keeps an integer with a special subtype and no pointer to the object, so freeing
    // the array leaves the object to do_free_object.
    EXPECT_EQ(a->item[1].subtype, SUBTYPE_DESTRUCTED);
    free_array(a);
    free_svalue(&x);
    do_free_object(o);
    do_free_program(p);
}

} // namespace

// Result lengths beyond 32 bits raise the size-limit errors before anything
// is allocated, for strings and for arrays.
TEST_F(ArrayTextTest, JoinsBeyondTheSizeLimitsRaise) {
    // One string of 2^20 characters is referenced 4097 times, so the array asks for 2^32 + 2^20 =
    // 4296015872 characters while about one megabyte is really used.
    constexpr ptrdiff_t piece = ptrdiff_t(1) << 20;
    std::string megabyte(size_t(piece), 'x');
    vesk_string *big = make_shared_binary_string(megabyte.data(), piece);
    svalue bv = string_value(big);
    // 4097 pieces of 2^20 characters: the length passes 2^32.
    array *many = allocate_array(4097);
    for (INT_TYPE i = 0; i < many->size; i++) many->item[i] = bv;
    // The loop copies the value without counting, so the references are added here in one step.
    // free_array gives these back, and free_string gives back the test's own.
    big->refs += int32_t(many->size);
    many->type_field = BIT_STRING;
    vesk_string *empty = make_shared_string("");
    EXPECT_EQ(error_of([&] { implode(many, empty); }),
              "Out of memory - failed to allocate " + std::to_string(VESK_STRING_HEADER + (size_t(4097) << 20) + 1) +
                  " bytes.\n");
    free_array(many);
    free_string(big);

    // 4097 references to an array of 2^16 elements: more than 2^28 slots.
    array *part = allocate_array(ptrdiff_t(1) << 16);
    array *parts = allocate_array(4097);
    for (INT_TYPE i = 0; i < parts->size; i++) parts->item[i] = arr(part);
    part->refs += int32_t(parts->size);
    parts->type_field = BIT_ARRAY;
    // The parts add up to 4097 * 65536 = 268500992 slots against 2^28 = 268435456. The empty
    // delimiter adds none, and the message names both sizes less one.
    EXPECT_EQ(error_of([&] { implode_array(parts, &empty_array); }),
              "Too large array (size " + std::to_string((size_t(4097) << 16) - 1) + " exceeds " +
                  std::to_string(MAX_ARRAY_SLOTS - 1) + ").\n");
    free_array(parts);
    free_array(part);
    free_string(empty);
}
