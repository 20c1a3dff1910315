// SPDX-License-Identifier: MIT
/*
 * The D-Bus transport's test seams: the one place where its tests change how
 * the transport behaves. Internal and never exported; the transport reads
 * them (with __atomic operations; it counts its asks down and up in the two
 * counters), and only tests set them, through the scopes below, which put
 * the old value back.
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

// For tests: sets one seam for the scope's life and puts its old value back.
template <typename T>
class SeamScope {
public:
    SeamScope(T *seam, T value) : seam_(seam), old_(__atomic_exchange_n(seam, value, __ATOMIC_ACQ_REL))
    {
    }
    ~SeamScope() { __atomic_store_n(seam_, old_, __ATOMIC_RELEASE); }
    SeamScope(const SeamScope &) = delete;
    SeamScope &operator=(const SeamScope &) = delete;

private:
    T *seam_;
    T old_;
};

// `hook` is called between a timed-out register's two undo steps.
struct BetweenUndoStepsScope : SeamScope<void (*)(const char *)> {
    explicit BetweenUndoStepsScope(void (*hook)(const char *))
        : SeamScope(&gKovDBusTestSeams.betweenUndoSteps, hook)
    {
    }
};

// `hook` is called before the first set-up's first round-trip.
struct BeforeSetUpRoundTripScope : SeamScope<void (*)()> {
    explicit BeforeSetUpRoundTripScope(void (*hook)())
        : SeamScope(&gKovDBusTestSeams.beforeSetUpRoundTrip, hook)
    {
    }
};

// The daemon calls time out after `ms` milliseconds.
struct ReplyTimeoutScope : SeamScope<int> {
    explicit ReplyTimeoutScope(int ms) : SeamScope(&gKovDBusTestSeams.replyTimeoutMs, ms) {}
};

// The listener's next `count` asks of the bus fail.
struct FailAsksScope : SeamScope<int> {
    explicit FailAsksScope(int count) : SeamScope(&gKovDBusTestSeams.failAsks, count) {}
};

// The listener's asks for its signal rule go to `name`.
struct SignalRuleAskedOfScope : SeamScope<const char *> {
    explicit SignalRuleAskedOfScope(const char *name)
        : SeamScope(&gKovDBusTestSeams.signalRuleAskedOf, name)
    {
    }
};

}  // namespace kov

#endif /* KOV_DEVICE_DBUS_DBUS_TEST_SEAMS_H */
