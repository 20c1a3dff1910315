// SPDX-License-Identifier: MIT
#include "peer/test_daemon.h"

#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include "support/support.h"

namespace kovtest {

// Opens a private connection to the session bus and registers it. The
// connection must not end the process when the bus goes away: the test's
// bus is stopped while the process still runs.
DBusConnection *OpenBusConnection()
{
    // Read from the environment on each call, so a connection opened after a bus restart uses the
    // new address.
    const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr)
        return nullptr;
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *c = dbus_connection_open_private(address, &err);
    if (c == nullptr) {
        dbus_error_free(&err);
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    // Registration gives the connection its unique name; until then the bus accepts no other
    // messages from it.
    if (!dbus_bus_register(c, &err)) {
        dbus_error_free(&err);
        dbus_connection_close(c);
        dbus_connection_unref(c);
        return nullptr;
    }
    return c;
}

// Accepts null. The flush comes first because closing would discard messages that are still
// queued.
void CloseBusConnection(DBusConnection *c)
{
    if (c == nullptr)
        return;
    dbus_connection_flush(c);
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

namespace {

// Reads a STRING member if the iterator stands on one and advances.
bool TakeString(DBusMessageIter *it, std::string *out)
{
    // On a mismatch neither the iterator nor the output changes, so a chain of calls stops at the
    // first wrong member.
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRING)
        return false;
    const char *s = nullptr;
    dbus_message_iter_get_basic(it, &s);
    *out = s != nullptr ? s : "";
    dbus_message_iter_next(it);
    return true;
}

}  // namespace

TestDaemon::TestDaemon() : TestDaemon(Options()) {}

// Each early return leaves ok_ unset and no thread running, while the destructor still releases
// whatever was opened. ok_ is set last, once everything works.
TestDaemon::TestDaemon(const Options &options) : options_(options)
{
    // The connection is used by the test's threads and by Run() at once, so the library's locking
    // is set up before it is opened.
    dbus_threads_init_default();
    conn_ = OpenBusConnection();
    if (conn_ == nullptr)
        return;
    const char *unique = dbus_bus_get_unique_name(conn_);
    unique_ = unique != nullptr ? unique : "";
    // Installed before the name is requested, so that a call routed here as soon as the name is
    // owned finds its handler.
    if (!dbus_connection_add_filter(conn_, &TestDaemon::FilterThunk, this, nullptr))
        return;
    if (options_.takeName && !RequestName(options_.replace))
        return;
    // Started last, since the filter runs on this thread and uses the members set up above.
    thread_ = std::thread(&TestDaemon::Run, this);
    ok_ = true;
}

TestDaemon::~TestDaemon()
{
    // The thread has to be gone before anything is released: delayed_ has no lock and belongs to
    // that thread, and the connections are closed below. Replies still waiting for their time are
    // dropped unsent.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    for (Delayed &d : delayed_)
        dbus_message_unref(d.reply);
    delayed_.clear();
    if (conn_ != nullptr)
        dbus_connection_remove_filter(conn_, &TestDaemon::FilterThunk, this);
    CloseBusConnection(conn_);
    CloseBusConnection(stranger_);
}

// Asks the bus instead of remembering the last request, so a takeover by another connection shows.
// If nobody owns the name, the bus answers with an error and the result is false.
bool TestDaemon::OwnsName()
{
    if (conn_ == nullptr)
        return false;
    DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     DBUS_INTERFACE_DBUS, "GetNameOwner");
    if (call == nullptr)
        return false;
    const char *name = kDaemonName;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn_, call, 10000, &err);
    dbus_message_unref(call);
    if (reply == nullptr) {
        dbus_error_free(&err);
        return false;
    }
    const char *owner = nullptr;
    // The owner string points into the reply, so it is compared before the reply is released.
    bool mine = dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) &&
                owner != nullptr && unique_ == owner;
    dbus_error_free(&err);
    dbus_message_unref(reply);
    return mine;
}

