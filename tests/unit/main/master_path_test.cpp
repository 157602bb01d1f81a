// Settling the master's path: the environment, the registry, the default
// beside the executable, and the -m options.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "main/master_path.h"
#include "support/heap_failure_support.h"

namespace {

std::string executable_folder() {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
    std::string path(exe, size_t(n));
    return path.substr(0, path.rfind('/'));
}

std::string scan(std::vector<std::string> words) {
    words.insert(words.begin(), "vesk");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    scan_master_option(int(argv.size()), argv.data());
    return master_file;
}

class MasterPathTest : public ::testing::Test {
protected:
    std::string folder;
    void SetUp() override {
        char name[] = "/tmp/master_path_test.XXXXXX";
        folder = mkdtemp(name);
        unsetenv("VESK_MASTER");
        setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    }
    void TearDown() override {
        EXPECT_EQ(system(("rm -rf " + folder).c_str()), 0);
        unsetenv("VESK_MASTER");
        unsetenv("XDG_CONFIG_HOME");
    }
};

TEST_F(MasterPathTest, TheEnvironmentThenTheRegistryThenTheDefault) {
    EXPECT_EQ(scan({}), executable_folder() + "/../lib/master.vesk");
    std::string key = folder + "/vesk/registry/SOFTWARE/Vesk/8.0.1964";
    for (const char *part : {"/vesk", "/vesk/registry", "/vesk/registry/SOFTWARE",
                             "/vesk/registry/SOFTWARE/Vesk", "/vesk/registry/SOFTWARE/Vesk/8.0.1964"})
        mkdir((folder + part).c_str(), 0700);
    // The data ends at its first NUL byte.
    std::ofstream(key + "/VESK_MASTER") << std::string("/reg/master.vesk\0junk", 21);
    EXPECT_EQ(scan({}), "/reg/master.vesk");
    setenv("VESK_MASTER", "", 1);
    EXPECT_EQ(scan({}), "/reg/master.vesk");
    setenv("VESK_MASTER", "C:/env.vesk", 1);
    EXPECT_EQ(scan({}), "C:/env.vesk");
    setenv("VESK_MASTER", "\\env.vesk", 1);
    EXPECT_EQ(scan({}), "\\env.vesk");
    setenv("VESK_MASTER", "env.vesk", 1);
    EXPECT_EQ(scan({}), executable_folder() + "/env.vesk");
}

TEST_F(MasterPathTest, TheLastMOptionWinsAndIsUsedAsGiven) {
    const struct {
        std::vector<std::string> words;
        const char *master;
    } cases[] = {
        {{"-mfoo"}, "foo"},
        {{"-m", "a", "-mb"}, "b"},
        // The words that -q, -s and -ss take are skipped.
        {{"-q", "-ma", "-s", "-mb", "-ss", "-mc"}, nullptr},
        {{"-q3", "-ma"}, "a"},
        {{"-s300", "-ss400", "-ma"}, "a"},
        // Only the first letter of a word is looked at.
        {{"-rtm", "x"}, nullptr},
        // Reading ends at the first word without a dash.
        {{"script", "-ma"}, nullptr},
        {{"-", "-ma"}, "a"},
    };
    setenv("VESK_MASTER", "/env.vesk", 1);
    for (const auto &c : cases) EXPECT_EQ(scan(c.words), c.master ? c.master : "/env.vesk") << c.words[0];
}

// The path is settled before the interpreter exists: a heap that cannot
// hold it ends the process with the size it could not have.
TEST_F(MasterPathTest, AHeapThatCannotHoldThePathIsFatal) {
    REQUIRE_OWN_HEAP_FOR_FAILURES();
    const std::string long_name(heap_failure::LARGE + 100, 'a');
    const struct {
        const char *name;
        std::string environment; // VESK_MASTER; unset when empty
        std::vector<std::string> words;
        int large_regions; // the large allocations that succeed first
        size_t refused;    // the size of the allocation that fails
    } cases[] = {
        {"a -m path", "", {"-m" + long_name}, 0, long_name.size() + 1},
        {"an absolute VESK_MASTER", "/" + long_name, {}, 0, long_name.size() + 2},
        // The copy fits; joining it to the executable's folder does not.
        {"a relative VESK_MASTER", long_name, {}, 1,
         executable_folder().size() + 1 + long_name.size() + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = "master_path.cpp:[0-9]+: Fatal error:\nOut of memory - failed to allocate " +
                              std::to_string(c.refused) + " bytes.\n";
        EXPECT_EXIT(
            {
                if (!c.environment.empty()) setenv("VESK_MASTER", c.environment.c_str(), 1);
                heap_failure::refuse_large_regions(c.large_regions);
                scan(c.words);
            },
            ::testing::ExitedWithCode(250), message);
    }
}

} // namespace
