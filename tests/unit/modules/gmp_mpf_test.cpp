// The floating-point class Gmp.mpf: creation, precisions of results, texts
// and the operators, by tables of receiver, method, arguments and result
// or message.
#include <gtest/gtest.h>

#include "support/gmp_test_support.h"

namespace {

using MpfTest = GmpTest;

// An omitted precision gives 64 in these rows, and a requested one comes back rounded up to a
// multiple of 64: 100 is expected to read back as 128. The bound is inclusive, so 65537, one above
// 0x10000, is refused, while -1 gets a message of its own.
TEST_F(MpfTest, Creation) {
    struct {
        // The letter before the colon sets the kind of value, and the kind matters: with base 16
        // the string ff gives 255, but the integer 1 is refused once a base is present.
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {{}, "F:0@64"},
        {{"s:1.5", "i:100"}, "F:1.5@128"},
        {{"s:ff", "i:64", "i:16"}, "F:255@64"},
        {{"s:1", "i:65537"}, "Bad argument 2 to Gmp.mpf, must be <= 0x10000.\n"},
        {{"s:1", "i:-1"}, "Bad argument 2 to Gmp.mpf, must be positive.\n"},
        {{"s:1", "i:64", "i:37"}, "Bad argument 3 to Gmp.mpf, must be 2 <= base <= 36, not 37.\n"},
        {{"s:1", "i:64", "s:10"}, "Bad argument 3 to create(). Expected int(2..36).\n"},
        {{"i:1", "i:64", "i:10"}, "First argument to Gmp.mpf must be a string when specifying a base.\n"},
        {{"s:1.2.3"}, "Invalid digits, cannot convert to Gmp.mpf.\n"},
        {{"i:7"}, "F:7@64"},
        {{"f:0.5"}, "F:0.5@64"},
        {{"z:12"}, "F:12@64"},
        {{"q:1/4"}, "F:0.25@64"},
        {{"F:2.5"}, "F:2.5@64"},
        {{"s:x"}, "Invalid digits, cannot convert to Gmp.mpf.\n"},
        {{"n:"}, "Cannot convert argument to Gmp.mpf.\n"},
        {{"u:0"}, "F:0@64"},
        {{"i:1", "i:2", "i:3", "i:4"}, "Too many arguments to create(). Expected at most 3 (got 4).\n"},
    };
    // One equality covers success and failure, because create answers either the described object
    // or the error message with its final newline. EXPECT lets the remaining rows run after a
    // mismatch.
    for (const auto &c : cases) EXPECT_EQ(create(c.args, mpf_program), c.out) << c.out;
}

// A result widens when an operand needs it: 2 to the power 100 takes 101 bits, so adding it to a
// value of precision 64 is expected to give 128, and an operand made with 200 gives 256. Small
// integers leave 64 as it is.
TEST_F(MpfTest, MethodsAndOperators) {
    struct {
        // A doubled backquote puts the receiver on the right, so F:3 with ``- and 1 is 1 - 3 = -2,
        // and F:0 with ``/ is the divisor and raises. An operand that can't be converted raises
        // for `+ and `>, but `== answers 0.
        const char *self, *method;
        std::vector<std::string> args;
        const char *out;
    } cases[] = {
        {"F:0", "get_string", {}, "s:0"},
        {"F:-0.5", "get_string", {}, "s:-.5"},
        {"F:10000000000", "get_string", {}, "s:1.e10"},
        {"F:0.00123", "get_string", {}, "s:1.23e-3"},
        {"F:12.25", "get_string", {}, "s:12.25"},
        {"F:12", "get_string", {}, "s:12"},
        {"F:12.25", "cast", {"s:string"}, "s:12.25"},
        {"F:-7.5", "get_int", {}, "i:-7"},
        {"F:1e20", "get_int", {}, "b:100000000000000000000"},
        {"F:2.5", "cast", {"s:int"}, "i:2"},
        {"F:2.5", "cast", {"s:float"}, "f:2.500000"},
        {"F:2.5", "cast", {"s:array"}, "u:0"},
        {"F:2.5", "_is_type", {"s:float"}, "i:1"},
        {"F:1@64", "`+", {"z:1267650600228229401496703205376"}, "F:1.2676506e+30@128"},
        {"F:1@64", "`+", {"i:2"}, "F:3@64"},
        {"F:1@64", "`+", {"i:-2", "i:0"}, "F:-1@64"},
        {"F:1@64", "`+", {"s:x"}, "Wrong type of value, cannot convert to Gmp.mpf.\n"},
        {"F:1@64", "`+", {"F:1@200"}, "F:2@256"},
        {"F:3", "`*", {"i:2", "f:0.5"}, "F:3@64"},
        {"F:3", "`-", {}, "F:-3@64"},
        {"F:3", "`-", {"i:1", "q:1/2"}, "F:1.5@64"},
        {"F:3", "``-", {"i:1"}, "F:-2@64"},
        {"F:3", "`/", {"i:2"}, "F:1.5@64"},
        {"F:3", "`/", {"i:0"}, "Division by zero.\n"},
        {"F:3", "`/", {"F:0"}, "Division by zero.\n"},
        {"F:0", "``/", {"i:1"}, "Division by zero.\n"},
        {"F:4", "``/", {"i:1"}, "F:0.25@64"},
        {"F:0.5", "`~", {}, "F:-1.5@64"},
        {"F:0.5", "`<", {"i:1"}, "i:1"},
        {"F:0.5", "`>", {"f:0.25"}, "i:1"},
        {"F:0.5", "`>", {"s:x"}, "Wrong type of value, cannot convert to Gmp.mpf.\n"},
        {"F:-2", "`==", {"i:-2"}, "i:1"},
        {"F:0.5", "`==", {"q:1/2"}, "i:1"},
        {"F:0.5", "`==", {"s:x"}, "i:0"},
        {"F:-0.5", "sgn", {}, "i:-1"},
        {"F:0", "`!", {}, "i:1"},
        {"F:1.5", "__hash", {}, "i:1073217536"},
        {"F:0", "__hash", {}, "i:0"},
        {"F:1", "set_precision", {"i:200"}, "F:1@256"},
        {"F:1", "set_precision", {"i:-1"}, "Precision must be positive.\n"},
        {"F:1", "set_precision", {"i:65537"}, "Precision must be less than or equal to 0x10000.\n"},
        {"F:1", "set_precision", {"s:1"}, "Bad argument 1 to set_precision(). Expected int(0..).\n"},
        {"F:1@100", "get_precision", {}, "i:128"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(call(c.self, c.method, c.args), c.out) << c.self << "->" << c.method;
}
} // namespace
