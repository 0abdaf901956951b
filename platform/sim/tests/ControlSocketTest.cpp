/*
 * Sends text requests over a real Unix socket and checks that the simulation in the same process
 * changes as they ask. Each test loads the default hardware, starts the control socket in a
 * temporary folder of its own and connects a small blocking client. Replies are compared as whole
 * text, and their effects are read back through the in-process calls. Since the simulation is one
 * shared object, the fixture has to clear it after each test, or the next load would find its ids
 * taken.
 */
#include "VendorExchange.h"

#include <KovixPlatform/Mount.h>
#include <KovixPlatform/Registry.h>
#include <KovixSim/Simulation.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using KovixSim::Simulation;

// A client of the control socket, as an end-to-end test in another process would be.
class ControlClient
{
public:
    // A failed connection is only recorded, so tests check connected before they ask. The address
    // starts zeroed and the copy stops one short of the array, which keeps the path terminated.
    explicit ControlClient(const std::string& path)
    {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~ControlClient() { ::close(fd); }
    // Sends one request and reads its reply up to the closing OK or ERROR line.
    std::string ask(const std::string& request)
    {
        const std::string line = request + "\n";
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "<write failed>";
        std::string reply;
        char c;
        // One byte at a time, so nothing past the closing line is consumed and the next request
        // starts with its own reply.
        while (::read(fd, &c, 1) == 1) {
            reply += c;
            // Finds the start of the line in progress, skipping the newline that may just have
            // arrived. For "a\nOK\n" the search starts at index 3, finds the newline at 1 and
            // leaves "OK\n".
            const size_t start = reply.rfind('\n', reply.size() - 2);
            const std::string last = reply.substr(start == std::string::npos ? 0 : start + 1);
            if (c == '\n' && (last == "OK\n" || last.rfind("ERROR ", 0) == 0))
                return reply;
        }
        // The marker makes a comparison fail visibly when the connection ends before a closing
        // line, and shows what had arrived by then.
        return reply + "<closed>";
    }
    int fd;
    bool connected;
};

class ControlSocket : public testing::Test
{
protected:
    void SetUp() override
    {
        // An array, not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char folder[] = "/tmp/kovix-sim-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        dir = folder;
        path = dir + "/control";
        std::string error;
        ASSERT_TRUE(Simulation::instance().load(KOVIX_SIM_HARDWARE_DIR "/default.xml", &error)) << error;
        ASSERT_TRUE(Simulation::instance().startControl(path, &error)) << error;
    }
    void TearDown() override
    {
        // Also stops the control socket, so it has to precede the check below and rmdir, which
        // removes only an empty folder.
        Simulation::instance().clear();
        EXPECT_NE(::access(path.c_str(), F_OK), 0); // the socket file goes with the socket
        ::rmdir(dir.c_str());
    }
    std::string dir, path;
};

TEST_F(ControlSocket, RequestsDoWhatTheInProcessCallsDo)
{
    struct stat file;
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u); // the owner's only
    ControlClient client(path);
    ASSERT_TRUE(client.connected);
    Simulation& sim = Simulation::instance();
    EXPECT_EQ(client.ask("ping"), "OK\n");
    // The order in which the drives were loaded; sorted by id, octavo would come before quillo.
    EXPECT_EQ(client.ask("drives"), "duvo\nquillo\noctavo\nstick\nOK\n");

    EXPECT_EQ(client.ask("detach duvo"), "OK\n");
    EXPECT_FALSE(KovixPlatform::IsEntryAttached(sim.entry("duvo-usb")));
    EXPECT_EQ(client.ask("attach duvo"), "OK\n");
    EXPECT_TRUE(KovixPlatform::IsEntryAttached(sim.entry("duvo-usb")));

    EXPECT_EQ(client.ask("press duvo short"), "OK\n");
    EXPECT_EQ(sim.drive("duvo")->state().buttons.front(), 0x01);
    EXPECT_EQ(client.ask("alert octavo temperature on"), "OK\n");
    EXPECT_TRUE(sim.drive("octavo")->state().temperatureAlert);
    // Numbers are taken in decimal and in hexadecimal. The 12 given here for member 2 comes back
    // in the state text below as 0x0C, third in the list because members count from 0.
    EXPECT_EQ(client.ask("raid octavo 0 member 2 12"), "OK\n");
    EXPECT_EQ(client.ask("raid octavo 0 status 0x80"), "OK\n");
    EXPECT_EQ(sim.drive("octavo")->state().raidVolumes[0].members[2], 12);
    EXPECT_EQ(client.ask("fault duvo open-refused"), "OK\n");
    EXPECT_TRUE(sim.drive("duvo")->refusesOpen());
    EXPECT_EQ(client.ask("clear duvo"), "OK\n");
    EXPECT_FALSE(sim.drive("duvo")->refusesOpen());
    // The device name alone is enough to mount it again, since the loaded hardware describes this
    // file system.
    EXPECT_EQ(client.ask("unmount /dev/disk2s1"), "OK\n");
    EXPECT_EQ(client.ask("mount /dev/disk2s1"), "OK\n");