bool TestDaemon::ReleaseName()
{
    if (conn_ == nullptr)
        return false;
    DBusError err;
    dbus_error_init(&err);
    int r = dbus_bus_release_name(conn_, kDaemonName, &err);
    dbus_error_free(&err);
    // Releasing a name that is free or owned by someone else counts as failure.
    return r == DBUS_RELEASE_NAME_REPLY_RELEASED;
}

bool TestDaemon::RequestName(bool replace)
{
    if (conn_ == nullptr)
        return false;
    // Replacement is always allowed, so a later daemon can take over. Without queueing, the
    // request either succeeds now or fails, and a replaced owner does not get the name back by
    // itself.
    unsigned int flags = DBUS_NAME_FLAG_ALLOW_REPLACEMENT | DBUS_NAME_FLAG_DO_NOT_QUEUE;
    if (replace)
        flags |= DBUS_NAME_FLAG_REPLACE_EXISTING;
    DBusError err;
    dbus_error_init(&err);
    int r = dbus_bus_request_name(conn_, kDaemonName, flags, &err);
    dbus_error_free(&err);
    // Asking again while already the owner is a success too.
    return r == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || r == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER;
}

// The answer of lowest rank, used when neither the client name nor the member has one of its own.
void TestDaemon::SetAnswer(const DaemonAnswer &answer)
{
    std::lock_guard<std::mutex> g(lock_);
    default_ = answer;
    haveDefault_ = true;
}

void TestDaemon::SetAnswer(const std::string &member, const DaemonAnswer &answer)
{
    std::lock_guard<std::mutex> g(lock_);
    byMember_[member] = answer;
}

void TestDaemon::SetAnswerForName(const std::string &clientName, const DaemonAnswer &answer)
{
    std::lock_guard<std::mutex> g(lock_);
    byName_[clientName] = answer;
}

void TestDaemon::ClearAnswers()
{
    std::lock_guard<std::mutex> g(lock_);
    default_ = DaemonAnswer();
    haveDefault_ = false;
    byMember_.clear();
    byName_.clear();
}

// The client name decides first, then the member, then the general default. With Boolean set for
// the register member and NoAnswer for "c", registering "a" gets the Boolean and "c" gets silence.
// Returned by value, so the caller can use it without the lock.
DaemonAnswer TestDaemon::AnswerFor(const std::string &member, const std::string &name) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto n = byName_.find(name);
    if (n != byName_.end())
        return n->second;
    auto m = byMember_.find(member);
    if (m != byMember_.end())
        return m->second;
    return haveDefault_ ? default_ : DaemonAnswer();
}

// Hands out a copy, so a test can walk through it while the daemon's thread keeps recording.
std::vector<DaemonCall> TestDaemon::Calls() const
{
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
}

size_t TestDaemon::CallCount() const
{
    std::lock_guard<std::mutex> g(lock_);
    return calls_.size();
}

size_t TestDaemon::CallCount(const std::string &member, const std::string &clientName) const
{
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const DaemonCall &c : calls_)
        n += (c.member == member && c.name == clientName) ? 1 : 0;
    return n;
}

// Counts calls of every kind since the last ClearCalls(), not just new ones. The lock is taken
// afresh for each check, so the daemon's thread can record in between.
bool TestDaemon::WaitForCalls(size_t count, std::chrono::milliseconds timeout) const
{
    return WaitUntil([&] { return CallCount() >= count; }, timeout);
}

bool TestDaemon::WaitForCall(const std::string &member, const std::string &clientName,
                             DaemonCall *out, std::chrono::milliseconds timeout) const
{
    bool found = WaitUntil([&] { return CallCount(member, clientName) > 0; }, timeout);
    if (found && out != nullptr) {
        std::lock_guard<std::mutex> g(lock_);
        // Searched from the end, so with several matching calls the latest is returned.
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
            if (it->member == member && it->name == clientName) {
                *out = *it;
                break;
            }
        }
    }
    return found;
}

