// SPDX-License-Identifier: MIT
/*
 * The D-Bus transport's test seams: the one place where its tests change how
 * the transport behaves. Internal and never exported; the transport only
 * reads them (with __atomic loads), and only tests write them, through the
 * scopes below, which put the old value back.
 */
#ifndef KOV_DEVICE_DBUS_DBUS_TEST_SEAMS_H
#define KOV_DEVICE_DBUS_DBUS_TEST_SEAMS_H

namespace kov {

struct DBusTestSeams {
    // Called by a register whose daemon call timed out, between the two
    // steps that undo it (the withdrawal at the daemon and the unlisting),
    // with the name: a test holds the register there.
    void (*betweenUndoSteps)(const char *name);
    // Called by the first set-up on the connecting thread just before its
    // first round-trip with the bus: a test holds the set-up there.
    void (*beforeSetUpRoundTrip)();
    // When positive, the reply time-out of the daemon calls in milliseconds,
    // in place of the bus library's default.
    int replyTimeoutMs;
};

inline DBusTestSeams gKovDBusTestSeams = {nullptr, nullptr, 0};

// For tests: `hook` is called between a timed-out register's two undo steps.
class BetweenUndoStepsScope {
public:
    explicit BetweenUndoStepsScope(void (*hook)(const char *))
    {
        __atomic_store_n(&gKovDBusTestSeams.betweenUndoSteps, hook, __ATOMIC_RELEASE);
    }
    ~BetweenUndoStepsScope()
    {
        __atomic_store_n(&gKovDBusTestSeams.betweenUndoSteps, nullptr, __ATOMIC_RELEASE);
    }
    BetweenUndoStepsScope(const BetweenUndoStepsScope &) = delete;
    BetweenUndoStepsScope &operator=(const BetweenUndoStepsScope &) = delete;
};

// For tests: `hook` is called before the first set-up's first round-trip.
class BeforeSetUpRoundTripScope {
public:
    explicit BeforeSetUpRoundTripScope(void (*hook)())
    {
        __atomic_store_n(&gKovDBusTestSeams.beforeSetUpRoundTrip, hook, __ATOMIC_RELEASE);
    }
    ~BeforeSetUpRoundTripScope()
    {
        __atomic_store_n(&gKovDBusTestSeams.beforeSetUpRoundTrip, nullptr, __ATOMIC_RELEASE);
    }
    BeforeSetUpRoundTripScope(const BeforeSetUpRoundTripScope &) = delete;
    BeforeSetUpRoundTripScope &operator=(const BeforeSetUpRoundTripScope &) = delete;
};

// For tests: the daemon calls time out after `ms` milliseconds.
class ReplyTimeoutScope {
public:
    explicit ReplyTimeoutScope(int ms)
    {
        __atomic_store_n(&gKovDBusTestSeams.replyTimeoutMs, ms, __ATOMIC_RELEASE);
    }
    ~ReplyTimeoutScope() { __atomic_store_n(&gKovDBusTestSeams.replyTimeoutMs, 0, __ATOMIC_RELEASE); }
    ReplyTimeoutScope(const ReplyTimeoutScope &) = delete;
    ReplyTimeoutScope &operator=(const ReplyTimeoutScope &) = delete;
};

}  // namespace kov

#endif /* KOV_DEVICE_DBUS_DBUS_TEST_SEAMS_H */
