// SPDX-License-Identifier: MIT
// The transport at its edges: a huge message, an idle process, an
// application's own use of the bus library, a taken private name, a
// listener that cannot start, and a flood of spoofed signals into a slow
// standard output.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/dbus/dbus_fixture.h"
#include "device/dbus/dbus_internal.h"
#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOV_EDGES_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOV_EDGES_SANITIZED 1
#endif
#endif

namespace {

using kovtest::ClientAddress;
using kovtest::DaemonAnswer;
using kovtest::RecordBytes;
using kovtest::SignalOptions;
using kovtest::Sink;
using kovtest::TestDaemon;
using namespace std::chrono_literals;

int Register(const std::string &name, Sink *sink, unsigned int flags = 0)
{
    return KovDeviceRegisterUSBDeviceDBusClient(name.c_str(), sink, Sink::Callback, flags);
}

std::string ProcessBusName()
{
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientPeek();
    return client != nullptr && client->clientserver != nullptr ? client->clientserver : "";
}

class DBusEdges : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bus_.Ok());
        daemon_ = std::make_unique<TestDaemon>();
        ASSERT_TRUE(daemon_->Ok());
    }
    kovtest::PrivateBus bus_;
    std::unique_ptr<TestDaemon> daemon_;
};

// A 1.2 MB method call to the process's bus name is read without pause:
// a record and a registration sent after it both come through (a register
// call gives up after 25 s).
TEST_F(DBusEdges, HugeMessageDoesNotStallTheListener)
{
    Sink sink;
    ASSERT_EQ(Register("first", &sink), 0);
    ClientAddress to;
    ASSERT_TRUE(daemon_->FindClient("first", &to));
    DBusConnection *peer = kovtest::OpenBusConnection();
    ASSERT_NE(peer, nullptr);
    DBusMessage *big = dbus_message_new_method_call(to.busName.c_str(), "/big", "kov.test.Big", "Big");
    ASSERT_NE(big, nullptr);
    std::vector<unsigned char> payload(1200 * 1024, 0x5a);
    const unsigned char *p = payload.data();
    ASSERT_TRUE(dbus_message_append_args(big, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &p,
                                         static_cast<int>(payload.size()), DBUS_TYPE_INVALID));
    dbus_message_set_no_reply(big, TRUE);
    ASSERT_TRUE(dbus_connection_send(peer, big, nullptr));
    dbus_message_unref(big);
    dbus_connection_flush(peer);

    std::vector<unsigned char> rec = RecordBytes("/after-big");
    ASSERT_TRUE(daemon_->SendRecordTo(to, rec.data(), rec.size()));
    EXPECT_EQ(Register("second", &sink), 0);
    ASSERT_TRUE(kovtest::WaitUntil([&] { return sink.Count() >= 1; }, 20s));
    EXPECT_EQ(sink.At(0), rec);
    kovtest::CloseBusConnection(peer);
}

// Voluntary context switches of the listener thread (named after the
// process's bus name), or -1 when it is not found.
long ListenerSwitches()
{
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    long switches = -1;
    while (struct dirent *e = readdir(dir)) {
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name.rfind("kov.device", 0) != 0)
            continue;
        std::ifstream status(base + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                switches = atol(line.c_str() + strlen("voluntary_ctxt_switches:"));
    }
    closedir(dir);
    return switches;
}

// An idle process with 16 registrations sleeps: at most one wake-up a
// second in total (polling every 100 ms would make ten).
TEST_F(DBusEdges, IdleListenerSleeps)
{
    Sink sinks[16];
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(Register("idle" + std::to_string(i), &sinks[i]), 0);
    // The last answers' wake-ups have passed once the count holds still for
    // a while (under load that may take several looks).
    ASSERT_TRUE(kovtest::WaitUntil([] {
        unsigned long seen = KovDeviceScanDBusListenerWakeups();
        std::this_thread::sleep_for(100ms);
        return KovDeviceScanDBusListenerWakeups() == seen;
    }));
    unsigned long before = KovDeviceScanDBusListenerWakeups();
    long switchesBefore = ListenerSwitches();
    ASSERT_GE(switchesBefore, 0);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    unsigned long wakeups = KovDeviceScanDBusListenerWakeups() - before;
    long switches = ListenerSwitches() - switchesBefore;
    EXPECT_LE(static_cast<double>(wakeups), seconds + 1) << wakeups << " wake-ups in " << seconds << " s";
    EXPECT_LE(static_cast<double>(switches), seconds + 1) << switches << " sleeps in " << seconds << " s";

    // And it still wakes at once for data.
    std::vector<unsigned char> rec = RecordBytes();
    ASSERT_TRUE(daemon_->SendRecord("idle0", rec.data(), rec.size()));
    for (Sink &s : sinks)
        ASSERT_TRUE(kovtest::WaitUntil([&] { return s.Count() == 1; }));
}

