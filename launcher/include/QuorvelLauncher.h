// The launcher: brings the graphical application forward through the daemon when it already
// runs, and starts it otherwise.
#pragma once

// True when a process whose executable file is named "QRV" runs.
bool isQRVLaunched();

// The whole program: 0 after asking the daemon (delivered or not); when the application had
// to be started, 1 when it was started and 0 when it could not be.
int runLauncher(int argc, char** argv);
