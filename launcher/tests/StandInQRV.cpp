// Stands in for the graphical application: writes its process id to "<its own path>.started",
// then exits, or with "--stay" waits (at most a minute) to be killed.
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

int main(int argc, char** argv)
{
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0)
        return 2;
    {
        std::ofstream marker(std::string(self) + ".started.tmp");
        marker << getpid() << "\n";
    }
    // Renamed into place, so that a reader never sees half a marker.
    if (std::rename((std::string(self) + ".started.tmp").c_str(), (std::string(self) + ".started").c_str()) !=
        0)
        return 3;
    if (argc > 1 && std::string(argv[1]) == "--stay")
        std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
