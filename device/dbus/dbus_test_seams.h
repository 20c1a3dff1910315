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
    // When positive, the listener's next asks of the bus fail as if they
    // could not be sent for lack of memory, one less each time.
    int failAsks;
    // While set, the listener's asks for its signal rule go to this bus name
    // in place of the bus: a peer that never answers leaves each to its
    // time-out. Counted in signalRuleAsks.
    const char *signalRuleAskedOf;
    int signalRuleAsks;
};

inline DBusTestSeams gKovDBusTestSeams = {nullptr, nullptr, 0, 0, nullptr, 0};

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

// For tests: the listener's next `count` asks of the bus fail.
class FailAsksScope {
public:
    explicit FailAsksScope(int count)
    {
        __atomic_store_n(&gKovDBusTestSeams.failAsks, count, __ATOMIC_RELEASE);
    }
    ~FailAsksScope() { __atomic_store_n(&gKovDBusTestSeams.failAsks, 0, __ATOMIC_RELEASE); }
    FailAsksScope(const FailAsksScope &) = delete;
    FailAsksScope &operator=(const FailAsksScope &) = delete;
};

// For tests: the listener's asks for its signal rule go to `name`.
class SignalRuleAskedOfScope {
public:
    explicit SignalRuleAskedOfScope(const char *name)
    {
        __atomic_store_n(&gKovDBusTestSeams.signalRuleAskedOf, name, __ATOMIC_RELEASE);
    }
    ~SignalRuleAskedOfScope()
    {
        __atomic_store_n(&gKovDBusTestSeams.signalRuleAskedOf, nullptr, __ATOMIC_RELEASE);
    }
    SignalRuleAskedOfScope(const SignalRuleAskedOfScope &) = delete;
    SignalRuleAskedOfScope &operator=(const SignalRuleAskedOfScope &) = delete;
};

}  // namespace kov

#endif /* KOV_DEVICE_DBUS_DBUS_TEST_SEAMS_H */
