// SPDX-License-Identifier: MIT
// The test harness itself: a private bus comes up and goes away, and the
// stand-in daemon answers, records and signals as it is told.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "peer/private_bus.h"
#include "peer/test_daemon.h"
#include "support/support.h"

namespace {

using kovtest::DaemonAnswer;
using kovtest::PrivateBus;
using kovtest::TestDaemon;

// A plain client connection playing the library's part.
struct RawClient {
    // Stays null when opening or registering fails; that is the one sign of failure the
    // constructor leaves, so a test checks it before use.
    DBusConnection *conn = nullptr;
    RawClient()
    {
        DBusError err;
        dbus_error_init(&err);
        conn = dbus_connection_open_private(getenv("DBUS_SESSION_BUS_ADDRESS"), &err);
        if (conn != nullptr) {
            dbus_connection_set_exit_on_disconnect(conn, FALSE);
            if (!dbus_bus_register(conn, &err)) {
                dbus_connection_close(conn);
                dbus_connection_unref(conn);
                conn = nullptr;
            }
        }
        dbus_error_free(&err);
    }
    ~RawClient()
    {
        if (conn != nullptr) {
            dbus_connection_close(conn);
            dbus_connection_unref(conn);
        }
    }
    // Sends a register call for `name` and returns the reply (or null).
    DBusMessage *Register(const char *name, uint32_t flags, int timeoutMs = 10000)
    {
        DBusMessage *m = dbus_message_new_method_call(kovtest::kDaemonName, kovtest::kDaemonPath,
                                                      kovtest::kDaemonInterface,
                                                      kovtest::kRegisterMember);
        DBusMessageIter it, st;
        dbus_message_iter_init_append(m, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &st);
        // With the flags appended below, the argument is one struct of signature "(ssssu)": unique
        // name, path, interface, client name, flags. The daemon takes the strings in this order.
        const char *s[] = {dbus_bus_get_unique_name(conn), "/peer/test", "peer.test.iface", name};
        for (const char *&p : s)
            dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &p);
        dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &flags);
        dbus_message_iter_close_container(&it, &st);
        DBusError err;
        dbus_error_init(&err);
        // Blocks until the reply arrives. A timeout and an error reply both come back as null, so
        // callers can't tell them apart.
        DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, m, timeoutMs, &err);
        dbus_error_free(&err);
        dbus_message_unref(m);
        return reply;
    }
};

// Takes over the caller's reference to the reply. The signature text belongs to the message, so it
// is copied into the string before the unref.
std::string ReplySignature(DBusMessage *reply)
{
    std::string s = reply != nullptr ? dbus_message_get_signature(reply) : "none";
    if (reply != nullptr)
        dbus_message_unref(reply);
    return s;
}

TEST(PrivateBus, StartsSetsAddressAndStopsByPid)
{
    // Declared outside the block so that it can still be probed after the bus object is gone.
    pid_t pid;
    {
        PrivateBus bus;
        ASSERT_TRUE(bus.Ok());
        pid = bus.Pid();
        EXPECT_EQ(bus.Address(), getenv("DBUS_SESSION_BUS_ADDRESS"));
        // Searching backwards from position 0 can only match at position 0, so this is a prefix
        // test.
        EXPECT_EQ(bus.Address().rfind("unix:", 0), 0u);
        // Signal 0 delivers nothing; it only reports whether the process exists.
        EXPECT_EQ(kill(pid, 0), 0);
    }
    // Reaped: the pid no longer names our child.
    EXPECT_NE(kill(pid, 0), 0);
}

TEST(TestDaemon, AnswersRecordsCallsAndTracksClients)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.Ok());
    TestDaemon daemon;
    ASSERT_TRUE(daemon.Ok());
    EXPECT_TRUE(daemon.OwnsName());
    RawClient client;
    ASSERT_NE(client.conn, nullptr);

    // No answer has been set yet, so the daemon uses a default-built DaemonAnswer, which replies
    // with an int32.
    EXPECT_EQ(ReplySignature(client.Register("a", 7)), "i");
    daemon.SetAnswer(kovtest::kRegisterMember, DaemonAnswer::Boolean(true));
    EXPECT_EQ(ReplySignature(client.Register("b", 0)), "b");
    // An answer for a client name outranks the Boolean set for the member above, so "c" gets
    // silence while other names would still get "b".
    daemon.SetAnswerForName("c", DaemonAnswer::NoAnswer());
    // The short timeout keeps the wait for a reply that never comes to 300 ms.
    EXPECT_EQ(ReplySignature(client.Register("c", 0, 300)), "none");

    auto calls = daemon.Calls();
    // The unanswered call counts too, because the daemon records a call before it picks the
    // answer.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].signature, "(ssssu)");
    EXPECT_EQ(calls[0].clientserver, dbus_bus_get_unique_name(client.conn));
    EXPECT_EQ(calls[0].clientpath, "/peer/test");
    EXPECT_EQ(calls[0].clientinterface, "peer.test.iface");
    EXPECT_EQ(calls[0].name, "a");
    EXPECT_TRUE(calls[0].hasFlags);
    EXPECT_EQ(calls[0].flags, 7u);
    kovtest::ClientAddress to;
    ASSERT_TRUE(daemon.FindClient("a", &to));
    EXPECT_EQ(to.path, "/peer/test");
    EXPECT_FALSE(daemon.FindClient("zz", &to));
}

