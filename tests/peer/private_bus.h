// SPDX-License-Identifier: MIT
/*
 * A private session bus for one test process: a dbus-daemon of its own,
 * started from a session-type configuration in a fresh temporary directory,
 * listening on a unix socket there. Nothing depends on a desktop session.
 *
 * Construct it on the test's main thread before anything touches the bus:
 * the constructor points DBUS_SESSION_BUS_ADDRESS at the new bus (the bus
 * library reads that variable once per process). The destructor stops the
 * daemon by its pid (SIGTERM, then waitpid), removes the directory and puts
 * the variable back. The daemon also ends when the thread that started it
 * ends, so a crashed test leaves nothing behind.
 *
 * Kill() and Restart() stop the daemon (its socket goes with it) and start
 * a new one listening at the same socket: an outage of the bus and its
 * return, at the same address, under a new server id.
 */
#ifndef KOV_TESTS_PEER_PRIVATE_BUS_H
#define KOV_TESTS_PEER_PRIVATE_BUS_H

#include <sys/types.h>

#include <string>

namespace kovtest {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // True when the daemon runs and printed its address.
    bool Ok() const { return pid_ > 0 && !address_.empty(); }
    // The bus address as the daemon printed it ("unix:path=...,guid=...").
    const std::string &Address() const { return address_; }
    // The daemon's process id (0 when it is not running).
    pid_t Pid() const { return pid_; }
    // Stops the daemon now (what the destructor does); safe to call twice.
    void Stop();
    // Stops the daemon and removes its socket; the directory stays, for Restart().
    void Kill();
    // Kill(), then a new daemon at the same socket; true when it runs. The
    // address, with the new server id, is Address() and DBUS_SESSION_BUS_ADDRESS
    // (for connections made from now on).
    bool Restart();

private:
    void StartDaemon();

    pid_t pid_ = 0;
    std::string dir_;
    std::string address_;
    std::string savedAddress_;
    bool hadAddress_ = false;
};

}  // namespace kovtest

#endif