// The application's own shared connection keeps its object handlers: the
// library's connection is a different one, and the library answers method
// calls to its own name with an error at once.
DBusHandlerResult AppHandler(DBusConnection *c, DBusMessage *m, void *)
{
    if (!dbus_message_is_method_call(m, "kov.test.App", "Ping"))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessage *reply = dbus_message_new_method_return(m);
    const char *pong = "pong";
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &pong, DBUS_TYPE_INVALID);
    dbus_connection_send(c, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

TEST_F(DBusEdges, ApplicationConnectionIsLeftToTheApplication)
{
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *app = dbus_bus_get(DBUS_BUS_SESSION, &err);
    ASSERT_NE(app, nullptr) << (err.message != nullptr ? err.message : "");
    dbus_connection_set_exit_on_disconnect(app, FALSE);
    DBusObjectPathVTable vtable = {};
    vtable.message_function = AppHandler;
    ASSERT_TRUE(dbus_connection_register_object_path(app, "/app", &vtable, nullptr));
    std::atomic<bool> stop{false};
    std::thread appLoop([&] {
        while (!stop)
            dbus_connection_read_write_dispatch(app, 50);
    });

    Sink sink;
    ASSERT_EQ(Register("app", &sink), 0);
    KovDeviceScanDBusClient *client = KovDeviceScanDBusClientPeek();
    ASSERT_NE(client, nullptr);
    EXPECT_NE(client->connection, app);

    DBusConnection *peer = kovtest::OpenBusConnection();
    ASSERT_NE(peer, nullptr);
    auto call = [&](const char *dest, const char *path, const char *iface, DBusMessage **reply) {
        DBusMessage *m = dbus_message_new_method_call(dest, path, iface, "Ping");
        DBusError e;
        dbus_error_init(&e);
        *reply = dbus_connection_send_with_reply_and_block(peer, m, 20000, &e);
        dbus_message_unref(m);
        std::string name = dbus_error_is_set(&e) ? e.name : "";
        dbus_error_free(&e);
        return name;
    };
    DBusMessage *reply = nullptr;
    EXPECT_EQ(call(dbus_bus_get_unique_name(app), "/app", "kov.test.App", &reply), "");
    const char *text = nullptr;
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID));
    EXPECT_STREQ(text, "pong");
    dbus_message_unref(reply);

    // The library's own name answers with an error, not with silence.
    std::string error = call(ProcessBusName().c_str(), "/tmp/kov/device/detect/fd", "kov.test.App", &reply);
    EXPECT_NE(error, "");
    EXPECT_NE(error, DBUS_ERROR_NO_REPLY);
    EXPECT_EQ(reply, nullptr);

    // Records still arrive.
    std::vector<unsigned char> rec = RecordBytes();
    ASSERT_TRUE(daemon_->SendRecord("app", rec.data(), rec.size()));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return sink.Count() == 1; }));
    stop = true;
    appLoop.join();
    kovtest::CloseBusConnection(peer);
    dbus_connection_unref(app);
}

