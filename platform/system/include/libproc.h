// The process-information calls of libproc, answered from /proc. The machine they describe is
// the simulated one: only the processes started under the same KOVIX_ROOT as this one (none,
// when it is unset) are listed, so that two trees run side by side do not see each other.
#pragma once

#include <cstdint>

#define PROC_ALL_PIDS 1
#define PROC_PIDPATHINFO_MAXSIZE 4096

// type PROC_ALL_PIDS (typeinfo unused): fills `buffer` with the ids of the running processes
// of this machine (this process among them), as many as `buffersize` bytes hold, and returns the number of
// bytes filled. With a null buffer it returns the number of bytes the list needs. Other types: 0, errno
// EINVAL.
int proc_listpids(uint32_t type, uint32_t typeinfo, void* buffer, int buffersize);

// The executable's path of process `pid`, NUL-terminated; returns its length, or 0 (errno
// set) when there is no such process or the buffer is too small.
int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
