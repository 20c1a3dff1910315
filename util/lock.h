// SPDX-License-Identifier: MIT
/* RAII guards over the pthread primitives; every lock of the library is taken through these. */
#ifndef KOV_UTIL_LOCK_H
#define KOV_UTIL_LOCK_H

#include <pthread.h>

namespace kov {

class MutexGuard {
public:
    explicit MutexGuard(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~MutexGuard() { pthread_mutex_unlock(mutex_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    pthread_mutex_t *mutex_;
};

// Releases a held mutex for the guard's scope and takes it again at the end:
// used around calls that must run unlocked (user functions, sleeps).
class MutexUnlockGuard {
public:
    explicit MutexUnlockGuard(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_unlock(mutex_); }
    ~MutexUnlockGuard() { pthread_mutex_lock(mutex_); }
    MutexUnlockGuard(const MutexUnlockGuard &) = delete;
    MutexUnlockGuard &operator=(const MutexUnlockGuard &) = delete;

private:
    pthread_mutex_t *mutex_;
};

}  // namespace kov

#endif /* KOV_UTIL_LOCK_H */