// The private bus name is predictable; a program that took it first does
// not keep the process off the bus.
TEST_F(DBusEdges, TakenPrivateNameIsReplacedByAnother)
{
    char usual[256];
    snprintf(usual, sizeof usual, "kov.device.detect.source.p%x.t%lx.client",
             static_cast<unsigned int>(getpid()), static_cast<unsigned long>(pthread_self()));
    DBusConnection *squatter = kovtest::OpenBusConnection();
    ASSERT_NE(squatter, nullptr);
    ASSERT_EQ(dbus_bus_request_name(squatter, usual, DBUS_NAME_FLAG_DO_NOT_QUEUE, nullptr),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);

    Sink sink;
    kovtest::StdoutCapture out;
    ASSERT_EQ(Register("squat", &sink), 0);
    std::string text = out.Finish();
    std::string name = ProcessBusName();
    EXPECT_NE(name, usual);
    EXPECT_EQ(name.rfind(std::string(usual, strlen(usual) - strlen("client")), 0), 0u) << name;
    EXPECT_NE(text.find(std::string("]Name ") + usual + " is taken, using " + name + "\n"),
              std::string::npos)
        << text;
    kovtest::DaemonCall call;
    ASSERT_TRUE(daemon_->WaitForCall(kovtest::kRegisterMember, "squat", &call));
    EXPECT_EQ(call.clientserver, name);
    std::vector<unsigned char> rec = RecordBytes();
    ASSERT_TRUE(daemon_->SendRecord("squat", rec.data(), rec.size()));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return sink.Count() == 1; }));
    kovtest::CloseBusConnection(squatter);
}

// Without a listener a registration would never hear of a device: it fails
// with -11, and a later one starts the listener.
TEST_F(DBusEdges, RegistrationFailsWhileNoListenerCanStart)
{
#ifdef KOV_EDGES_SANITIZED
    GTEST_SKIP() << "an address-space limit breaks the sanitizer runtime";
#else
    // Just enough address space for what exists, none for a thread's stack.
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    ASSERT_NE(statm, nullptr);
    ASSERT_EQ(fscanf(statm, "%ld", &pages), 1);
    fclose(statm);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    struct rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (6u << 20);
    Sink sink;
    kovtest::StdoutCapture out;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    // An emulator may not pass the limit on to the host.
    void *probe = mmap(nullptr, 16u << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe != MAP_FAILED) {
        munmap(probe, 16u << 20);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
        // The reason goes to standard output: the capture ends first.
        out.Finish();
        GTEST_SKIP() << "the address-space limit is not enforced here";
    }
    int first = Register("nolistener", &sink);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    EXPECT_EQ(first, -11);
    std::string text = out.Text();
    EXPECT_NE(text.find("]Listener Not Running\n"), std::string::npos) << text;
    EXPECT_EQ(daemon_->CallCount(kovtest::kRegisterMember, "nolistener"), 0u);

    EXPECT_EQ(Register("nolistener", &sink), 0);
    std::vector<unsigned char> rec = RecordBytes();
    ASSERT_TRUE(daemon_->SendRecord("nolistener", rec.data(), rec.size()));
    ASSERT_TRUE(kovtest::WaitUntil([&] { return sink.Count() == 1; }));
#endif
}

// Thousands of spoofed signals into a standard output that drains slowly:
// their lines are limited, so a real record still comes through.
TEST_F(DBusEdges, SpoofedFloodIntoASlowOutputKeepsRecordsFlowing)
{
    Sink sink;
    ASSERT_EQ(Register("flooded", &sink), 0);
    ClientAddress to;
    ASSERT_TRUE(daemon_->FindClient("flooded", &to));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(stdout);
    int saved = dup(1);
    ASSERT_EQ(dup2(fds[1], 1), 1);
    close(fds[1]);
    std::atomic<bool> stop{false};
    std::string drained;
    std::thread reader([&] {
        // About 20 KB a second, as a serial console.
        char buf[1024];
        while (!stop) {
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            drained.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(50ms);
        }
    });

    std::vector<unsigned char> rec = RecordBytes("/spoofed");
    SignalOptions spoof;
    spoof.fromStranger = true;
    const size_t count = static_cast<size_t>(kovtest::Scaled(3000, 300));
    ASSERT_EQ(daemon_->Flood(to, rec.data(), rec.size(), count, spoof), count);
    std::vector<unsigned char> real = RecordBytes("/real");
    ASSERT_TRUE(daemon_->SendRecordTo(to, real.data(), real.size()));
    // Two lines a dropped signal would hold the listener for more than 30 s.
    bool arrived = kovtest::WaitUntil([&] { return sink.Count() == 1; }, 20s);
    bool counted = kovtest::WaitUntil([&] { return KovDeviceScanDBusDroppedSignals() == count; }, 60s);

    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    stop = true;
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(arrived);
    EXPECT_TRUE(counted);
    EXPECT_EQ(sink.At(0), real);
    size_t lines = kovtest::CountOf(drained, "]MessageSignal Dropped: sender ");
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 100u) << lines << " lines for " << count << " dropped signals";
}

}  // namespace
