// Locked message lists. See kivo_msglist.h.
#include "runtime/kivo_msglist.h"

#include <cstdlib>
#include <cstring>

#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"

namespace {

// A node holding a copy of `dlen` bytes plus a zero byte.
queue_msg* make_node(const char* data, size_t dlen) {
  // length counts the extra zero byte: inserting "abc" stores 4 bytes, and a 5-byte block stores
  // 6.
  auto* node = static_cast<queue_msg*>(kivo_malloc_or_die(sizeof(queue_msg)));
  node->next = nullptr;
  node->data = static_cast<char*>(kivo_malloc_or_die(dlen + 1));
  memcpy(node->data, data, dlen);
  node->data[dlen] = '\0';
  node->length = dlen + 1;
  return node;
}

void free_node(queue_msg* node) {
  free(node->data);
  free(node);
}

// next is saved before each node is freed, because the node's memory is gone after free_node.
void free_chain(queue_msg* node) {
  while (node) {
    queue_msg* next = node->next;
    free_node(node);
    node = next;
  }
}

void link_tail(queue_msg_list* list, queue_msg* node) {
  std::lock_guard<std::mutex> g(list->lock);
  // An empty list has last == null, so the first node becomes both head and last.
  if (list->last)
    list->last->next = node;
  else
    list->head = node;
  list->last = node;
  list->num++;
}

void link_head(queue_msg_list* list, queue_msg* node) {
  std::lock_guard<std::mutex> g(list->lock);
  node->next = list->head;
  list->head = node;
  // Prepending to an empty list also makes the node the tail.
  if (!list->last) list->last = node;
  list->num++;
}

// Unlinks `node` (whose predecessor is `prev`, null for the head). Lock held.
void unlink(queue_msg_list* list, queue_msg* prev, queue_msg* node) {
  if (prev)
    prev->next = node->next;
  else
    list->head = node->next;
  // Removing the tail makes its predecessor the tail, and removing the only node leaves head and
  // last both null. Clearing node->next keeps the unlinked node from pointing back into the list.
  if (list->last == node) list->last = prev;
  node->next = nullptr;
  list->num--;
}

queue_msg* pop_head(queue_msg_list* list) {
  std::lock_guard<std::mutex> g(list->lock);
  queue_msg* node = list->head;
  if (node) unlink(list, nullptr, node);
  return node;
}

queue_msg* pop_tail(queue_msg_list* list) {
  std::lock_guard<std::mutex> g(list->lock);
  queue_msg* prev = nullptr;
  queue_msg* node = list->head;
  // The list is singly linked, so the tail's predecessor is found by walking from the head, one
  // step per message.
  while (node && node != list->last) {
    prev = node;
    node = node->next;
  }
  if (node) unlink(list, prev, node);
  return node;
}

// The first node whose text contains `filter`, unlinked; null when none.
queue_msg* pop_match(queue_msg_list* list, const char* filter) {
  std::lock_guard<std::mutex> g(list->lock);
  queue_msg* prev = nullptr;
  for (queue_msg* node = list->head; node; prev = node, node = node->next) {
    // Matching uses strstr on the stored bytes, so in a block message it stops at the first zero
    // byte.
    if (strstr(node->data, filter)) {
      unlink(list, prev, node);
      return node;
    }
  }
  return nullptr;
}

// Text copy-out: at most deslen - 1 characters and a zero.
void copy_text(char* des, int deslen, const queue_msg* node) {
  const size_t room = static_cast<size_t>(deslen);
  // length includes the zero, so a message that fits is copied with its terminator. "abc" (length
  // 4) into deslen 3 gives "ab" plus the zero.
  if (node->length <= room) {
    memcpy(des, node->data, node->length);
    return;
  }
  memcpy(des, node->data, room - 1);
  des[room - 1] = '\0';
}

// Block copy-out: exactly min(deslen, stored length) bytes.
void copy_block(char* des, int deslen, const queue_msg* node) {
  const size_t room = static_cast<size_t>(deslen);
  // An 8-byte record (length 9) into deslen 8 copies 8 bytes with no terminator. Into deslen 16 it
  // copies all 9 bytes, zero included.
  memcpy(des, node->data, node->length < room ? node->length : room);
}

bool check_list(const queue_msg_list* list) {
  if (list) return true;
  KIVO_LOGW("list is NULL\n");
  return false;
}

bool check_target(queue_msg_list* list, const char* des, int deslen) {
  if (!check_list(list)) return false;
  // deslen must be positive because copy_text writes des[deslen - 1].
  if (des && deslen > 0) return true;
  KIVO_LOGW("target buffer is error!\n");
  return false;
}

int insert_copy(queue_msg_list* list, const char* data, int dlen, bool at_head) {
  // Zero-length blocks are refused, while insert_text accepts an empty string and stores a single
  // zero byte.
  if (!list || !data || dlen <= 0) {
    KIVO_LOGW("list or data or dlen is NULL\n");
    return -1;
  }
  queue_msg* node = make_node(data, static_cast<size_t>(dlen));
  if (at_head)
    link_head(list, node);
  else
    link_tail(list, node);
  return 0;
}

int insert_text(queue_msg_list* list, const char* data, bool at_head) {
  if (!check_list(list)) return -1;
  if (!data) {
    KIVO_LOGW("data is NULL\n");
    return -1;
  }
  queue_msg* node = make_node(data, strlen(data));
  if (at_head)
    link_head(list, node);
  else
    link_tail(list, node);
  return 0;
}

// Hands a removed node to the caller's copy-out, or reports an empty list.
template <typename Copy>
int deliver(queue_msg* node, Copy copy) {
  if (!node) {
    KIVO_LOGW("list is empty\n");
    return -1;
  }
  // The node is already unlinked, so the copy and the free run without the list lock.
  copy(node);
  free_node(node);
  return 0;
}

}  // namespace

