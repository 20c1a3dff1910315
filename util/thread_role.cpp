// SPDX-License-Identifier: MIT
/* The scopes that tell what the calling thread is doing for the library. */
#include "util/thread_role.h"

namespace kov {

namespace {

// The calling thread's innermost open scope.
__thread ThreadRoleScope *tInnermost __attribute__((tls_model("initial-exec"))) = nullptr;

}  // namespace

ThreadRoleScope::ThreadRoleScope(const ThreadRole &role, const void *owner, void *detail)
    : role_(&role), owner_(owner), detail_(detail), outer_(tInnermost)
{
    tInnermost = this;
}

ThreadRoleScope::~ThreadRoleScope()
{
    tInnermost = outer_;
}

const ThreadRoleScope *ThreadRoleScope::Find(const ThreadRole &role, const void *owner)
{
    for (const ThreadRoleScope *scope = tInnermost; scope != nullptr; scope = scope->outer_) {
        if (scope->role_ == &role && (owner == nullptr || scope->owner_ == owner))
            return scope;
    }
    return nullptr;
}

}  // namespace kov
