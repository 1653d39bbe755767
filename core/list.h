// Doubly linked lists with the link embedded in the listed object.
//
// A head is a `list_node` of its own; an empty head points to itself both
// ways. A node that is off every list may stay self-linked so that its
// owner can ask whether it is on one.
#pragma once

#include "core/types.h"

namespace vesk {

struct list_node {
  list_node* next;
  list_node* prev;
};

// A self-linked node, for constant initialisation of static heads:
//   constinit list_node my_list = list_self(my_list);
constexpr list_node list_self(list_node& node) { return list_node{&node, &node}; }

inline void list_init(list_node* node) { node->next = node->prev = node; }
inline bool list_empty(const list_node* head) { return head->next == head; }
inline bool list_is_linked(const list_node* node) { return node->next != node; }

inline void list_link_between(list_node* node, list_node* prev, list_node* next) {
  node->prev = prev;
  node->next = next;
  prev->next = node;
  next->prev = node;
}

// Inserts the node right after the head (first place).
inline void list_insert_front(list_node* node, list_node* head) {
  list_link_between(node, head, head->next);
}

// Inserts the node right before the head (last place).
inline void list_insert_back(list_node* node, list_node* head) {
  list_link_between(node, head->prev, head);
}

// Unlinks the node and leaves it self-linked.
inline void list_unlink(list_node* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  list_init(node);
}

// Moves the entries from the first one up to and including `entry` onto
// the empty `new_head`, in order. Nothing happens when `entry` is the head.
inline void list_split_front(list_node* new_head, list_node* head, list_node* entry) {
  if (entry == head) return;
  list_node* first = head->next;
  list_node* rest = entry->next;
  new_head->next = first;
  first->prev = new_head;
  new_head->prev = entry;
  entry->next = new_head;
  head->next = rest;
  rest->prev = head;
}

// Moves every entry of `list` to the end of `head`'s list, in order, and
// leaves `list` empty.
inline void list_append_all(list_node* list, list_node* head) {
  if (list_empty(list)) return;
  list_node* first = list->next;
  list_node* last = list->prev;
  first->prev = head->prev;
  head->prev->next = first;
  last->next = head;
  head->prev = last;
  list_init(list);
}

// The object of type T that embeds `node` as its member `member`.
#define list_entry(node, T, member) (::vesk::owner_at<T>((node), offsetof(T, member)))

// Walks a list; the body may not unlink the current node. Use
// list_for_each_safe for that.
#define list_for_each(pos, head) for (::vesk::list_node* pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, tmp, head)                                       \
  for (::vesk::list_node *pos = (head)->next, *tmp = pos->next; pos != (head); \
       pos = tmp, tmp = pos->next)

}  // namespace vesk