// Only the call records go. The client addresses stay, so records can still be sent by client name
// afterwards.
void TestDaemon::ClearCalls()
{
    std::lock_guard<std::mutex> g(lock_);
    calls_.clear();
}

// Finds the address from the latest complete register call under this name; a deregister call does
// not remove it. A null output just asks whether the name is known, and an unknown name leaves the
// output unchanged.
bool TestDaemon::FindClient(const std::string &clientName, ClientAddress *out) const
{
    std::lock_guard<std::mutex> g(lock_);
    auto it = clients_.find(clientName);
    if (it == clients_.end())
        return false;
    if (out != nullptr)
        *out = it->second;
    return true;
}

DBusHandlerResult TestDaemon::FilterThunk(DBusConnection *, DBusMessage *m, void *self)
{
    return static_cast<TestDaemon *>(self)->OnMessage(m);
}

DBusHandlerResult TestDaemon::OnMessage(DBusMessage *m)
{
    if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    bool reg = dbus_message_is_method_call(m, kDaemonInterface, kRegisterMember);
    bool dereg = dbus_message_is_method_call(m, kDaemonInterface, kDeregisterMember);
    const char *path = dbus_message_get_path(m);
    // Method calls passed on from here are answered by the library with an error, so a caller
    // using the wrong path or member is told at once rather than timing out.
    if ((!reg && !dereg) || path == nullptr || strcmp(path, kDaemonPath) != 0)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    DaemonCall call;
    call.member = reg ? kRegisterMember : kDeregisterMember;
    const char *sender = dbus_message_get_sender(m);
    call.sender = sender != nullptr ? sender : "";
    const char *sig = dbus_message_get_signature(m);
    call.signature = sig != nullptr ? sig : "";
    DBusMessageIter it, st;
    // Turns true only when all four strings are present. An incomplete call is still recorded with
    // its signature and answered, but it registers no client and triggers no enumeration.
    bool complete = false;
    if (dbus_message_iter_init(m, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRUCT) {
        dbus_message_iter_recurse(&it, &st);
        complete = TakeString(&st, &call.clientserver) && TakeString(&st, &call.clientpath) &&
                   TakeString(&st, &call.clientinterface) && TakeString(&st, &call.name);
        // The flags are optional. hasFlags lets a test tell a call without them from one that sent
        // 0.
        if (complete && dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_UINT32) {
            dbus_uint32_t f = 0;
            dbus_message_iter_get_basic(&st, &f);
            call.hasFlags = true;
            call.flags = f;
        }
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // Recorded before the callback and the answer, so a client that has its reply can rely on
        // its call being in the list.
        calls_.push_back(call);
        if (reg && complete)
            clients_[call.name] = ClientAddress{call.clientserver, call.clientpath, call.clientinterface};
    }

    std::function<void(const DaemonCall &)> onCall;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Copied out and called without the lock, which is not recursive: the callback may then
        // use methods such as SetAnswer() or Calls() without deadlock.
        onCall = onCall_;
    }
    // Runs on the daemon's thread before the answer is looked up, so it can still change the
    // answer to this very call. While it blocks, the daemon answers nothing.
    if (onCall)
        onCall(call);

    DaemonAnswer answer = AnswerFor(call.member, call.name);
    // With holdNames, a sender may hold a name once. Registering "a" twice from one connection
    // gives the set answer and then -17, and after a successful deregister it is accepted again.
    // Another sender may hold the same name, because the key is the pair. Calls answered with a
    // refusal leave the set unchanged.
    if (complete && answer.kind == DaemonAnswer::kInt32 && answer.value >= 0) {
        std::lock_guard<std::mutex> g(lock_);
        auto key = std::make_pair(call.sender, call.name);
        if (options_.holdNames && reg && !held_.insert(key).second)
            answer = DaemonAnswer::Int(-17, answer.delay);
        else if (dereg)
            held_.erase(key);
    }
    // Reported as handled although no reply goes out; otherwise the library would send an error
    // reply and the caller would not run into its timeout.
    if (answer.kind == DaemonAnswer::kNone)
        return DBUS_HANDLER_RESULT_HANDLED;
    // Tested after the -17 replacement above, so a refused repeat gets no enumeration. With a
    // delayed answer the records still go out now, well before the reply.
    if (reg && complete && answer.kind == DaemonAnswer::kInt32 && answer.value >= 0)
        SendEnumeration(ClientAddress{call.clientserver, call.clientpath, call.clientinterface});
    DBusMessage *reply = dbus_message_new_method_return(m);
    if (reply == nullptr)
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    if (answer.kind == DaemonAnswer::kBoolean) {
        dbus_bool_t b = answer.value != 0;
        dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID);
    } else {
        dbus_int32_t v = answer.value;
        dbus_message_append_args(reply, DBUS_TYPE_INT32, &v, DBUS_TYPE_INVALID);
    }
    if (answer.delay.count() > 0) {
        // The list takes over the reference to the reply. Run() releases it after sending, or the
        // destructor does if the time never comes.
        delayed_.push_back(Delayed{std::chrono::steady_clock::now() + answer.delay, reply});
    } else {
        // Sending takes a reference of its own, so ours is dropped right after.
        dbus_connection_send(conn_, reply, nullptr);
        dbus_message_unref(reply);
    }
    return DBUS_HANDLER_RESULT_HANDLED;
}

