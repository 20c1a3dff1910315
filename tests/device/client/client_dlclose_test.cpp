// SPDX-License-Identifier: MIT
// A plugin host that dlopens the shared library, registers, deregisters and
// dlcloses it, several times, against the test daemon: every cycle works and
// the library stays mapped, so that its listener thread (which lives as long
// as the process) never runs in unmapped code. The host is a program of its
// own (dlopen_cycle.c) that links nothing of the library.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>

#include "client_fixture.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"

namespace {

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ClientDlclose, DlopenRegisterDeregisterDlcloseCyclesLeaveTheLibraryMapped)
{
    kovtest::PrivateBus bus;
    ASSERT_TRUE(bus.Ok());
    kovtest::TestDaemon daemon;
    ASSERT_TRUE(daemon.Ok());
    KovDeviceMessage *r = clienttest::Record("enumerate", "/devices/usb1/1-1");
    ASSERT_NE(nullptr, r);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(r);
    daemon.SetEnumeration({std::vector<uint8_t>(b, b + r->total)});
    KovDeviceMessageDestroy(r);

    const int cycles = 5;
    char dir[] = "/tmp/kov-dlclose.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string out = std::string(dir) + "/out";
    std::string cmd = std::string(KOV_EMULATOR) + " '" + KOV_DLOPEN_CYCLE + "' '" + KOV_LIBRARY + "' " +
                      std::to_string(cycles) + " >'" + out + "' 2>&1";
    int status = system(cmd.c_str());
    std::string said = ReadFile(out);
    unlink(out.c_str());
    rmdir(dir);
    ASSERT_TRUE(WIFEXITED(status)) << cmd << "\n" << said;
    EXPECT_EQ(0, WEXITSTATUS(status)) << said;
    EXPECT_NE(std::string::npos, said.find("the library stayed mapped")) << said;
    EXPECT_EQ(size_t(cycles), daemon.CallCount(kovtest::kRegisterMember, "plugin"));
    EXPECT_EQ(size_t(cycles), daemon.CallCount(kovtest::kDeregisterMember, "plugin"));
}

}  // namespace
