// The process-information calls of libproc, answered from /proc.
#pragma once

#include <cstdint>

#define PROC_ALL_PIDS 1
#define PROC_PIDPATHINFO_MAXSIZE 4096

// type PROC_ALL_PIDS (typeinfo unused): fills `buffer` with the ids of the running processes,
// as many as `buffersize` bytes hold, and returns the number of bytes filled. With a null
// buffer it returns the number of bytes the list needs. Other types: 0, errno EINVAL.
int proc_listpids(uint32_t type, uint32_t typeinfo, void* buffer, int buffersize);

// The executable's path of process `pid`, NUL-terminated; returns its length, or 0 (errno
// set) when there is no such process or the buffer is too small.
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