void TestDaemon::Run()
{
    // Waits outside the bus library: a wait inside it would hold the
    // connection's I/O path, and the test threads' sends and flushes on the
    // same connection could starve behind it for many seconds.
    int fd = -1;
    dbus_connection_get_unix_fd(conn_, &fd);
    while (!stop_) {
        // Messages already read into memory would not wake the poll, so it is skipped while some
        // wait for dispatch. The 10 ms limit bounds how long a stop request or a due reply goes
        // unnoticed on an idle connection.
        if (fd >= 0 && dbus_connection_get_dispatch_status(conn_) != DBUS_DISPATCH_DATA_REMAINS) {
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 10);
        }
        // A false result means the connection is lost. The loop goes on until it is told to stop,
        // and the sleep keeps it from spinning.
        if (!dbus_connection_read_write_dispatch(conn_, 0))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto now = std::chrono::steady_clock::now();
        for (auto it = delayed_.begin(); it != delayed_.end();) {
            // A delayed reply is never early, but may be late by about one round of the loop.
            if (it->due <= now) {
                dbus_connection_send(conn_, it->reply, nullptr);
                dbus_message_unref(it->reply);
                it = delayed_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// A second connection with its own unique name that never requests the daemon's, so its signals
// carry a sender other than the owner. It is opened on first use and then reused; a failed attempt
// leaves it null and the next call tries again.
DBusConnection *TestDaemon::Stranger()
{
    std::lock_guard<std::mutex> g(strangerLock_);
    if (stranger_ == nullptr)
        stranger_ = OpenBusConnection();
    return stranger_;
}

bool TestDaemon::SendSignal(DBusMessage *signal, bool fromStranger)
{
    DBusConnection *c = fromStranger ? Stranger() : conn_;
    if (c == nullptr)
        return false;
    // True means the message was queued, not that the client received it. The flush then blocks
    // until the queue has been written to the socket.
    bool ok = dbus_connection_send(c, signal, nullptr);
    dbus_connection_flush(c);
    return ok;
}

bool TestDaemon::SendCustom(const ClientAddress &to, const std::function<bool(DBusMessage *)> &fill,
                            const SignalOptions &options)
{
    const std::string &iface = options.interface.empty() ? to.interface : options.interface;
    // The interface in the options overrides the client's, so a signal can be sent under a foreign
    // one. A bus name is required only for unicast, where it is the destination.
    if (iface.empty() || (options.unicast && to.busName.empty()))
        return false;
    DBusMessage *signal = dbus_message_new_signal(options.path.c_str(), iface.c_str(),
                                                  options.member.c_str());
    if (signal == nullptr)
        return false;
    bool ok = true;
    if (options.unicast)
        ok = dbus_message_set_destination(signal, to.busName.c_str());
    // A failed destination or fill skips the sending, so a half-built signal never goes out.
    ok = ok && fill(signal);
    ok = ok && SendSignal(signal, options.fromStranger);
    dbus_message_unref(signal);
    return ok;
}

namespace {

// Writes the size field as given, without comparing it to the count, so a test can send a wrong
// size on purpose. It doesn't limit the count either.
bool AppendDaemonStruct(DBusMessage *m, const ClientAddress &to, const void *bytes, size_t count,
                        uint32_t sizeField)
{
    DBusMessageIter it, st;
    dbus_message_iter_init_append(m, &it);
    if (!dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &st))
        return false;
    const char *s1 = to.busName.c_str();
    const char *s2 = to.path.c_str();
    const char *s3 = to.interface.c_str();
    dbus_uint32_t size = sizeField;
    bool ok = dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &s1) &&
              dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &s2) &&
              dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &s3) &&
              dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &size);
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    // Each byte is a struct member of its own, not an array element, so each adds a "y" to the
    // signature. D-Bus limits a signature to 255 characters, which is why payloads have to be
    // short.
    for (size_t i = 0; ok && i < count; ++i)
        ok = dbus_message_iter_append_basic(&st, DBUS_TYPE_BYTE, &p[i]);
    if (!ok) {
        // An opened container must be closed or abandoned. After this the message is incomplete,
        // and callers release it unsent.
        dbus_message_iter_abandon_container(&it, &st);
        return false;
    }
    return dbus_message_iter_close_container(&it, &st);
}

}  // namespace

