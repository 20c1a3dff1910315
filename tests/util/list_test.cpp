// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "kov/list.h"

namespace {

// Exercises the intrusive doubly linked list through items that each test owns, linked by the node
// embedded in them. Every test builds a list with KovListAddTail, changes or inspects it, then
// flattens it with Values so that order and content are compared in one step. The items must stay
// at their addresses while linked, because the list holds pointers into them.
struct Item {
    int value;
    ListHead node;
};

std::vector<int> Values(ListHead *head)
{
    std::vector<int> out;
    ListHead *pos, *n;
    kov_list_for_each_safe(pos, n, head) out.push_back(kov_list_entry(pos, Item, node)->value);
    return out;
}

TEST(List, StaticHeadIsEmptyAndAddTailKeepsOrder)
{
    static ListHead head = KOV_LIST_HEAD_INIT(head);
    EXPECT_TRUE(KovListEmpty(&head));
    Item a{1, {}}, b{2, {}}, c{3, {}};
    KovListAddTail(&a.node, &head);
    KovListAddTail(&b.node, &head);
    KovListAddTail(&c.node, &head);
    EXPECT_FALSE(KovListEmpty(&head));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), Values(&head));
    // The list is circular, so the head's prev is the last node added.
    EXPECT_EQ(&c.node, head.prev);
}

TEST(List, DeletePoisonsAndDeleteInitReinitialises)
{
    ListHead head;
    KovListInit(&head);
    Item a{1, {}}, b{2, {}};
    KovListAddTail(&a.node, &head);
    KovListAddTail(&b.node, &head);
    KovListDel(&a.node);
    // A deleted node holds two fixed marker pointers, so it can't be walked from or tested with
    // KovListEmpty until it is initialised again.
    EXPECT_EQ(reinterpret_cast<ListHead *>(0x00100100), a.node.next);
    EXPECT_EQ(reinterpret_cast<ListHead *>(0x00200200), a.node.prev);
    EXPECT_EQ((std::vector<int>{2}), Values(&head));
    KovListDelInit(&b.node);
    EXPECT_TRUE(KovListEmpty(&b.node));
    EXPECT_TRUE(KovListEmpty(&head));
}

TEST(List, WalkMayRemoveCurrentNode)
{
    ListHead head;
    KovListInit(&head);
    Item items[5];
    for (int i = 0; i < 5; ++i) {
        items[i].value = i;
        KovListAddTail(&items[i].node, &head);
    }
    ListHead *pos, *n;
    // n already holds the successor when the body runs, so KovListDel may overwrite pos's links.
    // Of 0 to 4, the walk drops 0, 2 and 4, which include both ends.
    kov_list_for_each_safe(pos, n, &head) {
        if (kov_list_entry(pos, Item, node)->value % 2 == 0)
            KovListDel(pos);
    }
    EXPECT_EQ((std::vector<int>{1, 3}), Values(&head));
}

TEST(List, SpliceMovesSourceToFrontInOrder)
{
    struct Case {
        std::vector<int> target, source, expected;
    } cases[] = {
        {{1, 2}, {7, 8, 9}, {7, 8, 9, 1, 2}},
        {{}, {7, 8}, {7, 8}},
        {{1, 2}, {}, {1, 2}},
        {{}, {}, {}},
    };
    for (const Case &c : cases) {
        ListHead target, source;
        KovListInit(&target);
        KovListInit(&source);
        // Sized once, since growing the vector would move items that are already linked.
        std::vector<Item> storage(c.target.size() + c.source.size());
        size_t k = 0;
        for (int v : c.target) {
            storage[k].value = v;
            KovListAddTail(&storage[k++].node, &target);
        }
        for (int v : c.source) {
            storage[k].value = v;
            KovListAddTail(&storage[k++].node, &source);
        }
        KovListSpliceInit(&source, &target);
        EXPECT_EQ(c.expected, Values(&target));
        EXPECT_TRUE(KovListEmpty(&source));
        // The back links must agree with the forward walk.
        std::vector<int> backwards;
        // Visits 2, 1, 9, 8, 7 in the first case; inserting each at the front restores 7, 8, 9, 1,
        // 2.
        for (ListHead *p = target.prev; p != &target; p = p->prev)
            backwards.insert(backwards.begin(), kov_list_entry(p, Item, node)->value);
        EXPECT_EQ(c.expected, backwards);
    }
}

}  // namespace
