// File copying and file attributes for the _system module, over POSIX
// calls. Each call that fails leaves the system's error number
// (fd_errno_location). Paths are the system's own (already converted).
#pragma once

// Attribute bits that Linux can give: read-only (no write bit at all),
// directory, and normal (a file with neither).
constexpr int FILE_ATTRIBUTE_READONLY = 1;
constexpr int FILE_ATTRIBUTE_DIRECTORY = 16;
constexpr int FILE_ATTRIBUTE_NORMAL = 128;

extern "C" {
// Copies the data and the permission bits of from onto to, replacing a file
// that is there unless fail_if_exists is set: 1, or 0 on failure. Copying a
// file onto itself fails with EINVAL (it would truncate it).
int CopyFileA(const char *from, const char *to, int fail_if_exists);
// The attribute bits of the file itself (a symbolic link is not followed),
// or -1 on failure.
int GetFileAttributesA(const char *path);
// Sets or clears read-only (every write bit cleared, or the owner's set);
// the other bits are ignored. 1, or 0 on failure.
int SetFileAttributesA(const char *path, int attributes);
}
