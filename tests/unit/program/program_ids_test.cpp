// Programs by id: fixed ids found through the cache and the program list,
// the programs being built, and ids of the reserved ranges, which need a
// loaded master: none is loaded to look for them.
#include <gtest/gtest.h>

#include "main/master_path.h"
#include "program/builtin_constants.h"
#include "program/program_ids.h"
#include "program/program_passes.h"
#include "program/program_registration.h"
#include "support/class_support.h"

namespace {

class ProgramIds : public ClassTest {
protected:
    static void SetUpTestSuite() {
        ClassTest::SetUpTestSuite();
        static bool started = false;
        if (started) return;
        started = true;
        init_builtin_constants();
        init_program_support();
    }
};

TEST_F(ProgramIds, ProgramsAreFoundByIdWhereverTheyAre) {
    debug_start_new_program(__LINE__, "buffer.cpp");
    Vesk_compiler->new_program->id = PROG_STRING_BUFFER_ID;
    program *buffer = debug_end_program();
    debug_start_new_program(__LINE__, "building.cpp");
    program *building = Vesk_compiler->new_program;
    EXPECT_EQ(program_for_id(PROG_STRING_BUFFER_ID), buffer);
    EXPECT_EQ(program_for_id(PROG_STRING_BUFFER_ID), buffer); // from the cache
    EXPECT_EQ(program_for_id(building->id), building);
    EXPECT_EQ(program_for_id(0), nullptr);
    do_free_program(debug_end_program());
    do_free_program(buffer);
    EXPECT_EQ(program_for_id(PROG_STRING_BUFFER_ID), nullptr); // a freed program leaves the cache
}

TEST_F(ProgramIds, ReservedIdsDoNotLoadAMaster) {
    // Everything a master load starts from is there, and the master file
    // does not exist: a load would throw.
    svalue marker = {T_INT, 0, {.integer = 1}};
    add_builtin_constant("_static_modules", &marker);
    static char missing[] = "/nonexistent/master.vesk";
    master_file = missing;
    for (int32_t id : {150, 8, 32, 500, 3000, 70000}) {
        SCOPED_TRACE(id);
        program *found = reinterpret_cast<program *>(1);
        EXPECT_FALSE(throws([&] { found = program_for_id(id); }));
        EXPECT_EQ(found, nullptr);
        free_svalue(&throw_value);
        throw_value.type = T_FREE;
    }
    master_file = nullptr;
}
} // namespace
