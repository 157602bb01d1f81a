// The few runtime-library services of the _system module, over their Linux
// counterparts. Calls that fail return -1 and leave the system's error
// number (fd_errno_location); an interrupted call fails with EINTR, which
// its caller may repeat.
#pragma once

#include <cstdint>

extern "C" {
// Sets the file-creation mask and returns the previous one.
int _umask(int mask);
// Sets the permission bits of the file.
int _chmod(const char *path, int mode);
// Sets the access and modification times of the file, in whole seconds
// since the epoch.
int _utime64(const char *path, int64_t access_time, int64_t modification_time);
int _getpid(void);
// Writes every file system's pending data to its device.
void flush_all_drives(void);
}
