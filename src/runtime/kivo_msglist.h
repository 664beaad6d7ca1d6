// Locked FIFO lists of heap-copied strings or byte blocks.
//
// The bus, MQTT, BLE and configuration code pass messages between threads
// through these lists. Every insert stores a private copy (the data plus one
// extra zero byte, so stored text is always terminated); every get removes a
// message and copies it out to the caller, who owns the destination. Each list
// has its own mutex; operations never block except on it. Copies are made
// before taking the lock and copied out after releasing it.
//
// Destination sizes: every get is told the size of its destination.
//  - Text gets (getTheQueMsgInList, getTheQueMsgInListTail, getMatchMsgInList)
//    always leave a terminated text: a message longer than deslen - 1
//    characters is cut to deslen - 1 characters plus the zero.
//  - Block gets (getTheQueMsgLengInList, readTheQueMsgLengInList) copy exactly
//    min(deslen, stored length) bytes, so a record of deslen bytes comes back
//    whole; the result is terminated only when deslen exceeds the data length.
//  - The *String variants return an owned std::string of the data (without
//    the extra zero byte).
// All return 0 on success and -1 on failure, with one warning line.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

struct queue_msg {
  queue_msg* next;
  char* data;       // heap copy, length bytes
  uint64_t length;  // bytes stored, including the extra zero byte
};

struct queue_msg_list {
  queue_msg* head = nullptr;
  queue_msg* last = nullptr;
  int num = 0;
  std::mutex lock;  // guards head, last and num

  queue_msg_list() = default;
  queue_msg_list(const queue_msg_list&) = delete;
  queue_msg_list& operator=(const queue_msg_list&) = delete;
  ~queue_msg_list();  // frees the messages still held
};

// Empties the list (freeing any messages it still held).
int queueMsgListInit(queue_msg_list* list);
// Appends / prepends a copy of the text (strlen + 1 bytes stored).
int insertQueMsgNodeToList(queue_msg_list* list, const char* data);
int insertQueMsgNodeToListHead(queue_msg_list* list, const char* data);
// Appends / prepends a copy of dlen bytes (dlen + 1 stored); dlen must be > 0.
int insertQueMsgLengToList(queue_msg_list* list, const char* data, int dlen);
int insertQueMsgLengToListHead(queue_msg_list* list, const char* data, int dlen);

// Removes the head (text get).
int getTheQueMsgInList(queue_msg_list* list, char* des, int deslen);
// Removes the head (block get); the whole message is removed even when cut.
int getTheQueMsgLengInList(queue_msg_list* list, char* des, int deslen);
// Removes the last message (text get).
int getTheQueMsgInListTail(queue_msg_list* list, char* des, int deslen);
// Copies message number `index` (0 = head) without removing it (block get).
int readTheQueMsgLengInList(queue_msg_list* list, char* des, int deslen, int index);
// Removes the first message whose text contains `filter` (text get); -1 when none.
int getMatchMsgInList(queue_msg_list* list, const char* filter, char* des, int deslen);
// Removes every message whose text contains `filter`, keeping the order of the
// rest; an empty list is success.
int deleteMatchMsgInList(queue_msg_list* list, const char* filter);
// Number of messages (-1 for a null list).
int getTheQueMsgNodeNumInList(queue_msg_list* list);
// Stored length of the head (0 when empty or null).
uint64_t getTheQueMsgNodeHeadDataLeng(queue_msg_list* list);
// Frees every message; the list stays usable.
int clearQueueMsgList(queue_msg_list* list);

// Owned-copy gets: the head / the first match, as the data without the extra
// zero byte. 0 or -1 (as the text gets).
int getTheQueMsgInListString(queue_msg_list* list, std::string* out);
int getMatchMsgInListString(queue_msg_list* list, const char* filter, std::string* out);