bool TestDaemon::SendPayload(const ClientAddress &to, const void *bytes, size_t count,
                             uint32_t sizeField, const SignalOptions &options)
{
    // A null pointer is accepted only for an empty payload.
    if (count > kMaxSignalBytes || (count > 0 && bytes == nullptr))
        return false;
    // Capturing by reference is fine here, because SendCustom runs the function before it returns.
    return SendCustom(
        to, [&](DBusMessage *m) { return AppendDaemonStruct(m, to, bytes, count, sizeField); },
        options);
}

bool TestDaemon::SendRecordTo(const ClientAddress &to, const void *bytes, size_t size,
                              const SignalOptions &options)
{
    return SendPayload(to, bytes, size, static_cast<uint32_t>(size), options);
}

bool TestDaemon::SendRecord(const std::string &clientName, const void *bytes, size_t size,
                            const SignalOptions &options)
{
    ClientAddress to;
    // The client must have registered with this daemon before; an unknown name sends nothing.
    if (!FindClient(clientName, &to))
        return false;
    return SendRecordTo(to, bytes, size, options);
}

bool TestDaemon::SendRecord(const std::string &clientName, const KovDeviceMessage *record,
                            const SignalOptions &options)
{
    if (record == nullptr)
        return false;
    // The record's own total decides how many bytes are read, so it must not exceed the memory
    // behind the record.
    return SendRecord(clientName, record, record->total, options);
}

