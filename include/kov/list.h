// SPDX-License-Identifier: MIT
/*
 * ListHead: the intrusive, circular, doubly linked list that every kovdevice
 * record living in a list embeds. A head points to itself both ways when the
 * list is empty. All operations are inline; none allocates or locks.
 */
#ifndef KOV_LIST_H
#define KOV_LIST_H

#include <stddef.h>

#include "kov/export.h"

KOV_BEGIN_DECLS

typedef struct ListHead {
    struct ListHead *next;
    struct ListHead *prev;
} ListHead;

/* Poison values written into an unlinked node; following them faults. */
#define KOV_LIST_POISON1 ((ListHead *)0x00100100)
#define KOV_LIST_POISON2 ((ListHead *)0x00200200)

/* Static initialiser of an empty head: ListHead h = KOV_LIST_HEAD_INIT(h); */
#define KOV_LIST_HEAD_INIT(name) { &(name), &(name) }

/* Address of the record that embeds the node `ptr` as its `member`. */
#define kov_list_entry(ptr, type, member) \
    ((type *)(void *)((char *)(ptr) - offsetof(type, member)))

/* Makes `head` an empty list. */
static inline void KovListInit(ListHead *head)
{
    head->next = head;
    head->prev = head;
}

/* Appends `node` at the tail of `head` (just before the head). */
static inline void KovListAddTail(ListHead *node, ListHead *head)
{
    ListHead *prev = head->prev;
    node->next = head;
    node->prev = prev;
    prev->next = node;
    head->prev = node;
}

/* Unlinks `node` and poisons its pointers. */
static inline void KovListDel(ListHead *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = KOV_LIST_POISON1;
    node->prev = KOV_LIST_POISON2;
}

/* Unlinks `node` and leaves it an empty list of its own. */
static inline void KovListDelInit(ListHead *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    KovListInit(node);
}

/* 1 when the list `head` holds no node, else 0. */
static inline int KovListEmpty(const ListHead *head)
{
    return head->next == head;
}

/*
 * Moves every node of `list`, in order, to the front of `head`, then
 * re-initialises `list`. An empty `list` changes nothing.
 */
static inline void KovListSpliceInit(ListHead *list, ListHead *head)
{
    if (KovListEmpty(list))
        return;
    ListHead *first = list->next;
    ListHead *last = list->prev;
    ListHead *at = head->next;
    first->prev = head;
    head->next = first;
    last->next = at;
    at->prev = last;
    KovListInit(list);
}

/* Walk that tolerates removal of the current node: `n` is read first. */
#define kov_list_for_each_safe(pos, n, head) \
    for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); \
         (pos) = (n), (n) = (pos)->next)

KOV_END_DECLS

#endif /* KOV_LIST_H */
