// The file-backed registry store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "platform/registry.h"

namespace {

// Each test gets a temporary folder with two stores, one found through XDG_CONFIG_HOME and one
// through HOME. They hold different data under the same key, so the text returned tells which
// store was read.
class RegistryTest : public ::testing::Test {
protected:
    std::string folder;
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char name[] = "/tmp/registry_test.XXXXXX";
        folder = mkdtemp(name);
        setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
        setenv("HOME", (folder + "/home").c_str(), 1);
        put("config/vesk/registry/SOFTWARE/Vesk/name", "user value");
        put("home/.config/vesk/registry/SOFTWARE/Vesk/name", "home value");
        // Lies one level above the registry folder, where a name with ".." could reach it.
        put("config/vesk/secret", "outside");
    }
    void TearDown() override {
        EXPECT_EQ(system(("rm -rf " + folder).c_str()), 0);
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("HOME");
    }
    // Creates each parent folder in turn, for "config/vesk/secret" first config and then
    // config/vesk. A mkdir that fails because the folder exists is ignored.
    void put(const std::string &path, const std::string &data) {
        for (size_t at = 0; (at = path.find('/', at)) != std::string::npos; at++)
            mkdir((folder + "/" + path.substr(0, at)).c_str(), 0700);
        std::ofstream(folder + "/" + path) << data;
    }
    // The value's data, or "<none>".
    static std::string query(const char *key, const char *name, size_t size = 100) {
        registry_key k = registry_open_key(HKEY_CURRENT_USER, key);
        // A failed open gives a negative key, which needs no close.
        if (k < 0) return "<none>";
        char buffer[100];
        ptrdiff_t n = registry_query_value(k, name, buffer, size);
        registry_close_key(k);
        // The value is n bytes long and is taken by that count, not up to a terminator.
        return n < 0 ? "<none>" : std::string(buffer, size_t(n));
    }
};

TEST_F(RegistryTest, KeysAreFoldersAndValuesFiles) {
    EXPECT_EQ(query("SOFTWARE\\Vesk", "name"), "user value");
    EXPECT_EQ(query("SOFTWARE\\Vesk", "absent"), "<none>");
    EXPECT_EQ(query("SOFTWARE\\Absent", "name"), "<none>");
    EXPECT_EQ(query("SOFTWARE", "Vesk"), "<none>"); // a key is no value
    EXPECT_EQ(query("SOFTWARE\\Vesk", "name", 5), "<none>"); // does not fit
    // The data is exactly 10 bytes, so no room for a terminator is needed.
    EXPECT_EQ(query("SOFTWARE\\Vesk", "name", 10), "user value");
}

TEST_F(RegistryTest, TheCurrentUserDefaultsToTheHomeFolder) {
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(query("SOFTWARE\\Vesk", "name"), "home value");
    // An empty variable counts as unset.
    setenv("XDG_CONFIG_HOME", "", 1);
    EXPECT_EQ(query("SOFTWARE\\Vesk", "name"), "home value");
    unsetenv("HOME");
    // XDG_CONFIG_HOME is still empty here, so without HOME there is no folder to look in.
    EXPECT_EQ(query("SOFTWARE\\Vesk", "name"), "<none>");
}

TEST_F(RegistryTest, NamesNeverLeaveTheStore) {
    const struct {
        const char *key, *name;
    } cases[] = {
        {"..", "secret"},
        {"SOFTWARE\\..\\..", "secret"},
        {"SOFTWARE\\Vesk", "../../../secret"},
        {"SOFTWARE/../..", "secret"},
        {"SOFTWARE\\\\Vesk", "name"},
        {"SOFTWARE\\.\\Vesk", "name"},
        {"SOFTWARE\\Vesk", "."},
        {"SOFTWARE\\Vesk", ""},
        {"", "../secret"},
    };
    for (const auto &c : cases) EXPECT_EQ(query(c.key, c.name), "<none>") << c.key << " " << c.name;
}

} // namespace
