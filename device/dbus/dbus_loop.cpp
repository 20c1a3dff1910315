// SPDX-License-Identifier: MIT
/*
 * The listener's event loop. The listener is the library connection's only
 * reader and dispatcher: it sleeps in poll() on the connection's
 * descriptors (the bus library's watches), its nearest time-out and a
 * wake-up descriptor that the bus library's wake-up and dispatch-status
 * functions write, and dispatches everything that arrives, which completes
 * the daemon calls' pending replies.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "kov/list.h"
#include "kov/thread.h"

#include "device/dbus/dbus_internal.h"
#include "device/dbus/dbus_test_seams.h"
#include "util/alloc.h"
#include "util/lock.h"
#include "util/log.h"

namespace {

// The listener's longest sleep: a lost wake-up only delays, never hangs. Its
// wake-ups go through an eventfd, which keeps them until read, so this is a
// backstop only, long enough that an idle process costs next to nothing.
constexpr int kBackstopMs = 60000;
// The bus library's default reply time-out, which ends an unanswered call.
constexpr int64_t kDefaultReplyTimeoutMs = 25000;
constexpr int kMaxWatches = 8;

// Serialises dispatching and the handling of due time-outs (listener) with
// sending a call and attaching its notify or cancelling it (any thread): a
// reply is never dispatched before its notify is set, and a time-out that a
// cancel removes (and the bus library frees) is never handled after it.
pthread_mutex_t DispatchLck = PTHREAD_MUTEX_INITIALIZER;

// Work that the filter and the notifies hand back to the listener, run once
// it has released DispatchLck: what runs there (lines of the log, the
// hand-offs and their list lock) never holds up a thread that sends a call.
// Touched by the listener thread only; `DispatchingThread` tells which
// thread is dispatching (valid while `Dispatching` is set).
struct Deferred {
    void (*run)(void *);
    void *data;
    void (*release)(void *);
    Deferred *next;
};
Deferred *DeferredHead = nullptr;
Deferred *DeferredTail = nullptr;
// Records of work already run, kept for the next: a signal's hand-off costs
// no allocation of its own. Only the dispatching thread touches them.
constexpr int kDeferredSpareMax = 16;
Deferred *DeferredSpare = nullptr;
int DeferredSpareCount = 0;
pthread_t DispatchingThread;
int Dispatching = 0;

// Marks the calling thread as dispatching for the guard's scope; taken with DispatchLck held.
class DispatchingScope {
public:
    DispatchingScope()
    {
        __atomic_store_n(&DispatchingThread, pthread_self(), __ATOMIC_RELAXED);
        __atomic_store_n(&Dispatching, 1, __ATOMIC_RELEASE);
    }
    ~DispatchingScope() { __atomic_store_n(&Dispatching, 0, __ATOMIC_RELEASE); }
    DispatchingScope(const DispatchingScope &) = delete;
    DispatchingScope &operator=(const DispatchingScope &) = delete;
};

// Runs the deferred work in the order it was handed back; DispatchLck not held.
void RunDeferred()
{
    while (DeferredHead != nullptr) {
        Deferred *d = DeferredHead;
        DeferredHead = d->next;
        if (DeferredHead == nullptr)
            DeferredTail = nullptr;
        d->run(d->data);
        if (d->release != nullptr)
            d->release(d->data);
        if (DeferredSpareCount < kDeferredSpareMax) {
            *d = Deferred{};
            d->next = DeferredSpare;
            DeferredSpare = d;
            DeferredSpareCount++;
        } else {
            free(d);
        }
    }
}

// --- what the listener sleeps on, guarded by LoopLck ---
// LoopLck is taken inside the bus library's watch and time-out functions,
// which run with the connection's lock held; so under LoopLck only the
// watch and time-out getters of the bus library are called (they take no
// lock), never a call that takes the connection's lock.
struct LoopTimeout {
    DBusTimeout *timeout;
    int64_t due;
    ListHead node;
};
pthread_mutex_t LoopLck = PTHREAD_MUTEX_INITIALIZER;
DBusWatch *LoopWatches[kMaxWatches];
int LoopWatchCount = 0;
ListHead LoopTimeouts = KOV_LIST_HEAD_INIT(LoopTimeouts);
int WakeFd = -1;
unsigned long ListenerWakeups = 0;

// Only a write(2): may be called with the bus library's connection lock held.
void WakeListener()
{
    if (WakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(WakeFd, &one, sizeof one);
        (void)n;
    }
}

dbus_bool_t AddWatch(DBusWatch *watch, void *)
{
    {
        kov::MutexGuard guard(&LoopLck);
        if (LoopWatchCount >= kMaxWatches)
            return FALSE;
        LoopWatches[LoopWatchCount++] = watch;
    }
    WakeListener();
    return TRUE;
}

void RemoveWatch(DBusWatch *watch, void *)
{
    kov::MutexGuard guard(&LoopLck);
    for (int i = 0; i < LoopWatchCount; ++i) {
        if (LoopWatches[i] == watch) {
            LoopWatches[i] = LoopWatches[--LoopWatchCount];
            LoopWatches[LoopWatchCount] = nullptr;
            break;
        }
    }
}

void ToggleWatch(DBusWatch *, void *)
{
    WakeListener();
}

dbus_bool_t AddTimeout(DBusTimeout *timeout, void *)
{
    LoopTimeout *entry = static_cast<LoopTimeout *>(KovCalloc(1, sizeof(LoopTimeout)));
    if (entry == nullptr)
        return FALSE;
    entry->timeout = timeout;
    entry->due = KovDeviceDBusNowMs() + dbus_timeout_get_interval(timeout);
    {
        kov::MutexGuard guard(&LoopLck);
        KovListAddTail(&entry->node, &LoopTimeouts);
    }
    WakeListener();
    return TRUE;
}

void RemoveTimeout(DBusTimeout *timeout, void *)
{
    LoopTimeout *found = nullptr;
    {
        kov::MutexGuard guard(&LoopLck);
        ListHead *pos;
        ListHead *next;
        kov_list_for_each_safe(pos, next, &LoopTimeouts) {
            LoopTimeout *entry = kov_list_entry(pos, LoopTimeout, node);
            if (entry->timeout == timeout) {
                KovListDelInit(&entry->node);
                found = entry;
                break;
            }
        }
    }
    free(found);
}

void ToggleTimeout(DBusTimeout *timeout, void *)
{
    {
        kov::MutexGuard guard(&LoopLck);
        ListHead *pos;
        ListHead *next;
        kov_list_for_each_safe(pos, next, &LoopTimeouts) {
            LoopTimeout *entry = kov_list_entry(pos, LoopTimeout, node);
            if (entry->timeout == timeout)
                entry->due = KovDeviceDBusNowMs() + dbus_timeout_get_interval(timeout);
        }
    }
    WakeListener();
}

void WakeUpMain(void *)
{
    WakeListener();
}

void DispatchStatusChanged(DBusConnection *, DBusDispatchStatus status, void *)
{
    if (status == DBUS_DISPATCH_DATA_REMAINS)
        WakeListener();
}

// The listener's wait: its poll set is the wake-up descriptor and the
// enabled watches, its time-out the nearest enabled libdbus time-out (or the
// held-back drop line, or the backstop). Returns the number of watch entries.
int BuildPollSet(struct pollfd *fds, int *timeoutMs)
{
    int64_t now = KovDeviceDBusNowMs();
    int64_t wait = kBackstopMs;
    int64_t drops = KovDeviceDBusDropsDue();
    if (drops >= 0 && drops - now < wait)
        wait = drops - now;
    int n = 0;
    kov::MutexGuard guard(&LoopLck);
    for (int i = 0; i < LoopWatchCount; ++i) {
        DBusWatch *watch = LoopWatches[i];
        if (!dbus_watch_get_enabled(watch))
            continue;
        unsigned int flags = dbus_watch_get_flags(watch);
        short events = 0;
        if (flags & DBUS_WATCH_READABLE)
            events |= POLLIN;
        if (flags & DBUS_WATCH_WRITABLE)
            events |= POLLOUT;
        fds[n + 1].fd = dbus_watch_get_unix_fd(watch);
        fds[n + 1].events = events;
        fds[n + 1].revents = 0;
        ++n;
    }
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &LoopTimeouts) {
        LoopTimeout *entry = kov_list_entry(pos, LoopTimeout, node);
        if (dbus_timeout_get_enabled(entry->timeout) && entry->due - now < wait)
            wait = entry->due - now;
    }
    *timeoutMs = wait < 0 ? 0 : static_cast<int>(wait);
    return n;
}

// The first enabled libdbus time-out that is due at `now`, its next due
// time set (periodic, as the bus library expects; a pending call's time-out
// removes itself when handled); null when none is due.
DBusTimeout *TakeDueTimeout(int64_t now)
{
    kov::MutexGuard guard(&LoopLck);
    ListHead *pos;
    ListHead *next;
    kov_list_for_each_safe(pos, next, &LoopTimeouts) {
        LoopTimeout *entry = kov_list_entry(pos, LoopTimeout, node);
        if (entry->due <= now && dbus_timeout_get_enabled(entry->timeout)) {
            entry->due = now + dbus_timeout_get_interval(entry->timeout);
            return entry->timeout;
        }
    }
    return nullptr;
}

// Handles every enabled libdbus time-out that is due (each at most once a pass).
void HandleDueTimeouts()
{
    int64_t now = KovDeviceDBusNowMs();
    for (int round = 0; round < 64; ++round) {
        {
            // A time-out is freed when the bus library removes it: on this
            // thread (dispatching, reading) or on a caller's thread when it
            // cancels a pending call, which it does only holding
            // DispatchLck. Held from the look-up to the handling,
            // DispatchLck keeps the time-out alive.
            kov::MutexGuard dispatch(&DispatchLck);
            DBusTimeout *due = TakeDueTimeout(now);
            if (due == nullptr)
                return;
            DispatchingScope scope;
            dbus_timeout_handle(due);
        }
        RunDeferred();
    }
}

void DispatchAll(DBusConnection *connection)
{
    kov::LogBatch batch;  // the batch's lines, written in one go
    while (dbus_connection_get_dispatch_status(connection) == DBUS_DISPATCH_DATA_REMAINS) {
        {
            kov::LogDeferral deferred;  // nothing written while DispatchLck is held
            kov::MutexGuard guard(&DispatchLck);
            DispatchingScope scope;
            dbus_connection_dispatch(connection);
        }
        RunDeferred();
    }
}

}  // namespace

extern "C" int KovDeviceDBusDefer(void (*run)(void *data), void *data, void (*release)(void *data))
{
    if (!__atomic_load_n(&Dispatching, __ATOMIC_ACQUIRE) ||
        !pthread_equal(__atomic_load_n(&DispatchingThread, __ATOMIC_RELAXED), pthread_self()))
        return -1;
    Deferred *d = DeferredSpare;
    if (d != nullptr) {
        DeferredSpare = d->next;
        DeferredSpareCount--;
        d->next = nullptr;
    } else {
        d = static_cast<Deferred *>(KovCalloc(1, sizeof(Deferred)));
        if (d == nullptr)
            return -ENOMEM;
    }
    d->run = run;
    d->data = data;
    d->release = release;
    if (DeferredTail != nullptr)
        DeferredTail->next = d;
    else
        DeferredHead = d;
    DeferredTail = d;
    return 0;
}

extern "C" int KovDeviceDBusReplyTimeoutMs(void)
{
    int set = __atomic_load_n(&kov::gKovDBusTestSeams.replyTimeoutMs, __ATOMIC_ACQUIRE);
    return set > 0 ? set : DBUS_TIMEOUT_USE_DEFAULT;
}

extern "C" int64_t KovDeviceDBusReplyDeadlineMs(void)
{
    int set = KovDeviceDBusReplyTimeoutMs();
    return KovDeviceDBusNowMs() + (set > 0 ? set : kDefaultReplyTimeoutMs);
}

extern "C" void KovDeviceDBusLoopDiscard(DBusConnection *connection)
{
    if (connection == nullptr)
        return;
    {
        // A caller cancels a pending call (and its time-out) only under DispatchLck.
        kov::MutexGuard dispatch(&DispatchLck);
        dbus_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        dbus_connection_set_timeout_functions(connection, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
        dbus_connection_set_wakeup_main_function(connection, nullptr, nullptr, nullptr);
        dbus_connection_set_dispatch_status_function(connection, nullptr, nullptr, nullptr);
    }
    // A private connection is closed before its last reference goes.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

extern "C" int64_t KovDeviceDBusNowMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return KovDeviceDBusMilliseconds(&now);
}

extern "C" int KovDeviceDBusLoopAttach(DBusConnection *connection)
{
    // A connection made again after a lost bus keeps the wake-up descriptor.
    bool made = WakeFd < 0;
    if (made) {
        WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (WakeFd < 0)
            return errno > 0 ? -errno : -EMFILE;
    }
    if (
        !dbus_connection_set_watch_functions(connection, AddWatch, RemoveWatch, ToggleWatch,
                                             nullptr, nullptr) ||
        !dbus_connection_set_timeout_functions(connection, AddTimeout, RemoveTimeout,
                                               ToggleTimeout, nullptr, nullptr)) {
        dbus_connection_set_watch_functions(connection, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        dbus_connection_set_timeout_functions(connection, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
        if (made && WakeFd >= 0) {
            close(WakeFd);
            WakeFd = -1;
        }
        return -ENOMEM;
    }
    dbus_connection_set_wakeup_main_function(connection, WakeUpMain, nullptr, nullptr);
    dbus_connection_set_dispatch_status_function(connection, DispatchStatusChanged, nullptr,
                                                 nullptr);
    return 0;
}

extern "C" pthread_mutex_t *KovDeviceDBusDispatchLck(void)
{
    return &DispatchLck;
}

extern "C" unsigned long KovDeviceScanDBusListenerWakeups(void)
{
    return __atomic_load_n(&ListenerWakeups, __ATOMIC_RELAXED);
}

extern "C" void KovDeviceDBusWakeListener(void)
{
    WakeListener();
}

extern "C" int KovDeviceScanDBusClientSignalThread(KovThread *thread, void *data)
{
    (void)data;
    struct pollfd fds[kMaxWatches + 1];
    while (KovThreadIsRunning(thread)) {
        // The record always has a connection once the listener runs; a lost
        // one is replaced by the reconciliation below.
        DBusConnection *connection = KovDeviceDBusReconcilerConnection();
        // A message that another thread sent while this one held the
        // connection's I/O path (reading a watch) stays queued: the bus
        // library could not write it then, and only its own iterations
        // enable the write watch, so nothing would write it before the next
        // send. An iteration that does not wait writes it, or enables the
        // write watch when the socket is full; what it reads is dispatched
        // next.
        if (dbus_connection_has_messages_to_send(connection))
            dbus_connection_read_write(connection, 0);
        // Whatever is queued goes first: the wait below only ends for new data.
        DispatchAll(connection);
        // What the transport needs of the bus and misses (after the answers
        // just dispatched, a loss, or a retry that is due) is asked for, on a
        // new connection when the bus was lost; never waiting for an answer.
        int64_t due = KovDeviceDBusReconcile(KovDeviceDBusNowMs());
        connection = KovDeviceDBusReconcilerConnection();
        if (dbus_connection_has_messages_to_send(connection))
            dbus_connection_read_write(connection, 0);
        int timeoutMs = 0;
        int n = BuildPollSet(fds, &timeoutMs);
        if (due >= 0) {
            int64_t left = due - KovDeviceDBusNowMs();
            if (left < timeoutMs)
                timeoutMs = left < 0 ? 0 : static_cast<int>(left);
        }
        fds[0].fd = WakeFd;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        int r = poll(fds, static_cast<nfds_t>(n + 1), timeoutMs);
        __atomic_add_fetch(&ListenerWakeups, 1, __ATOMIC_RELAXED);
        if (r < 0 && errno != EINTR)
            usleep(1000);  // not expected; keeps a broken poll from spinning
        if (r > 0 && (fds[0].revents & POLLIN) != 0) {
            uint64_t count;
            ssize_t got = read(WakeFd, &count, sizeof count);
            (void)got;
        }
        // A watch that poll() found ready is not handled through its
        // pointer: once LoopLck is dropped, any thread whose I/O fails may
        // have the bus library remove and free it. One iteration of the bus
        // library reads and writes what is ready on the connection under
        // the connection's own lock, with the watches it holds itself.
        bool ready = false;
        for (int i = 0; r > 0 && i < n; ++i)
            ready = ready || fds[i + 1].revents != 0;
        if (ready)
            dbus_connection_read_write(connection, 0);
        HandleDueTimeouts();
        KovDeviceDBusFlushDrops(KovDeviceDBusNowMs());
    }
    return 0;
}

extern "C" int KovDeviceScanDBusSendWithNotify(DBusConnection *connection, DBusMessage *message,
                                               int timeoutMs, DBusPendingCallNotifyFunction notify,
                                               void *data, DBusFreeFunction freeData,
                                               DBusPendingCall **pending)
{
    *pending = nullptr;
    kov::MutexGuard guard(&DispatchLck);
    if (!dbus_connection_send_with_reply(connection, message, pending, timeoutMs))
        return -ENOMEM;
    if (*pending == nullptr)
        return -EPIPE;
    if (!dbus_pending_call_set_notify(*pending, notify, data, freeData)) {
        // The message is queued all the same: cancelling only forgets its answer.
        dbus_pending_call_cancel(*pending);
        dbus_pending_call_unref(*pending);
        *pending = nullptr;
        return -EINPROGRESS;
    }
    return 0;
}
