/*
 * Exercises the calls that take file names: opening, status, truncating, removing, renaming,
 * making directories, changing and reading the working directory, normalising and listing. A test
 * builds its files in the fixture's temporary directory with system calls or helpers, acts through
 * the debug_fd functions, and checks the outcome on disk as well as the returned value and err().
 * Names are passed as pointer and length, so they may hold NULs or bytes that are not UTF-8. The
 * umask and the working directory belong to the whole process, so tests that change them put them
 * back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <set>
#include <sys/stat.h>

#include "io/fd_ops.h"
#include "io/fd_paths.h"
#include "io/fd_stat.h"
#include "support/fd_test_support.h"
#include "base/heap.h"

using namespace fdtest;

namespace {
constexpr int RW = FD_OPEN_READ | FD_OPEN_WRITE;

// Passes the length along with the bytes, so an embedded NUL reaches the layer instead of ending
// the name.
int open_path(const std::string &p, int flags, int mode = 0666) {
    return debug_fd_open(p.data(), p.size(), flags, mode);
}

// Takes over a string returned by the layer: copies it, frees it with dlfree, and turns null into
// "<null>" for comparison.
std::string taken(char *text) {
    if (!text) return "<null>";
    std::string result = text;
    dlfree(text);
    return result;
}

// The umask 022 for the life of the record, so that modes the umask takes
// bits from show whether it was applied.
struct umask_022 {
    // umask returns the mask it replaces, which the destructor puts back.
    mode_t saved = umask(022);
    ~umask_022() { umask(saved); }
};

// Keeps the set-ID and sticky bits as well as the nine permission bits. A failed stat gives
// mode_t(-1), which no masked mode can equal.
mode_t permissions(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// Resolves links in the whole path, so that comparisons hold even where the temporary directory is
// itself reached through a link.
std::string real(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) ? buf : "<none>";
}

class PathsTest : public TempDirTest {};
} // namespace

TEST_F(PathsTest, OpenFollowsCreateTruncateAndExclusive) {
    constexpr int C = FD_OPEN_CREATE, T = FD_OPEN_TRUNCATE, X = FD_OPEN_EXCLUSIVE;
    // The eight combinations of the three flags, with and without the file. Exclusive counts only
    // together with create: T | X on an existing file just empties it.
    struct {
        int flags;
        bool exists;
        int error;            // 0 when the open succeeds
        const char *content;  // afterwards; null when the file does not exist
    } cases[] = {
        {0, true, 0, "old"},        {0, false, VESK_ENOENT, nullptr},
        {X, true, 0, "old"},        {X, false, VESK_ENOENT, nullptr},
        {C, true, 0, "old"},        {C, false, 0, ""},
        {T, true, 0, ""},           {T, false, VESK_ENOENT, nullptr},
        {T | X, true, 0, ""},       {T | X, false, VESK_ENOENT, nullptr},
        {C | T, true, 0, ""},       {C | T, false, 0, ""},
        {C | X, true, VESK_EEXIST, "old"},     {C | X, false, 0, ""},
        {C | T | X, true, VESK_EEXIST, "old"}, {C | T | X, false, 0, ""},
    };
    for (auto c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << (c.exists ? " existing" : " missing"));
        std::string p = path("f");
        // Removed first because the rounds share one name and a round may need the file missing.
        unlink(p.c_str());
        if (c.exists) write_file(p, "old");
        int fd = open_path(p, RW | c.flags);
        if (c.error) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(err(), c.error);
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_STREQ(debug_fd_info(fd), "IS FILE");
            EXPECT_EQ(debug_fd_close(fd), 0);
        }
        // Checked after failures too. With C | T | X on an existing file the content must still be
        // "old", so the refusal has to come before any emptying.
        EXPECT_EQ(exists(p), c.content != nullptr);
        if (c.content) {
            EXPECT_EQ(read_file(p), c.content);
        }
    }
}

TEST_F(PathsTest, OpenGrantsOnlyTheAccessAskedFor) {
    std::string p = path("f");
    write_file(p, "data");
    char buf[8];
    int reader = open_path(p, FD_OPEN_READ);
    EXPECT_EQ(debug_fd_read(reader, buf, sizeof buf), 4);
    EXPECT_EQ(debug_fd_write(reader, "x", 1), -1);
    EXPECT_EQ(err(), VESK_EBADF);
    int writer = open_path(p, FD_OPEN_WRITE);
    EXPECT_EQ(debug_fd_read(writer, buf, sizeof buf), -1);
    EXPECT_EQ(err(), VESK_EBADF);
    debug_fd_close(reader);
    debug_fd_close(writer);
    // Neither read nor write, and emptying without write access, are refused.
    for (int flags : {0, FD_OPEN_CREATE, FD_OPEN_READ | FD_OPEN_TRUNCATE,
                      FD_OPEN_READ | FD_OPEN_TRUNCATE | FD_OPEN_EXCLUSIVE}) {
        EXPECT_EQ(open_path(p, flags), -1) << flags;
        EXPECT_EQ(err(), VESK_EINVAL);
    }
    // The refused truncating opens did not empty the file.
    EXPECT_EQ(read_file(p), "data");
}

// Appending writes go to the end even when another descriptor appended in
// between, and the position starts at the end.
TEST_F(PathsTest, AppendWritesAlwaysGoToTheEnd) {
    std::string p = path("log");
    write_file(p, "start;");
    int a = open_path(p, FD_OPEN_WRITE | FD_OPEN_APPEND);
    int b = open_path(p, FD_OPEN_WRITE | FD_OPEN_APPEND);
    // The length of "start;", although nothing was written through this descriptor yet.
    EXPECT_EQ(debug_fd_lseek(a, 0, SEEK_CUR), 6);
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(debug_fd_write(a, "a;", 2), 2);
        EXPECT_EQ(debug_fd_write(b, "b;", 2), 2);
    }
    // Moving to the start has no effect on where an appending write lands: "end" still goes last.
    debug_fd_lseek(a, 0, SEEK_SET);
    EXPECT_EQ(debug_fd_write(a, "end", 3), 3);
    EXPECT_EQ(read_file(p), "start;a;b;a;b;a;b;end");
    debug_fd_close(a);
    debug_fd_close(b);
}

TEST_F(PathsTest, CreatedFilesTakeTheModeLessTheUmask) {
    umask_022 mask;
    const struct {
        int mode;
        mode_t permissions;
    } cases[] = {{0666, 0644}, {0777, 0755}, {0640, 0640}, {0600, 0600}, {0444, 0444}, {0755, 0755}};
    // With the mask 022, 0666 becomes 0644 and 0777 becomes 0755, while 0640 has no bit to lose.
    for (const auto &[mode, expected] : cases) {
        std::string p = path("m" + std::to_string(mode));
        // The set-user-ID bit is added to the request, and the expected modes lack it: the layer
        // must drop it.
        int fd = open_path(p, RW | FD_OPEN_CREATE, mode | 04000);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(permissions(p), expected) << std::oct << mode;
        debug_fd_close(fd);
    }
}

TEST_F(PathsTest, TrailingSlashesAreIgnoredWhenOpening) {
    // Linux refuses to create a file whose name ends in a slash, so the slash has to be removed
    // before the system sees the name.
    int fd = open_path(path("made") + "/", RW | FD_OPEN_CREATE);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(exists(path("made")));
    debug_fd_close(fd);
}

TEST_F(PathsTest, NamesAreUtf8OnDisk) {
    // The single byte E9 is not UTF-8, so it is taken as Latin-1 and stored as C3 A9.
    int latin1 = open_path(path("\xE9"), RW | FD_OPEN_CREATE);
    EXPECT_TRUE(exists(path("\xC3\xA9")));
    EXPECT_FALSE(exists(path("\xE9")));
    int utf8 = open_path(path("abc\xC3\xA9"), RW | FD_OPEN_CREATE);
    EXPECT_TRUE(exists(path("abc\xC3\xA9")));
    // An over-long '/' is two bytes of a name, not a directory separator.
    mkdir(path("sub").c_str(), 0700);
    // The directory exists so that a name wrongly decoded to "sub/x" would be created there and be
    // noticed, rather than just fail.
    int overlong = open_path(path("sub\xC0\xAFx"), RW | FD_OPEN_CREATE);
    EXPECT_TRUE(exists(path("sub\xC0\xAFx")));
    EXPECT_FALSE(exists(path("sub/x")));
    for (int fd : {latin1, utf8, overlong}) {
        EXPECT_GE(fd, 0);
        debug_fd_close(fd);
    }
}

TEST_F(PathsTest, NamesHoldingNulAreRefused) {
    // The NUL is added as a string of length 1, since a literal would end at it.
    std::string bad = path("a") + std::string(1, '\0') + "b";
    std::string good = path("good");
    stat_record st;
    // Each entry returns true when its call was refused, whether the call reports that by -1 or by
    // a null pointer. Rename appears twice, with the bad name as source and as target.
    std::function<bool()> calls[] = {
        [&] { return open_path(bad, RW | FD_OPEN_CREATE) == -1; },
        [&] { return debug_fd_stat(bad.data(), bad.size(), &st) == -1; },
        [&] { return debug_fd_truncate(bad.data(), bad.size(), 0) == -1; },
        [&] { return debug_fd_unlink(bad.data(), bad.size()) == -1; },
        [&] { return debug_fd_rmdir(bad.data(), bad.size()) == -1; },
        [&] { return debug_fd_mkdir(bad.data(), bad.size(), 0777) == -1; },
        [&] { return debug_fd_chdir(bad.data(), bad.size()) == -1; },
        [&] { return debug_fd_rename(bad.data(), bad.size(), good.data(), good.size()) == -1; },
        [&] { return debug_fd_rename(good.data(), good.size(), bad.data(), bad.size()) == -1; },
        [&] { return debug_fd_normalize_path(bad.data(), bad.size()) == nullptr; },
        [&] { return debug_fd_opendir(bad.data(), bad.size()) == nullptr; },
    };
    // The good name has to exist, or renaming it would fail with the same ENOENT for another
    // reason.
    write_file(good, "g");
    for (size_t i = 0; i < std::size(calls); i++) {
        *fd_errno_location() = 0;
        EXPECT_TRUE(calls[i]()) << i;
        EXPECT_EQ(err(), VESK_ENOENT) << i;
    }
    // A name cut at its NUL would have been "a", so this file would show that the check was
    // missed.
    EXPECT_FALSE(exists(path("a")));
    EXPECT_EQ(read_file(good), "g");
}

TEST_F(PathsTest, AFailingOpenLeavesTheFreeListAsItWas) {
    // Opening and closing once shows which descriptor number the next open will be given.
    int first = open_path(path("a"), RW | FD_OPEN_CREATE);
    debug_fd_close(first);
    std::string bad = path("x") + std::string(1, '\0');
    // Three ways to fail: a missing file, a name holding a NUL, and flags without access. None of
    // them may keep a descriptor or change which one comes next.
    EXPECT_EQ(open_path(path("missing"), RW), -1);
    EXPECT_EQ(open_path(bad, RW | FD_OPEN_CREATE), -1);
    EXPECT_EQ(open_path(path("a"), 0), -1);
    int again = open_path(path("a"), RW);
    EXPECT_EQ(again, first);
    debug_fd_close(again);
}

TEST_F(PathsTest, ErrorsUseTheSystemsNumbers) {
    // 300 bytes exceed the 255 that Linux file systems commonly allow for one name.
    std::string too_long = path(std::string(300, 'n'));
    std::string file = path("file");
    write_file(file, "");
    EXPECT_EQ(open_path(too_long, RW | FD_OPEN_CREATE), -1);
    EXPECT_EQ(err(), VESK_ENAMETOOLONG);  // 36 on Linux
    // A regular file stands where the path needs a directory.
    EXPECT_EQ(open_path(file + "/x", RW | FD_OPEN_CREATE), -1);
    EXPECT_EQ(err(), VESK_ENOTDIR);
    EXPECT_EQ(open_path(dir, RW), -1);
    EXPECT_EQ(err(), VESK_EISDIR);
}

TEST_F(PathsTest, StatusOfNames) {
    std::string file = path("f");
    write_file(file, "12345");
    symlink(file.c_str(), path("link").c_str());
    stat_record st;
    // The three spellings lead to one file: the trailing slash is dropped, which stat itself would
    // refuse on a regular file, and the link is followed. The inode comparison proves it.
    for (std::string name : {file, file + "/", path("link")}) {
        ASSERT_EQ(debug_fd_stat(name.data(), name.size(), &st), 0) << name;
        EXPECT_EQ(st.mode & S_IFMT, S_IFREG);
        EXPECT_EQ(st.size, 5);
        struct stat expected;
        stat(file.c_str(), &expected);
        EXPECT_EQ(st.ino, expected.st_ino);
        EXPECT_EQ(st.mode, expected.st_mode);
        EXPECT_EQ(st.mtime, expected.st_mtim.tv_sec);
    }
    for (std::string name : {dir, std::string("/")}) {
        ASSERT_EQ(debug_fd_stat(name.data(), name.size(), &st), 0) << name;
        EXPECT_EQ(st.mode & S_IFMT, S_IFDIR);
    }
    std::string missing = path("missing");
    EXPECT_EQ(debug_fd_stat(missing.data(), missing.size(), &st), -1);
    EXPECT_EQ(err(), VESK_ENOENT);
    // An empty name is an error, not the current directory.
    EXPECT_EQ(debug_fd_stat("", 0, &st), -1);
    EXPECT_EQ(err(), VESK_ENOENT);
}

TEST_F(PathsTest, TruncatingByName) {
    std::string file = path("f");
    write_file(file, std::string(100, 'x'));
    EXPECT_EQ(debug_fd_truncate(file.data(), file.size(), 10), 0);
    EXPECT_EQ(read_file(file), std::string(10, 'x'));
    EXPECT_EQ(debug_fd_truncate(file.data(), file.size(), -1), -1);
    EXPECT_EQ(err(), VESK_EINVAL);
    std::string missing = path("missing");
    EXPECT_EQ(debug_fd_truncate(missing.data(), missing.size(), 0), -1);
    EXPECT_EQ(err(), VESK_ENOENT);
}

TEST_F(PathsTest, Removing) {
    std::string file = path("f"), empty = path("empty"), full = path("full");
    write_file(file, "");
    mkdir(empty.c_str(), 0700);
    mkdir(full.c_str(), 0700);
    write_file(full + "/inside", "");
    // The rows run in order and depend on each other: the file must survive the rmdir attempt, is
    // then removed, and is missing when removed again. The names are references to the strings
    // above.
    struct {
        const std::string &name;
        bool directory;
        int error;
    } cases[] = {
        {full, true, VESK_ENOTEMPTY},  // 39 on Linux
        {file, true, VESK_ENOTDIR},
        {empty, false, VESK_EISDIR},
        {file, false, 0},
        {file, false, VESK_ENOENT},
        {empty, true, 0},
    };
    for (auto &c : cases) {
        int result = c.directory ? debug_fd_rmdir(c.name.data(), c.name.size())
                                 : debug_fd_unlink(c.name.data(), c.name.size());
        EXPECT_EQ(result, c.error ? -1 : 0) << c.name;
        if (c.error) {
            EXPECT_EQ(err(), c.error) << c.name;
        }
    }
    EXPECT_FALSE(exists(file));
    EXPECT_FALSE(exists(empty));
    EXPECT_TRUE(exists(full));
}

// A new directory takes the mode less the umask; making a directory that
// exists fails and leaves its permissions alone.
TEST_F(PathsTest, MakingDirectories) {
    std::string made = path("made");
    {
        // In a block of its own, so that the old umask is back before the checks.
        umask_022 mask;
        EXPECT_EQ(debug_fd_mkdir(made.data(), made.size(), 0777), 0);
    }
    EXPECT_EQ(permissions(made), 0755u);
    chmod(made.c_str(), 0755);
    // Asks for 0700 where the directory has 0755, so a changed mode would show.
    EXPECT_EQ(debug_fd_mkdir(made.data(), made.size(), 0700), -1);
    EXPECT_EQ(err(), VESK_EEXIST);
    EXPECT_EQ(permissions(made), 0755u);
}

TEST_F(PathsTest, Renaming) {
    std::string a = path("a"), b = path("b"), d1 = path("d1"), d2 = path("d2"), d3 = path("d3");
    write_file(a, "A");
    write_file(b, "B");
    // The target exists and is replaced, as its content shows.
    EXPECT_EQ(debug_fd_rename(a.data(), a.size(), b.data(), b.size()), 0);
    EXPECT_EQ(read_file(b), "A");
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(debug_fd_rename(a.data(), a.size(), b.data(), b.size()), -1);
    EXPECT_EQ(err(), VESK_ENOENT);

    mkdir(d1.c_str(), 0700);
    write_file(d1 + "/x", "x");
    mkdir(d2.c_str(), 0700);
    mkdir(d3.c_str(), 0700);
    write_file(d3 + "/y", "y");
    EXPECT_EQ(debug_fd_rename(d1.data(), d1.size(), d2.data(), d2.size()), 0);  // onto an empty directory
    EXPECT_EQ(read_file(d2 + "/x"), "x");
    // The target holds a file, so it cannot be replaced as the empty directory was.
    EXPECT_EQ(debug_fd_rename(d2.data(), d2.size(), d3.data(), d3.size()), -1);
    EXPECT_EQ(err(), VESK_ENOTEMPTY);
}

TEST_F(PathsTest, CurrentDirectory) {
    // Kept for the way back, because the working directory is shared by the whole process.
    char *before = debug_fd_get_current_dir_name();
    ASSERT_NE(before, nullptr);
    std::string sub = path("\xE9");  // made as its UTF-8 name
    mkdir(path("\xC3\xA9").c_str(), 0700);
    EXPECT_EQ(debug_fd_chdir(sub.data(), sub.size()), 0);
    // Compared with the resolved path, as the directory may be reported by a different spelling
    // from the one used to enter it.
    EXPECT_EQ(taken(debug_fd_get_current_dir_name()), real(path("\xC3\xA9")));
    std::string missing = path("missing");
    EXPECT_EQ(debug_fd_chdir(missing.data(), missing.size()), -1);
    EXPECT_EQ(err(), VESK_ENOENT);
    EXPECT_EQ(chdir(before), 0);
    dlfree(before);
}

TEST_F(PathsTest, NormalisingNames) {
    mkdir(path("sub").c_str(), 0700);
    write_file(path("sub/f"), "");
    symlink(path("sub").c_str(), path("link").c_str());
    std::string expected = real(path("sub"));
    // Plain, with a trailing slash, with dots and doubled slashes, and through a link: one
    // directory, so one result.
    for (std::string name : {path("sub"), path("sub/"), path("sub/./../sub//"), path("link")}) {
        EXPECT_EQ(taken(debug_fd_normalize_path(name.data(), name.size())), expected) << name;
    }
    EXPECT_EQ(taken(debug_fd_normalize_path("/", 1)), "/");
    std::string missing = path("missing/x");
    EXPECT_EQ(taken(debug_fd_normalize_path(missing.data(), missing.size())), "<null>");
    EXPECT_EQ(err(), VESK_ENOENT);
}

TEST_F(PathsTest, ListingADirectory) {
    write_file(path("a"), "");
    mkdir(path("b").c_str(), 0700);
    write_file(path("\xE9"), "");  // made by another program: not UTF-8
    write_file(path("\xC3\xB6"), "");
    fd_dir *listing = debug_fd_opendir(dir.data(), dir.size());
    ASSERT_NE(listing, nullptr);
    // A multiset rather than a set, so that an entry listed twice would fail the comparison.
    std::multiset<std::string> names;
    while (fd_dirent *entry = debug_fd_readdir(listing)) names.insert(entry->d_name);
    // The end of the listing is a null entry with ENOENT, and reading on gives null again.
    EXPECT_EQ(err(), VESK_ENOENT);
    EXPECT_EQ(debug_fd_readdir(listing), nullptr);
    debug_fd_closedir(listing);
    // The file stored as the byte E9 is listed as C3 A9, while the name that was UTF-8 already
    // stays as it is.
    EXPECT_EQ(names, (std::multiset<std::string>{".", "..", "a", "b", "\xC3\xA9", "\xC3\xB6"}));

    std::string missing = path("missing"), file = path("a");
    EXPECT_EQ(debug_fd_opendir(missing.data(), missing.size()), nullptr);
    EXPECT_EQ(err(), VESK_ENOENT);
    EXPECT_EQ(debug_fd_opendir(file.data(), file.size()), nullptr);
    EXPECT_EQ(err(), VESK_ENOTDIR);
}
