// SPDX-License-Identifier: MIT
/*
 * kov-deviced with clients that register once and never read again, while
 * a story plays many device events and one client reads every one of them.
 * Prints the resident memory of kov-deviced and of the bus daemon before,
 * at their peak and at the end, what the reader got, and the daemon's lines
 * about the clients it dropped.
 *
 *   bench_deviced_stall [--events N] [--stalled K] [--chunk C]
 *
 * N events (default 100000) are written to the daemon's story as fast as it
 * takes them, or in chunks of C lines each written once the reader has
 * got the previous chunk (C = 0, the default: all at once).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer/private_bus.h"
#include "support/support.h"
#include "tool_harness.h"

namespace {

struct Memory {
    long rssKb = 0;
    long peakKb = 0;
};

Memory MemoryOf(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) m.rssKb = atol(line.c_str() + 6);
        if (line.compare(0, 6, "VmHWM:") == 0) m.peakKb = atol(line.c_str() + 6);
    }
    return m;
}

double Seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Event i of the story: adds and removes of one device in turn, so that the
// daemon's table of present devices stays small.
std::string EventLine(long i) {
    return i % 2 == 0 ? "add /devices/bench/1-1 1d6b:0002 Bench Device\n"
                      : "remove /devices/bench/1-1\n";
}

}  // namespace

int main(int argc, char **argv) {
    long events = 100000, stalled = 1, chunk = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--events") == 0) events = atol(argv[i + 1]);
        else if (strcmp(argv[i], "--stalled") == 0) stalled = atol(argv[i + 1]);
        else if (strcmp(argv[i], "--chunk") == 0) chunk = atol(argv[i + 1]);
    }
    kovtest::PrivateBus bus;
    if (!bus.Ok()) {
        fprintf(stderr, "no private bus\n");
        return 1;
    }
    kovtest::TempDir dir;
    auto daemon = kovtest::StartDeviced({"--script", "-", "--quiet"}, dir, true);
    if (!daemon) {
        fprintf(stderr, "kov-deviced did not come up\n");
        return 1;
    }
    std::vector<std::unique_ptr<kovtest::RawClient>> idle;
    for (long k = 0; k < stalled; ++k) {
        idle.push_back(std::make_unique<kovtest::RawClient>("stalled" + std::to_string(k)));
        if (idle.back()->Register("stalled") != 0) {
            fprintf(stderr, "a stalled client could not register\n");
            return 1;
        }
    }
    kovtest::RawClient reader("reader");
    if (reader.Register("reader") != 0) {
        fprintf(stderr, "the reader could not register\n");
        return 1;
    }
    Memory daemonBefore = MemoryOf(daemon->Pid()), busBefore = MemoryOf(bus.Pid());

    double start = Seconds();
    std::thread writer;
    if (chunk <= 0) {
        writer = std::thread([&] {
            std::string story;
            for (long i = 0; i < events; ++i) story += EventLine(i);
            daemon->WriteStdin(story);
        });
    }
    bool complete = true;
    for (long done = 0; done < events && complete;) {
        long next = chunk > 0 ? std::min(events, done + chunk) : events;
        if (chunk > 0) {
            std::string story;
            for (long i = done; i < next; ++i) story += EventLine(i);
            daemon->WriteStdin(story);
        }
        complete = reader.WaitRecords(static_cast<size_t>(next), std::chrono::seconds(60));
        done = next;
    }
    double elapsed = Seconds() - start;
    if (writer.joinable()) writer.join();
    Memory daemonAfter = MemoryOf(daemon->Pid()), busAfter = MemoryOf(bus.Pid());

    printf("events %ld, stalled clients %ld, chunk %ld: reader got %zu in %.2f s%s\n", events,
           stalled, chunk, reader.Records().size(), elapsed, complete ? "" : " (incomplete)");
    printf("kov-deviced resident: %ld kB before, %ld kB peak, %ld kB after\n", daemonBefore.rssKb,
           daemonAfter.peakKb, daemonAfter.rssKb);
    printf("bus daemon resident:  %ld kB before, %ld kB peak, %ld kB after\n", busBefore.rssKb,
           busAfter.peakKb, busAfter.rssKb);
    for (const std::string &line : kovtest::LinesStartingWith(daemon->Stderr(), "kov-deviced:")) {
        if (line.find("serving") == std::string::npos) printf("  %s\n", line.c_str());
    }
    return complete ? 0 : 1;
}
