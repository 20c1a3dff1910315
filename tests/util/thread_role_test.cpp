// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <thread>

#include "util/thread_role.h"

namespace {

using kov::ThreadRole;
using kov::ThreadRoleScope;

const ThreadRole kOuter = {"outer"};
const ThreadRole kInner = {"inner"};

// Scopes nest, are found by role and owner, innermost first, and are gone
// once closed; another thread sees none of them.
TEST(ThreadRole, ScopesNestPerThreadAndAreFoundByRoleAndOwner)
{
    // Only their addresses matter, as owners and detail, so they are never given values.
    int a, b, job;
    EXPECT_EQ(nullptr, ThreadRoleScope::Find(kOuter));
    {
        ThreadRoleScope outer(kOuter, &a);
        {
            ThreadRoleScope inner(kInner, &b, &job);
            // Same role as `outer` but another owner, so it hides `outer` from a search by role
            // alone.
            ThreadRoleScope again(kOuter, &b);
            struct Case {
                const ThreadRole *role;
                const void *owner;
                const ThreadRoleScope *found;
            } cases[] = {
                {&kOuter, nullptr, &again}, {&kOuter, &a, &outer}, {&kOuter, &b, &again},
                {&kInner, nullptr, &inner}, {&kInner, &b, &inner}, {&kInner, &a, nullptr},
            };
            // A null owner matches any owner and gives the innermost scope. Asking for &a passes
            // over `again` and reaches `outer`, while kInner with &a finds nothing because `inner`
            // belongs to &b.
            for (const Case &c : cases)
                EXPECT_EQ(c.found, ThreadRoleScope::Find(*c.role, c.owner)) << c.role->name;
            EXPECT_EQ(&job, ThreadRoleScope::Find(kInner)->Detail());
            EXPECT_EQ(&b, ThreadRoleScope::Find(kInner)->Owner());
            // Joined at once, so the thread searches while all three scopes are still open here.
            std::thread([] {
                EXPECT_EQ(nullptr, ThreadRoleScope::Find(kOuter));
                EXPECT_EQ(nullptr, ThreadRoleScope::Find(kInner));
            }).join();
        }
        EXPECT_EQ(nullptr, ThreadRoleScope::Find(kInner));
        // With `again` closed, `outer` is the innermost kOuter scope once more.
        EXPECT_EQ(&outer, ThreadRoleScope::Find(kOuter));
        EXPECT_EQ(nullptr, ThreadRoleScope::Find(kOuter, &b));
    }
    EXPECT_EQ(nullptr, ThreadRoleScope::Find(kOuter));
}

}  // namespace