TEST(TestDaemon, DelayedAnswerArrivesLaterWithItsValue)
{
    PrivateBus bus;
    TestDaemon daemon;
    ASSERT_TRUE(daemon.Ok());
    RawClient client;
    daemon.SetAnswer(DaemonAnswer::Int(-5, std::chrono::milliseconds(300)));
    // Taken before the call is sent. The daemon starts its 300 ms on receipt, so the measured time
    // cannot be shorter than the delay.
    auto start = std::chrono::steady_clock::now();
    DBusMessage *reply = client.Register("d", 0);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(reply, nullptr);
    dbus_int32_t v = 0;
    EXPECT_TRUE(dbus_message_get_args(reply, nullptr, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID));
    EXPECT_EQ(v, -5);
    EXPECT_GE(took, std::chrono::milliseconds(300));
    dbus_message_unref(reply);
}

// The signals a client connection receives, as (sender, signature, dest).
TEST(TestDaemon, SignalsComeFromOwnerOrStranger)
{
    PrivateBus bus;
    TestDaemon daemon;
    ASSERT_TRUE(daemon.Ok());
    RawClient client;
    DBusError err;
    dbus_error_init(&err);
    // The broadcast below reaches this connection only through a match rule. Passing an error
    // object makes the call wait for the bus to accept the rule, so it is in force before any
    // signal is sent.
    dbus_bus_add_match(client.conn, "type='signal',interface='peer.test.iface'", &err);
    ASSERT_FALSE(dbus_error_is_set(&err));
    kovtest::ClientAddress to{dbus_bus_get_unique_name(client.conn), "/peer/test", "peer.test.iface"};
    const unsigned char bytes[] = {1, 2, 3};
    ASSERT_TRUE(daemon.SendRecordTo(to, bytes, sizeof bytes));
    kovtest::SignalOptions stranger;
    stranger.fromStranger = true;
    stranger.unicast = false;
    // Two bytes are sent under a size field of 99. The daemon passes such a mismatch on unchanged,
    // and the signature shows just the two real bytes.
    ASSERT_TRUE(daemon.SendPayload(to, bytes, 2, 99, stranger));

    std::vector<std::string> got;
    ASSERT_TRUE(kovtest::WaitUntil([&] {
        dbus_connection_read_write(client.conn, 10);
        while (DBusMessage *m = dbus_connection_pop_message(client.conn)) {
            // The queue also holds other traffic, such as the bus's own signals to a new
            // connection; those are released uncounted.
            if (dbus_message_is_signal(m, "peer.test.iface", kovtest::kSignalMember)) {
                const char *d = dbus_message_get_destination(m);
                got.push_back(std::string(dbus_message_get_sender(m)) + " " +
                              dbus_message_get_signature(m) + " " + (d != nullptr ? "uni" : "broad"));
            }
            dbus_message_unref(m);
        }
        return got.size() >= 2;
    }));
    // The payload is a struct of three strings, a uint32 and one "y" per byte, so three bytes give
    // "(sssuyyy)". The owner's signal is flushed before the stranger connection sends, hence the
    // expected order.
    EXPECT_EQ(got[0], daemon.UniqueName() + " (sssuyyy) uni");
    EXPECT_NE(got[1].rfind(daemon.UniqueName(), 0), 0u);
    EXPECT_NE(got[1].find(" (sssuyy) broad"), std::string::npos);
}

TEST(TestDaemon, SecondDaemonTakesOverTheName)
{
    PrivateBus bus;
    TestDaemon first;
    ASSERT_TRUE(first.Ok());
    TestDaemon::Options opt;
    TestDaemon second(opt);
    // The name is requested without queueing, so a taken name is a plain refusal and the
    // constructor stops before it starts its thread.
    EXPECT_FALSE(second.Ok()) << "the name is taken and not replaced";
    opt.replace = true;
    TestDaemon third(opt);
    // The takeover works because the first daemon asked for the name with replacement allowed.
    ASSERT_TRUE(third.Ok());
    EXPECT_FALSE(first.OwnsName());
    EXPECT_TRUE(third.OwnsName());
    EXPECT_TRUE(third.ReleaseName());
    EXPECT_FALSE(third.OwnsName());
    // The replaced daemon was not put in a queue for the name, so it has to ask again once the
    // name is free.
    EXPECT_TRUE(first.RequestName());
    EXPECT_TRUE(first.OwnsName());
}

}  // namespace
