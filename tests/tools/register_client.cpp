// SPDX-License-Identifier: MIT
/*
 * A client of kov-deviced in a process of its own, for the tests that need
 * other processes: registers COUNT names on one connection of its own,
 * prints "answers:" and the answer of each call on one line, then keeps its
 * registrations until its standard input ends.
 *
 *   deviced_register_client TAG COUNT [largest]
 *
 * With "largest" every call is as large as the daemon accepts: a client name
 * of 1023 bytes, a bus name and interface of 255 and an object path that
 * brings the strings to 2048 bytes.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "tool_harness.h"

namespace {

// A D-Bus name of exactly `len` bytes: "kov.test." and then elements of x.
std::string NameOf(size_t len) {
    std::string n = "kov.test.";
    while (n.size() < len) n += (n.size() % 64 == 63) ? '.' : 'x';
    if (n.back() == '.') n.back() = 'x';
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: deviced_register_client TAG COUNT [largest]\n");
        return 2;
    }
    kovtest::RawClient client(argv[1]);
    if (!client.Ok()) return 1;
    const long count = atol(argv[2]);
    const bool largest = argc > 3 && strcmp(argv[3], "largest") == 0;
    const std::string server = NameOf(255), iface = NameOf(255),
                      path = "/" + std::string(2048 - 1023 - 255 - 255 - 1, 'p');
    std::string answers = "answers:";
    for (long i = 0; i < count; ++i) {
        int32_t answer;
        if (largest) {
            std::string name = std::to_string(i) + std::string(1023, 'n');
            name.resize(1023);
            answer = client.Call("KovDeviceRegisterUSBDeviceDBus", [&](DBusMessageIter *it) {
                DBusMessageIter st;
                dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
                const char *s[] = {server.c_str(), path.c_str(), iface.c_str(), name.c_str()};
                for (const char *v : s) dbus_message_iter_append_basic(&st, DBUS_TYPE_STRING, &v);
                dbus_uint32_t flags = 0;
                dbus_message_iter_append_basic(&st, DBUS_TYPE_UINT32, &flags);
                dbus_message_iter_close_container(it, &st);
            });
        } else {
            answer = client.Register(std::string(argv[1]) + "-" + std::to_string(i));
        }
        answers += " " + std::to_string(answer);
    }
    printf("%s\n", answers.c_str());
    fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}
