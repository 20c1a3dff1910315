// SPDX-License-Identifier: MIT
#include "support/support.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <thread>

namespace kovtest {

// The capture works on the descriptor, not on the stdio stream: dup keeps the real stdout in
// saved_, and dup2 points descriptor 1 at the temporary file until Finish() puts it back.
StdoutCapture::StdoutCapture()
{
    // Text still buffered from before the capture has to reach the real stdout now; flushed later,
    // it would land in the file.
    fflush(stdout);
    char path[] = "/tmp/kovtest-stdout-XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ >= 0) {
        // The file lives on through its open descriptors, so no name stays in /tmp even if the
        // test dies.
        unlink(path);
        saved_ = dup(1);
        dup2(fd_, 1);
    }
}

StdoutCapture::~StdoutCapture()
{
    Finish();
}

std::string StdoutCapture::Text()
{
    if (done_)
        return text_;
    fflush(stdout);
    std::string out;
    if (fd_ < 0)
        return out;
    // fd_ and descriptor 1 share one offset. Seeking to the end leaves it where the next output
    // belongs, and pread does not move it.
    off_t end = lseek(fd_, 0, SEEK_END);
    if (end > 0) {
        out.resize(static_cast<size_t>(end));
        ssize_t got = pread(fd_, &out[0], out.size(), 0);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    return out;
}

std::string StdoutCapture::Finish()
{
    if (done_)
        return text_;
    // Text() has to run before done_ is set, because afterwards it just returns text_.
    text_ = Text();
    done_ = true;
    if (saved_ >= 0) {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    return text_;
}

size_t CountOf(const std::string &hay, const std::string &needle)
{
    if (needle.empty())
        return 0;
    size_t n = 0;
    // The search resumes behind each match, so overlaps are not counted: "aa" occurs twice in
    // "aaaa".
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

bool WaitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#if defined(__SANITIZE_THREAD__)
#define KOVTEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOVTEST_TSAN 1
#endif
#endif

int ThreadCount()
{
#if defined(KOVTEST_TSAN)
    // ThreadSanitizer starts a background thread of its own when the process
    // creates its first thread. Start it before the first count, so that
    // every count includes it and before/after comparisons hold.
    static const bool tsanThreadStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)tsanThreadStarted;
#endif
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.')
            ++n;
    }
    closedir(dir);
    return n;
}

int SettledThreadCount()
{
    int before = ThreadCount();
    std::thread([] {}).join();
    // The result is ignored: after half a second the count is taken as it is.
    WaitUntil([&] { return ThreadCount() <= before; }, std::chrono::milliseconds(500));
    return ThreadCount();
}

long Scaled(long n, long floor)
{
    const char *env = getenv("KOV_TEST_SCALE");
    double scale = env != nullptr ? atof(env) : 1.0;
    // atof gives 0 for text that is not a number, which therefore means the default scale.
    if (scale <= 0)
        scale = 1.0;
    // The cast drops the fraction: 25 at scale 0.1 becomes 2.
    long scaled = static_cast<long>(static_cast<double>(n) * scale);
    return scaled < floor ? floor : scaled;
}

}  // namespace kovtest
