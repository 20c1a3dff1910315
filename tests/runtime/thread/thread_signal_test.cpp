// SPDX-License-Identifier: MIT
// Signals sent to the process never land on a thread the library started:
// every managed thread, and so every queue thread, starts with the
// asynchronous signals blocked, whatever the starting thread's mask.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "kov/message_queue.h"
#include "kov/thread.h"
#include "support/support.h"

namespace {

using kovtest::WaitUntil;

pid_t Tid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

std::atomic<int> gTaken{0};
std::atomic<pid_t> gTakenBy{0};

void OnSignal(int)
{
    gTakenBy = Tid();
    gTaken++;
}

// What one library thread saw of itself, on itself: its id and its mask. It
// then stays in its function until let go, so that it is alive when the
// signal comes, counting its sleeps: a signal that the kernel gives to this
// thread is handled as a sleep returns, before it is counted.
struct Seen {
    explicit Seen(const char *w) : what(w) { sigemptyset(&mask); }
    std::string what;
    std::atomic<pid_t> tid{0};
    sigset_t mask;
    std::atomic<long> sleeps{0};
};

std::atomic<bool> gLetGo{false};

void Look(Seen *seen)
{
    pthread_sigmask(SIG_BLOCK, nullptr, &seen->mask);
    seen->tid = Tid();
    while (!gLetGo) {
        usleep(1000);
        seen->sleeps++;
    }
}

int LookFromThread(KovThread *, void *data)
{
    Look(static_cast<Seen *>(data));
    return 0;
}

void LookFromCallback(void *arg, void *)
{
    Look(static_cast<Seen *>(arg));
}

// A signal handled by the test and blocked by no thread of the test: the
// library threads are started while the test thread has it unblocked.
constexpr int kSignal = SIGUSR1;

TEST(ThreadSignals, AProcessSignalIsTakenByAnApplicationThreadNeverByALibraryThread)
{
    gLetGo = false;
    gTaken = 0;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(kSignal, &action, nullptr));
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, kSignal);
    ASSERT_EQ(0, pthread_sigmask(SIG_UNBLOCK, &only, nullptr));
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);

    Seen managed("managed thread"), oneShot("one-shot thread"), dispatch("dispatch thread"),
        job("job thread");
    KovThread *t = KovThreadCreate("signals", 0, &managed, nullptr, nullptr, nullptr, LookFromThread,
                                   nullptr);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(0, KovThreadStart(t));
    KovThread *detached = KovThreadSimpleRunningDetach("signals", &oneShot, nullptr, nullptr, LookFromThread);
    ASSERT_NE(nullptr, detached);
    KovMessageQueue *sync = KovMessageQueueCreate("signals", 0);
    KovMessageQueue *async = KovMessageQueueCreate("signals", KOV_MESSAGE_QUEUE_ASYNC);
    ASSERT_NE(nullptr, sync);
    ASSERT_NE(nullptr, async);
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(sync, &dispatch, LookFromCallback));
    ASSERT_EQ(0, KovMessageQueueRegisterCallback(async, &job, LookFromCallback));
    int payload = 0;
    ASSERT_EQ(0, KovMessageQueueSendMessage(sync, &payload, 0));
    ASSERT_EQ(0, KovMessageQueueSendMessage(async, &payload, 0));
    std::vector<Seen *> all = {&managed, &oneShot, &dispatch, &job};
    for (Seen *s : all)
        ASSERT_TRUE(WaitUntil([&] { return s->tid != 0; })) << s->what;

    // The starting thread's mask is its own again.
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    for (int sig = 1; sig < SIGRTMIN; sig++)
        EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << sig;

    struct Case {
        int sig;
        bool blocked;
    } cases[] = {
        {SIGINT, true},   {SIGTERM, true},  {SIGHUP, true},   {SIGQUIT, true},  {SIGCHLD, true},
        {SIGALRM, true},  {SIGUSR1, true},  {SIGUSR2, true},  {SIGPIPE, true},  {SIGABRT, true},
        {SIGRTMIN, true}, {SIGSEGV, false}, {SIGBUS, false},  {SIGFPE, false},  {SIGILL, false},
        {SIGTRAP, false}, {SIGSYS, false},
    };  // not SIGRTMAX: the ARM emulator keeps the last real-time signal for itself
    for (Seen *s : all) {
        EXPECT_NE(Tid(), s->tid.load()) << s->what;
        for (const Case &c : cases)
            EXPECT_EQ(c.blocked ? 1 : 0, sigismember(&s->mask, c.sig)) << s->what << ", signal " << c.sig;
    }

    // With the test thread blocking it too, nobody can take the signal. A
    // library thread would take it as a sleep returns: once each has slept
    // a whole sleep since the signal was sent, the signal still waits, and
    // the test thread takes it when it unblocks it.
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &only, nullptr));
    ASSERT_EQ(0, kill(getpid(), kSignal));
    for (Seen *s : all) {
        const long sleeps = s->sleeps;
        ASSERT_TRUE(WaitUntil([&] { return s->sleeps >= sleeps + 2; })) << s->what;
    }
    sigset_t pending;
    ASSERT_EQ(0, sigpending(&pending));
    EXPECT_EQ(1, sigismember(&pending, kSignal));
    EXPECT_EQ(0, gTaken.load());
    ASSERT_EQ(0, pthread_sigmask(SIG_UNBLOCK, &only, nullptr));
    EXPECT_TRUE(WaitUntil([] { return gTaken == 1; }));
    EXPECT_EQ(Tid(), gTakenBy.load());

    gLetGo = true;
    EXPECT_EQ(0, KovThreadStop(t));
    EXPECT_EQ(1, KovThreadDestroy(t));
    EXPECT_EQ(0, KovMessageQueueDeRegisterCallback(sync, &dispatch, LookFromCallback));
    EXPECT_EQ(0, KovMessageQueueDeRegisterCallback(async, &job, LookFromCallback));
    EXPECT_EQ(1, KovMessageQueueDestroy(sync));
    EXPECT_EQ(1, KovMessageQueueDestroy(async));
    EXPECT_TRUE(WaitUntil([&] { return KovThreadIsStop(detached) == 1; }));
    EXPECT_EQ(1, gTaken.load());
}

}  // namespace
