// gmtime, localtime and mktime.
#include <gtest/gtest.h>

#include "library/calendar_builtins.h"
#include "support/operator_test_support.h"

namespace {

// Each argument is text in the notation that run parses. The expected text is either the printed
// result or the error message, as both come back from run in the same form.
struct call_case {
    std::vector<std::string> arguments;
    const char *expected;
};

class CalendarTest : public OperatorTest {
protected:
    // Static, like the run it calls, so a table needs only the builtin and its rows. EXPECT rather
    // than ASSERT lets the later rows run after a failure.
    static void expect_calls(void (*f)(int), std::initializer_list<call_case> cases) {
        for (const call_case &c : cases) {
            std::string trace;
            for (const std::string &a : c.arguments) trace += a + " ";
            SCOPED_TRACE(trace);
            EXPECT_EQ(run(c.arguments, f), c.expected);
        }
    }
};

// Months and year days count from 0 and years from 1900. One second before the epoch is thus mon
// 11, yday 364, year 69, and 951782400 is 29 February 2000 with yday 31 + 28 = 59.
TEST_F(CalendarTest, GmtimeBreaksDownUtc) {
    expect_calls(f_gmtime,
                 {
                     {{"0"}, "([ \"hour\": 0, \"isdst\": 0, \"mday\": 1, \"min\": 0, \"mon\": 0, \"sec\": 0, "
                             "\"timezone\": 0, \"wday\": 4, \"yday\": 0, \"year\": 70 ])"},
                     {{"-1"}, "([ \"hour\": 23, \"isdst\": 0, \"mday\": 31, \"min\": 59, \"mon\": 11, \"sec\": 59, "
                              "\"timezone\": 0, \"wday\": 3, \"yday\": 364, \"year\": 69 ])"},
                     {{"951782400"}, "([ \"hour\": 0, \"isdst\": 0, \"mday\": 29, \"min\": 0, \"mon\": 1, \"sec\": 0, "
                                     "\"timezone\": 0, \"wday\": 2, \"yday\": 59, \"year\": 100 ])"},
                     {{"\"x\""}, "Bad argument 1 to gmtime(). Expected int.\n"},
                 });
}

// The eighth argument is an offset in seconds added to the UTC reading, so midnight on 1 January
// 1970 with 3600 gives 3600. The row with isdst 1 and -3600 gives exactly -3600, so the flag
// shifts nothing there. Year 170 is 2070, whose 3155760000 seconds pass the 32-bit limit and print
// with the b: prefix. The mapping form gives 5 + 60 = 65.
TEST_F(CalendarTest, MktimeWithAnOffsetReadsTheFieldsAsUtc) {
    expect_calls(f_mktime, {
                               {{"0", "0", "0", "1", "0", "70", "0", "0"}, "0"},
                               {{"0", "0", "0", "1", "0", "70", "0", "3600"}, "3600"},
                               {{"0", "0", "0", "1", "0", "70", "1", "-3600"}, "-3600"},
                               {{"59", "59", "23", "31", "11", "69", "0", "0"}, "-1"},
                               {{"0", "0", "0", "29", "1", "100", "0", "0"}, "951782400"},
                               {{"0", "0", "0", "1", "0", "170", "0", "0"}, "b:3155760000"},
                               {{"([ \"sec\": 5, \"min\": 0, \"hour\": 0, \"mday\": 1, \"mon\": 0, \"year\": 70, "
                                 "\"timezone\": 60 ])"},
                                "65"},
                               {{}, "Too few arguments to mktime(). Expected at least 1 (got 0).\n"},
                           });
}

TEST_F(CalendarTest, MktimeWithAnOffsetLeavesTheTimeZoneAlone) {
    setenv("TZ", "Europe/Stockholm", 1);
    // The C library takes up a changed TZ at tzset. The variable belongs to the whole process, so
    // it is unset and read again below, or later tests would run in this zone.
    tzset();
    EXPECT_EQ(run({"0", "0", "0", "1", "0", "70", "0", "0"}, f_mktime), "0");
    EXPECT_STREQ(getenv("TZ"), "Europe/Stockholm");
    unsetenv("TZ");
    tzset();
}

TEST_F(CalendarTest, LocaltimeAndMktimeRoundTrip) {
    for (const char *t : {"0", "1000000000", "1700000000"}) {
        SCOPED_TRACE(t);
        // localtime leaves its mapping on the stack, where mktime takes it as its single argument.
        // No broken-down fields are written here, so the expected values do not depend on the zone
        // of the machine.
        EXPECT_EQ(run({t}, [](int n) {
                      f_localtime(n);
                      f_mktime(1);
                  }),
                  t);
    }
}

} // namespace