// The destructor frees the remaining messages without taking the lock, so no other thread may
// still use the list.
queue_msg_list::~queue_msg_list() { free_chain(head); }

int queueMsgListInit(queue_msg_list* list) {
  if (!check_list(list)) return -1;
  queue_msg* old = nullptr;
  {
    std::lock_guard<std::mutex> g(list->lock);
    // The chain is detached under the lock and freed after it is released, so other threads wait
    // only for the pointer reset.
    old = list->head;
    list->head = nullptr;
    list->last = nullptr;
    list->num = 0;
  }
  free_chain(old);
  return 0;
}

int insertQueMsgNodeToList(queue_msg_list* list, const char* data) { return insert_text(list, data, false); }
int insertQueMsgNodeToListHead(queue_msg_list* list, const char* data) { return insert_text(list, data, true); }
int insertQueMsgLengToList(queue_msg_list* list, const char* data, int dlen) {
  return insert_copy(list, data, dlen, false);
}
int insertQueMsgLengToListHead(queue_msg_list* list, const char* data, int dlen) {
  return insert_copy(list, data, dlen, true);
}

int getTheQueMsgInList(queue_msg_list* list, char* des, int deslen) {
  if (!check_target(list, des, deslen)) return -1;
  return deliver(pop_head(list), [&](const queue_msg* n) { copy_text(des, deslen, n); });
}

int getTheQueMsgLengInList(queue_msg_list* list, char* des, int deslen) {
  if (!check_target(list, des, deslen)) return -1;
  return deliver(pop_head(list), [&](const queue_msg* n) { copy_block(des, deslen, n); });
}

int getTheQueMsgInListTail(queue_msg_list* list, char* des, int deslen) {
  if (!check_target(list, des, deslen)) return -1;
  return deliver(pop_tail(list), [&](const queue_msg* n) { copy_text(des, deslen, n); });
}

int readTheQueMsgLengInList(queue_msg_list* list, char* des, int deslen, int index) {
  if (!check_target(list, des, deslen)) return -1;
  int num = 0;
  {
    // The message stays in the list, so it is copied while the lock is held.
    std::lock_guard<std::mutex> g(list->lock);
    num = list->num;
    if (index >= 0 && index < num) {
      queue_msg* node = list->head;
      // index < num ensures every next along this walk is non-null.
      for (int i = 0; i < index; i++) node = node->next;
      copy_block(des, deslen, node);
      return 0;
    }
  }
  KIVO_LOGW("the index [%d] is out of the range [%d]!\n", index, num);
  return -1;
}

int getMatchMsgInList(queue_msg_list* list, const char* filter, char* des, int deslen) {
  if (!check_target(list, des, deslen)) return -1;
  if (!filter) {
    KIVO_LOGW("filter is NULL!\n");
    return -1;
  }
  queue_msg* node = pop_match(list, filter);
  // No match returns -1 without a warning line, unlike an empty list in the other gets.
  if (!node) return -1;
  copy_text(des, deslen, node);
  free_node(node);
  return 0;
}

int deleteMatchMsgInList(queue_msg_list* list, const char* filter) {
  if (!check_list(list)) return -1;
  if (!filter) {
    KIVO_LOGW("filter is NULL!\n");
    return -1;
  }
  queue_msg* removed = nullptr;
  queue_msg** removed_tail = &removed;
  {
    std::lock_guard<std::mutex> g(list->lock);
    queue_msg* prev = nullptr;
    queue_msg* node = list->head;
    while (node) {
      // next is saved first, because unlink clears node->next.
      queue_msg* next = node->next;
      if (strstr(node->data, filter)) {
        // Removed nodes are chained through removed_tail in list order and freed after the lock is
        // released. prev advances only past kept nodes, so it always names the last kept node.
        unlink(list, prev, node);
        *removed_tail = node;
        removed_tail = &node->next;
      } else {
        prev = node;
      }
      node = next;
    }
  }
  free_chain(removed);
  return 0;
}

int getTheQueMsgNodeNumInList(queue_msg_list* list) {
  if (!check_list(list)) return -1;
  std::lock_guard<std::mutex> g(list->lock);
  return list->num;
}

uint64_t getTheQueMsgNodeHeadDataLeng(queue_msg_list* list) {
  if (!check_list(list)) return 0;
  std::lock_guard<std::mutex> g(list->lock);
  // The length includes the extra zero byte: a head holding "abc" reports 4.
  return list->head ? list->head->length : 0;
}

int clearQueueMsgList(queue_msg_list* list) { return queueMsgListInit(list); }

int getTheQueMsgInListString(queue_msg_list* list, std::string* out) {
  if (!check_list(list)) return -1;
  if (!out) {
    KIVO_LOGW("target buffer is error!\n");
    return -1;
  }
  // length - 1 drops the extra zero byte, and zero bytes inside a block message stay in the
  // string.
  return deliver(pop_head(list), [&](const queue_msg* n) { out->assign(n->data, n->length - 1); });
}

int getMatchMsgInListString(queue_msg_list* list, const char* filter, std::string* out) {
  if (!check_list(list)) return -1;
  if (!out) {
    KIVO_LOGW("target buffer is error!\n");
    return -1;
  }
  if (!filter) {
    KIVO_LOGW("filter is NULL!\n");
    return -1;
  }
  queue_msg* node = pop_match(list, filter);
  if (!node) return -1;
  out->assign(node->data, node->length - 1);
  free_node(node);
  return 0;
}
