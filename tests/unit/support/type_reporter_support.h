// A type_reporter that records each diagnostic as one line of text:
// "<severity> <message> [expected <type>] [got <type>]" for type reports,
// "<severity> @<line> <message>" for positioned lines and "W <message>" for
// parser warnings.
#pragma once

#include <string>
#include <vector>

#include "support/type_test_support.h"
#include "types/type_reporter.h"

namespace type_test {

struct recorded_reports {
    std::vector<std::string> lines;
    type_reporter reporter{this, record_type_report, record_line, record_warning, 0};

    static std::string text_of(vesk_string *s) { return s ? std::string(s->str, size_t(s->len)) : ""; }
    static void record_type_report(void *context, int severity, vesk_type *expected, vesk_type *got,
                                   vesk_string *message) {
        std::string line = std::to_string(severity) + " " + text_of(message);
        if (expected) line += " [expected " + print(expected) + "]";
        if (got) line += " [got " + print(got) + "]";
        static_cast<recorded_reports *>(context)->lines.push_back(line);
    }
    static void record_line(void *context, int severity, vesk_string *, INT_TYPE at, vesk_string *message) {
        static_cast<recorded_reports *>(context)->lines.push_back(std::to_string(severity) + " @" +
                                                                  std::to_string(at) + " " + text_of(message));
    }
    static void record_warning(void *context, vesk_string *message) {
        static_cast<recorded_reports *>(context)->lines.push_back("W " + text_of(message));
    }
    std::string all() const {
        std::string s;
        for (const auto &l : lines) s += (s.empty() ? "" : "\n") + l;
        return s;
    }
};

} // namespace type_test
