// The launcher: brings the graphical application forward through the daemon when it already
// runs, and starts it otherwise.
#pragma once

#include <sys/types.h>

// True when a process whose executable file is named "QRV" runs.
bool isQRVLaunched();

// Its scan of a process listing: true when one of the identifiers the listing call filled
// (filledBytes, as proc_listpids returned it; no more than the first 1024) is such a process.
bool isQRVAmong(const pid_t* pids, int filledBytes);

// The whole program: 0 after asking the daemon (delivered or not); when the application had
// to be started, 1 when it was started and 0 when it could not be.
int runLauncher(int argc, char** argv);
