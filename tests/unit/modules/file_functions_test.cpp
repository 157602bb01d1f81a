// The module's file-system functions and error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/stdio_support.h"
#include "values/array.h"
#include "values/mapping.h"

namespace {

using FileFunctionsTest = StdioTest;

// Builds a path with a zero byte inside. The count constructor is needed because a plain "\0"
// literal would append nothing, being read as an empty C string.
std::string with_nul(const std::string &p) { return p + std::string(1, '\0') + "x"; }

TEST_F(FileFunctionsTest, FileStatOfAMissingOrNulPathGivesZeroAndNoSuchFile) {
    // Both paths must give the same answer, and the error number is reset in each round so that
    // the second cannot pass on a value left by the first.
    for (const std::string &p : {path("missing"), with_nul(path("x"))}) {
        *fd_errno_location() = 0;
        call("file_stat", p);
        EXPECT_EQ(int_result(), 0);
        EXPECT_EQ(err(), VESK_ENOENT);
    }
    // The errno function of the module reports the same number that err() reads.
    call("errno");
    EXPECT_EQ(int_result(), VESK_ENOENT);
}

TEST_F(FileFunctionsTest, FileStatOfAFileGivesAStatWithItsSize) {
    // The stream is a temporary, closed at the end of the statement, so the five bytes are on disk
    // before the stat.
    std::ofstream(path("f")) << "12345";
    svalue *st = call("file_stat", path("f"));
    ASSERT_EQ(st->type, T_OBJECT);
    // The Stat is only borrowed from the stack. It stays there while both fields are read and is
    // dropped by the final pop_stack.
    object *o = st->u.object;
    EXPECT_EQ((method(o, "`[]", std::string("size")), int_result()), 5);
    EXPECT_EQ((method(o, "`[]", std::string("isreg")), int_result()), 1);
    pop_stack();
}

TEST_F(FileFunctionsTest, FileStatOfAWidePathIsABadArgument) {
    EXPECT_EQ(error_of([] {
                  // U+0100 is one above 255, the highest character a path may hold, so the string
                  // needs wide characters and is refused before any file is looked up.
                  push_string(make_shared_string1(reinterpret_cast<const p_wchar1 *>(u"\u0100x")));
                  apply_svalue(constant("file_stat"), 1);
              }),
              "Bad argument 1 to file_stat(). Expected string(0..255).\n");
}

TEST_F(FileFunctionsTest, MkdirDropsOneTrailingSlashAndRefusesNul) {
    // The directory made is "d" without the slash, which the next check confirms.
    EXPECT_EQ((call("mkdir", path("d") + "/"), int_result()), 1);
    EXPECT_TRUE(std::filesystem::is_directory(path("d")));
    // A zero byte gives EINVAL here, whereas file_stat reports such a path as ENOENT.
    EXPECT_EQ((call("mkdir", with_nul(path("e"))), int_result()), 0);
    EXPECT_EQ(err(), VESK_EINVAL);
    std::string g = path("g"), x = "x";
    EXPECT_EQ(error_of([&] { call("mkdir", g, x); }), "Bad argument 2 to mkdir.\n");
}

// A mkdir with a mode on an existing directory fails and changes neither
// that directory's mode nor the process's umask.
TEST_F(FileFunctionsTest, MkdirOfAnExistingDirectoryChangesNothing) {
    ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
    // The mode given to the system's mkdir is reduced by the umask; chmod sets exactly 0755, so
    // the later comparison does not depend on the environment.
    ASSERT_EQ(chmod(path("d").c_str(), 0755), 0);
    // A known umask is set and the former one kept, since the mask belongs to the whole process.
    mode_t before = umask(022);
    EXPECT_EQ((call("mkdir", path("d"), 0700), int_result()), 0);
    EXPECT_EQ(err(), VESK_EEXIST);
    struct stat st;
    ASSERT_EQ(stat(path("d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The umask can only be read by setting it. This call restores the former mask and at the same
    // time returns the one in force, which must still be 022.
    EXPECT_EQ(umask(before), 022u);
    // A new directory gets the mode less the umask.
    EXPECT_EQ((call("mkdir", path("n"), 0777), int_result()), 1);
    ASSERT_EQ(stat(path("n").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// One function removes both kinds of entry. Removing "f" a second time gives 0 and ENOENT.
TEST_F(FileFunctionsTest, RmRemovesFilesAndEmptyDirectories) {
    std::ofstream(path("f")) << "x";
    ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
    EXPECT_EQ((call("rm", path("f")), int_result()), 1);
    EXPECT_EQ((call("rm", path("d")), int_result()), 1);
    EXPECT_FALSE(std::filesystem::exists(path("d")));
    EXPECT_EQ((call("rm", path("f")), int_result()), 0);
    EXPECT_EQ(err(), VESK_ENOENT);
}

TEST_F(FileFunctionsTest, GetDirListsNamesWithoutDotEntries) {
    ASSERT_EQ(::mkdir(path("d").c_str(), 0700), 0);
    svalue *empty = call("get_dir", path("d"));
    ASSERT_EQ(empty->type, T_ARRAY);
    // Even an empty directory holds "." and "..", so a size of 0 shows that both are left out.
    EXPECT_EQ(empty->u.array->size, 0);
    pop_stack();
    std::ofstream(path("d/a")) << "";
    std::ofstream(path("d/b")) << "";
    svalue *names = call("get_dir", path("d"));
    ASSERT_EQ(names->type, T_ARRAY);
    std::vector<std::string> got;
    // The names are copied into C++ strings first, because the array may be gone once it is
    // popped.
    for (ptrdiff_t i = 0; i < names->u.array->size; i++) got.push_back(text_of(names->u.array->item[i].u.string));
    // A directory lists its entries in no fixed order, so they are sorted before the comparison.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    pop_stack();
    EXPECT_EQ((call("get_dir", path("missing")), int_result()), 0);
    EXPECT_EQ(err(), VESK_ENOENT);
}

TEST_F(FileFunctionsTest, MvTruncateCdAndGetcwd) {
    std::ofstream(path("f")) << "abcdef";
    EXPECT_EQ((call("mv", path("f"), path("g")), int_result()), 1);
    // Cuts the six bytes of "abcdef" down to two, and so also shows that the move kept the file
    // usable under its new name.
    EXPECT_EQ((call("file_truncate", path("g"), 2), int_result()), 1);
    EXPECT_EQ(std::filesystem::file_size(path("g")), 2u);
    // The error depends on which path has the zero byte: in the source it is ENOENT, as for a
    // missing file, and in the target it is EINVAL.
    EXPECT_EQ((call("mv", with_nul(path("g")), path("h")), int_result()), 0);
    EXPECT_EQ(err(), VESK_ENOENT);
    EXPECT_EQ((call("mv", path("g"), with_nul(path("h"))), int_result()), 0);
    EXPECT_EQ(err(), VESK_EINVAL);
    // The working directory is shared by the whole process, so it is remembered here and restored
    // by the last call; otherwise later tests would start in the temporary directory.
    std::string old = std::filesystem::current_path();
    EXPECT_EQ((call("cd", dir), int_result()), 1);
    // The system reports the working directory with symbolic links resolved, so the expected path
    // is resolved too.
    EXPECT_EQ((call("getcwd"), string_result()), std::filesystem::canonical(dir).string());
    EXPECT_EQ((call("cd", old), int_result()), 1);
}

// The file is readable by its owner and nothing else. An empty mode, the unknown letter "q" and
// even "x" are granted, although no execute bit is set. Only "w" is refused, except to root, whom
// permission bits do not stop; the table computes that case from the effective user.
TEST_F(FileFunctionsTest, AccessReadsModeLetters) {
    std::ofstream(path("f")) << "";
    ASSERT_EQ(chmod(path("f").c_str(), 0400), 0);
    struct {
        const char *mode;
        INT_TYPE granted;
    } cases[] = {{"", 1}, {"q", 1}, {"r", 1}, {"x", 1}, {"w", geteuid() == 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ((call("access", path("f"), std::string(c.mode)), int_result()), c.granted);
    }
    // Without a mode argument the call still fails for a path that does not exist.
    EXPECT_EQ((call("access", path("missing")), int_result()), 0);
    EXPECT_EQ(err(), VESK_ENOENT);
}

// The values are looked up in the mapping while it lies on the stack, so it is popped last. The
// block size has to be positive, and bavail and bfree carry the same number.
TEST_F(FileFunctionsTest, FilesystemStatDescribesTheFileSystem) {
    svalue *m = call("filesystem_stat", dir);
    ASSERT_EQ(m->type, T_MAPPING);
    EXPECT_GT(simple_mapping_string_lookup(m->u.mapping, "blocksize")->u.integer, 0);
    EXPECT_EQ(simple_mapping_string_lookup(m->u.mapping, "bavail")->u.integer,
              simple_mapping_string_lookup(m->u.mapping, "bfree")->u.integer);
    pop_stack();
}

TEST_F(FileFunctionsTest, ExeceChecksItsArguments) {
    // The program exists, so the argument check has to come before the exec; a successful exec
    // would replace the test process.
    EXPECT_EQ(error_of([] {
                  push_text("/bin/true");
                  array *a = allocate_array(1);
                  a->item[0] = {T_INT, 0, {.integer = 1}};
                  // The type field of an array is a mask of the types its items have, so it must
                  // be set to match the integer stored by hand.
                  a->type_field = BIT_INT;
                  push_array(a);
                  apply_svalue(constant("exece"), 2);
              }),
              "Bad argument 2 to exece(). Expected array(string).\n");
    // A program that cannot run leaves the process as it was.
    push_arg(path("missing"));
    // An exec returns only when it fails, so the missing path is what lets the test go on and see
    // the 0.
    push_array(allocate_array(0));
    apply_svalue(constant("exece"), 2);
    EXPECT_EQ(int_result(), 0);
    EXPECT_EQ(err(), VESK_ENOENT);
}

// Every error number the system produces has its own text, in the
// system's numbering (where Linux numbers differ), the socket numbers too.
TEST_F(FileFunctionsTest, StrerrorDescribesTheSystemsNumbers) {
    // Some texts differ from those of the C library on Linux, for instance "Filename too long", so
    // the function needs its own table. Numbers without an entry, such as 300 and -1, come back as
    // "Error" and the number.
    struct {
        int code;
        const char *text;
    } cases[] = {
        {VESK_ENOENT, "No such file or directory"},
        {VESK_EDEADLK, "Resource deadlock avoided"},
        {VESK_ENAMETOOLONG, "Filename too long"},
        {VESK_ENOTEMPTY, "Directory not empty"},
        {VESK_EWOULDBLOCK, "Operation would block"},
        {VESK_ECONNREFUSED, "Connection refused"},
        {300, "Error 300"},
        {-1, "Error -1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ((call("strerror", c.code), string_result()), c.text);
    }
    std::string x = "x";
    EXPECT_EQ(error_of([&] { call("strerror", x); }),
              "Bad argument 1 to strerror(). Expected int.\n");
}

} // namespace