    const std::string state = client.ask("state octavo");
    EXPECT_NE(state.find("alert.temperature 1\n"), std::string::npos) << state;
    EXPECT_NE(state.find("raid.0.status 0x80\n"), std::string::npos) << state;
    EXPECT_NE(state.find("raid.0.members 0x01 0x01 0x0C 0x01\n"), std::string::npos) << state;
}

TEST_F(ControlSocket, OptionsReachTheirCalls)
{
    ControlClient client(path);
    ASSERT_TRUE(client.connected);
    Simulation& sim = Simulation::instance();
    KovixSim::SimulatedDrive& drive = *sim.drive("duvo");

    // Sets a fault that puts 3 into byte 11 of a reply and wears off after one command, hence two
    // exchanges: the first shows 3, the second 0.
    EXPECT_EQ(client.ask("fault duvo bad-status value=3 count=1"), "OK\n");
    Sector reply{};
    ASSERT_TRUE(Exchange(drive, Request(0, 0x10, 0x00), reply).delivered);
    EXPECT_EQ(reply[11], 3);
    ASSERT_TRUE(Exchange(drive, Request(1, 0x10, 0x00), reply).delivered);
    EXPECT_EQ(reply[11], 0); // count=1: one command only
    EXPECT_EQ(client.ask("level duvo 2"), "OK\n");
    EXPECT_EQ(drive.state().alertLevel, 2);

    // With a null buffer getfsstat only returns the number of mounts. Taking it as a baseline
    // keeps the test free of a fixed count.
    const int mounted = getfsstat(nullptr, 0, MNT_NOWAIT);
    EXPECT_EQ(client.ask("detach duvo keep-mounts"), "OK\n");
    EXPECT_FALSE(KovixPlatform::IsEntryAttached(sim.entry("duvo-usb")));
    EXPECT_EQ(getfsstat(nullptr, 0, MNT_NOWAIT), mounted);
    // The numbers are blocks, block size and free blocks, in that order, as the checks on the
    // table show.
    EXPECT_EQ(client.ask("mount /dev/disk9s1 /Volumes/NEW 1000 512 250"), "OK\n");
    // Room for exactly one entry more than before. The checks read the last one, so they rely on a
    // new mount being added at the end.
    std::vector<struct statfs> table(mounted + 1);
    ASSERT_EQ(getfsstat(table.data(), static_cast<int>(table.size() * sizeof(struct statfs)), MNT_NOWAIT),
              mounted + 1);
    EXPECT_STREQ(table.back().f_mntfromname, "/dev/disk9s1");
    EXPECT_STREQ(table.back().f_mntonname, "/Volumes/NEW");
    EXPECT_EQ(table.back().f_blocks, 1000u);
    EXPECT_EQ(table.back().f_bsize, 512u);
    EXPECT_EQ(table.back().f_bfree, 250u);
    // Needed as cleanup too: a mount given in full is not among those that clear() takes down, and
    // would still be there for the next test.
    EXPECT_EQ(client.ask("unmount /dev/disk9s1"), "OK\n");
}

// The requests share one connection, so each exact reply also shows that the refusal before it
// left no stray text on the line.
TEST_F(ControlSocket, BadRequestsAreRefusedAndTheLineStaysUsable)
{
    ControlClient client(path);
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(client.ask("press 9big short"), "ERROR no drive \"9big\"\n");
    EXPECT_EQ(client.ask("fault duvo melt"), "ERROR unknown fault \"melt\"\n");
    EXPECT_EQ(client.ask("fault duvo slow delay=abc"),
              "ERROR fault options are value=N, delay=MS and count=N\n");
    EXPECT_EQ(client.ask("unmount /dev/disk9s1"), "ERROR nothing is mounted from \"/dev/disk9s1\"\n");
    EXPECT_EQ(client.ask(""), "ERROR empty request\n");
    // Comes last on this connection. Afterwards only a new client is tried, so the test makes no
    // claim about whether the first could still be used.
    EXPECT_EQ(client.ask(std::string(5000, 'x')), "ERROR request line too long\n");
    ControlClient second(path);
    EXPECT_EQ(second.ask("ping"), "OK\n");
}

} // namespace
