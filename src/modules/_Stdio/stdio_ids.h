// The fixed program ids of the _Stdio module's classes.
#pragma once

constexpr int STDIO_MODULE_PROGRAM_ID = 65;
constexpr int FD_PROGRAM_ID = 1;
constexpr int STAT_PROGRAM_ID = 10;
constexpr int FD_REF_PROGRAM_ID = 22;
constexpr int FILE_LOCK_KEY_PROGRAM_ID = 23;
constexpr int PORT_PROGRAM_ID = 24;
constexpr int SENDFILE_PROGRAM_ID = 25;
constexpr int UDP_PROGRAM_ID = 26;
constexpr int SOCK_PROGRAM_ID = 27;
constexpr int IPPROTO_PROGRAM_ID = 28;
constexpr int BUFFER_PROGRAM_ID = 80;
