// SPDX-License-Identifier: MIT
/* Helpers shared by the test programs: stdout capture and polling waits. */
#ifndef KOV_TESTS_SUPPORT_H
#define KOV_TESTS_SUPPORT_H

#include <chrono>
#include <functional>
#include <string>

namespace kovtest {

// Redirects file descriptor 1 into a temporary file for its lifetime, so a
// test can read back exactly what the library printed.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Everything printed since the capture began (flushes stdout first).
    std::string Text();
    // Stops capturing and returns the text; later calls return the same text.
    std::string Finish();

private:
    int saved_ = -1;
    int fd_ = -1;
    bool done_ = false;
    std::string text_;
};

// Number of occurrences of `needle` in `hay`.
size_t CountOf(const std::string &hay, const std::string &needle);

// Polls `pred` every millisecond until it holds or `timeout` passes; returns
// its last value. Deadlines are generous: they bound a hang, never measure speed.
bool WaitUntil(const std::function<bool()> &pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Number of threads of this process (entries of /proc/self/task).
int ThreadCount();

// The thread count to come back to, taken once a first thread has come and
// gone: a sanitizer runtime starts a helper thread of its own with the first
// one, and a joined thread may linger in /proc for a moment.
int SettledThreadCount();

// A work count scaled by KOV_TEST_SCALE (default 1; 0.1 runs a tenth, for
// slow hosts such as an emulator), never below `floor`.
long Scaled(long n, long floor = 1);

}  // namespace kovtest

#endif
