// Names inside function bodies: __func__ gives the name of the function
// being compiled, also of a named local function.
#include "support/body_parser_support.h"

namespace {

using body_parser::bodies;

class NameParserTest : public body_parser::BodyParserTest {};

TEST_F(NameParserTest, FuncNameIsTheNameOfTheFunctionBeingCompiled) {
    EXPECT_EQ(diagnostics_of("string f() { return __func__; }"), "");
    EXPECT_NE(bodies["f"].find("(return \"f\")"), std::string::npos) << bodies["f"];
    EXPECT_EQ(diagnostics_of("void f() { string g() { return __func__; }; g(); }"), "");
    EXPECT_NE(bodies["g"].find("(return \"g\")"), std::string::npos) << bodies["g"];
}

} // namespace
