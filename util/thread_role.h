// SPDX-License-Identifier: MIT
/*
 * What the calling thread is doing for the library right now: running the
 * log handler, a queue's dispatch loop or one of its jobs, a registration's
 * callback. Code that hands control to the application opens a
 * ThreadRoleScope around it; anything that runs on that thread meanwhile
 * can ask whether it runs inside such work, and for whom. The library asks
 * wherever waiting for that work would mean waiting for the calling thread
 * itself, or where a call must not recurse.
 *
 * Each thread keeps the chain of its open scopes, which live on its stack,
 * in one initial-exec thread-local pointer: reading it is a load relative to
 * the thread pointer, never a call into the dynamic loader's TLS entry point
 * (__tls_get_addr), so the library needs nothing beyond libc and libdbus. It
 * takes a few bytes of the static TLS area, which the C library keeps spare
 * also for libraries loaded with dlopen.
 */
#ifndef KOV_UTIL_THREAD_ROLE_H
#define KOV_UTIL_THREAD_ROLE_H

namespace kov {

// A kind of work. Each module defines its own roles as constants; a role is
// told apart by its address, the name is for the reader.
struct ThreadRole {
    const char *name;
};

// Marks the calling thread as doing `role`'s work for `owner` (an object of
// the module's, such as a queue) while the scope lives. Scopes nest; they
// are opened and closed on one thread, innermost first, as stack objects are.
class ThreadRoleScope {
public:
    ThreadRoleScope(const ThreadRole &role, const void *owner, void *detail = nullptr);
    ~ThreadRoleScope();
    ThreadRoleScope(const ThreadRoleScope &) = delete;
    ThreadRoleScope &operator=(const ThreadRoleScope &) = delete;

    const void *Owner() const { return owner_; }
    // What the module keeps with the scope (a queue's job, say); may be null.
    void *Detail() const { return detail_; }

    // The innermost scope of `role` open on the calling thread, for `owner`
    // or, when owner is null, for anyone; null when there is none.
    static const ThreadRoleScope *Find(const ThreadRole &role, const void *owner = nullptr);

private:
    const ThreadRole *role_;
    const void *owner_;
    void *detail_;
    ThreadRoleScope *outer_;
};

}  // namespace kov

#endif /* KOV_UTIL_THREAD_ROLE_H */