size_t TestDaemon::Flood(const ClientAddress &to, const void *bytes, size_t size, size_t count,
                         const SignalOptions &options)
{
    const std::string &iface = options.interface.empty() ? to.interface : options.interface;
    // Checked up front, because this path doesn't go through SendPayload and SendCustom, which
    // make the same checks.
    if (size > kMaxSignalBytes || iface.empty() || (options.unicast && to.busName.empty()))
        return 0;
    DBusConnection *c = options.fromStranger ? Stranger() : conn_;
    if (c == nullptr)
        return 0;
    // The payload is marshalled once into a prototype, so each round costs just a copy and a send.
    DBusMessage *proto = dbus_message_new_signal(options.path.c_str(), iface.c_str(),
                                                 options.member.c_str());
    if (proto == nullptr)
        return 0;
    bool ok = !options.unicast || dbus_message_set_destination(proto, to.busName.c_str());
    ok = ok && AppendDaemonStruct(proto, to, bytes, size, static_cast<uint32_t>(size));
    size_t sent = 0;
    for (size_t i = 0; ok && i < count; ++i) {
        // Every send needs a message of its own: a sent message is locked
        // and carries its serial.
        DBusMessage *m = dbus_message_copy(proto);
        if (m == nullptr)
            break;
        // Counts the messages that were queued. The total falls below the requested count when
        // memory runs out.
        if (dbus_connection_send(c, m, nullptr))
            ++sent;
        dbus_message_unref(m);
    }
    dbus_message_unref(proto);
    // One flush for the whole batch, not one per message, lets the signals reach the client in a
    // dense burst.
    dbus_connection_flush(c);
    return sent;
}

void TestDaemon::SetEnumeration(std::vector<std::vector<uint8_t>> records)
{
    // Replaces the earlier list as a whole. It applies to registrations accepted from now on and
    // is sent again for each of them.
    std::lock_guard<std::mutex> g(lock_);
    enumeration_ = std::move(records);
}

void TestDaemon::SendEnumeration(const ClientAddress &to)
{
    // Works on a copy so that the lock isn't held while sending. With an empty list nothing is
    // sent.
    std::vector<std::vector<uint8_t>> records;
    {
        std::lock_guard<std::mutex> g(lock_);
        records = enumeration_;
    }
    // Queued on the daemon's connection ahead of the reply, which is sent
    // after them on the same connection: the client sees them first.
    for (const std::vector<uint8_t> &r : records) {
        DBusMessage *signal = dbus_message_new_signal(kDaemonPath, to.interface.c_str(), kSignalMember);
        // A record whose signal can't be built is skipped, and the ones after it still go out.
        if (signal == nullptr)
            continue;
        if (dbus_message_set_destination(signal, to.busName.c_str()) &&
            AppendDaemonStruct(signal, to, r.data(), r.size(), static_cast<uint32_t>(r.size())))
            dbus_connection_send(conn_, signal, nullptr);
        dbus_message_unref(signal);
    }
}

// Unlike SendRecordTo, this does not flush, so several records can be queued without waiting for
// the socket. They go out with Flush() or with the daemon thread's own I/O.
bool TestDaemon::QueueRecordTo(const ClientAddress &to, const void *bytes, size_t size)
{
    if (size > kMaxSignalBytes || to.interface.empty() || to.busName.empty() || conn_ == nullptr)
        return false;
    DBusMessage *signal = dbus_message_new_signal(kDaemonPath, to.interface.c_str(), kSignalMember);
    if (signal == nullptr)
        return false;
    bool ok = dbus_message_set_destination(signal, to.busName.c_str()) &&
              AppendDaemonStruct(signal, to, bytes, size, static_cast<uint32_t>(size)) &&
              dbus_connection_send(conn_, signal, nullptr);
    dbus_message_unref(signal);
    return ok;
}

void TestDaemon::Flush()
{
    if (conn_ != nullptr)
        dbus_connection_flush(conn_);
    // The same lock as in Stranger(), so the pointer isn't read while another thread is opening
    // the connection. A stranger that was never used is not opened for this.
    std::lock_guard<std::mutex> g(strangerLock_);
    if (stranger_ != nullptr)
        dbus_connection_flush(stranger_);
}

// An empty function switches the callback off. A call being handled at that moment may still run
// the old one, since OnMessage works on its own copy.
void TestDaemon::SetOnCall(std::function<void(const DaemonCall &)> onCall)
{
    std::lock_guard<std::mutex> g(lock_);
    onCall_ = std::move(onCall);
}

}  // namespace kovtest
