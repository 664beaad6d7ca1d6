// Message lists: order of head/tail operations, bounded copies into the
// caller's buffer, matching, bad input and use from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/kivo_msglist.h"
#include "support/test_env.h"

namespace {

// Pops from the head through the string getter until it returns nonzero, which includes an empty
// list.
std::vector<std::string> drain(queue_msg_list* list) {
  std::vector<std::string> out;
  std::string s;
  while (getTheQueMsgInListString(list, &s) == 0) out.push_back(s);
  return out;
}

void fill(queue_msg_list* list, const std::vector<std::string>& items) {
  // An ASSERT in a void helper returns only from the helper; the calling test keeps running.
  for (const std::string& s : items) ASSERT_EQ(insertQueMsgNodeToList(list, s.c_str()), 0);
}

}  // namespace

TEST(MsgList, HeadAndTailOperationsKeepOrder) {
  queue_msg_list list;
  ASSERT_EQ(queueMsgListInit(&list), 0);
  fill(&list, {"a", "bb"});
  ASSERT_EQ(insertQueMsgNodeToListHead(&list, "zzz"), 0);
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 3);
  // A head insert puts "zzz" before "a" and "bb".
  EXPECT_EQ(getTheQueMsgNodeHeadDataLeng(&list), 4u);  // "zzz" and its zero

  char buf[16];
  ASSERT_EQ(getTheQueMsgInListTail(&list, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "bb");
  ASSERT_EQ(getTheQueMsgInList(&list, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "zzz");
  // Taking the tail of a one-message list empties it; appends work after.
  ASSERT_EQ(getTheQueMsgInListTail(&list, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "a");
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
  EXPECT_EQ(getTheQueMsgNodeHeadDataLeng(&list), 0u);
  fill(&list, {"x", "y"});
  // Only the given length is stored, so "w!" with length 1 becomes "w" at the head.
  ASSERT_EQ(insertQueMsgLengToListHead(&list, "w!", 1), 0);
  EXPECT_EQ(drain(&list), (std::vector<std::string>{"w", "x", "y"}));
}

TEST(MsgList, BlocksComeBackByteForByte) {
  // The payload points at the record itself; the list copies bytes, so the pointer value comes
  // back unchanged.
  struct Record {
    char topic[64];
    int qos;
    int retain;
    void* payload;
  } in{}, out{};
  strcpy(in.topic, "status/home/dev");
  in.qos = 1;
  in.retain = 0;
  in.payload = &in;
  // The list is used as constructed, with no queueMsgListInit call.
  queue_msg_list list;
  ASSERT_EQ(insertQueMsgLengToList(&list, reinterpret_cast<const char*>(&in), sizeof in), 0);
  // The stored length is the block size plus one.
  EXPECT_EQ(getTheQueMsgNodeHeadDataLeng(&list), sizeof in + 1);
  // Reading index 0 leaves the message in place; the get that follows removes it.
  ASSERT_EQ(readTheQueMsgLengInList(&list, reinterpret_cast<char*>(&out), sizeof out, 0), 0);
  EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
  memset(&out, 0, sizeof out);
  ASSERT_EQ(getTheQueMsgLengInList(&list, reinterpret_cast<char*>(&out), sizeof out), 0);
  EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
}

TEST(MsgList, CopiesNeverPassTheDestinationSize) {
  queue_msg_list list;
  // Block get: exactly deslen bytes, whole message removed.
  fill(&list, {"hello world"});
  char buf[8];
  memset(buf, '#', sizeof buf);
  // A block get of 5 copies exactly "hello" with no terminator and removes the whole 11-byte
  // message.
  ASSERT_EQ(getTheQueMsgLengInList(&list, buf, 5), 0);
  EXPECT_EQ(std::string(buf, 8), "hello###");
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);

  // Text gets: at most deslen - 1 characters and a zero.
  struct Case {
    const char* name;
    int (*get)(queue_msg_list*, char*, int);
  } text_gets[] = {
      {"head", getTheQueMsgInList},
      {"tail", getTheQueMsgInListTail},
      {"match", [](queue_msg_list* l, char* d, int n) { return getMatchMsgInList(l, "h", d, n); }},
  };
  for (const Case& c : text_gets) {
    SCOPED_TRACE(c.name);
    fill(&list, {"hello world"});
    memset(buf, '#', sizeof buf);
    ASSERT_EQ(c.get(&list, buf, 5), 0);
    // A text get of 5 copies "hell" and a zero, leaving the bytes after it untouched, and still
    // removes the whole message.
    EXPECT_EQ(std::string(buf, 8), std::string("hell\0###", 8));
    EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
    fill(&list, {"hi"});
    ASSERT_EQ(c.get(&list, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "hi");
  }

  // Read without removing: bounded the same way as the block get.
  fill(&list, {"abcdef", "second"});
  memset(buf, '#', sizeof buf);
  // Index 1 with 3 bytes copies "sec" with no terminator and removes nothing.
  ASSERT_EQ(readTheQueMsgLengInList(&list, buf, 3, 1), 0);
  EXPECT_EQ(std::string(buf, 4), "sec#");
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 2);
  // An index equal to the count is out of range, and so is -1.
  EXPECT_EQ(readTheQueMsgLengInList(&list, buf, sizeof buf, 2), -1);
  EXPECT_TRUE(test_log().contains("the index [2] is out of the range [2]!\n"));
  EXPECT_EQ(readTheQueMsgLengInList(&list, buf, sizeof buf, -1), -1);
}

TEST(MsgList, MatchingTakesTheFirstAndDeleteKeepsTheOrderOfTheRest) {
  queue_msg_list list;
  fill(&list, {"a1", "bx", "a2", "cx", "a3", "dx"});
  char buf[16];
  // Takes the first message in order in which the filter occurs: "bx", not "cx" or "dx".
  ASSERT_EQ(getMatchMsgInList(&list, "x", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "bx");
  EXPECT_EQ(getMatchMsgInList(&list, "nothing", buf, sizeof buf), -1);

  // Removes every remaining match, cx and the tail dx, leaving a1, a2 and a3.
  ASSERT_EQ(deleteMatchMsgInList(&list, "x"), 0);  // removes cx and the tail dx
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 3);
  fill(&list, {"a4"});  // the tail pointer followed the removal
  std::string got;
  ASSERT_EQ(getMatchMsgInListString(&list, "a2", &got), 0);
  EXPECT_EQ(got, "a2");
  EXPECT_EQ(drain(&list), (std::vector<std::string>{"a1", "a3", "a4"}));
  EXPECT_EQ(deleteMatchMsgInList(&list, "x"), 0);  // empty list: success
}

TEST(MsgList, BadInputIsRefusedWithItsMessage) {
  queue_msg_list list;
  char buf[8];
  struct Case {
    const char* message;
    int result;
  } cases[] = {
      {"list is NULL\n", insertQueMsgNodeToList(nullptr, "a")},
      {"list is NULL\n", getTheQueMsgNodeNumInList(nullptr)},
      {"data is NULL\n", insertQueMsgNodeToListHead(&list, nullptr)},
      {"list or data or dlen is NULL\n", insertQueMsgLengToList(&list, "abc", 0)},
      {"list or data or dlen is NULL\n", insertQueMsgLengToListHead(&list, nullptr, 3)},
      {"list is empty\n", getTheQueMsgInList(&list, buf, sizeof buf)},
      {"list is empty\n", getTheQueMsgLengInList(&list, buf, sizeof buf)},
      {"target buffer is error!\n", getTheQueMsgInList(&list, nullptr, 8)},
      {"target buffer is error!\n", getTheQueMsgLengInList(&list, buf, 0)},
      {"filter is NULL!\n", getMatchMsgInList(&list, nullptr, buf, sizeof buf)},
      {"filter is NULL!\n", deleteMatchMsgInList(&list, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.result, -1);
    EXPECT_TRUE(test_log().contains(std::string("]: ") + c.message));
  }
  // Rejected calls added nothing.
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
}

TEST(MsgList, ClearFreesEverythingAndTheListStaysUsable) {
  queue_msg_list list;
  fill(&list, {"one", "two", "three"});
  ASSERT_EQ(clearQueueMsgList(&list), 0);
  EXPECT_EQ(getTheQueMsgNodeNumInList(&list), 0);
  fill(&list, {"four"});
  EXPECT_EQ(drain(&list), (std::vector<std::string>{"four"}));
  // This message stays in the list and is freed when the list is destroyed.
  fill(&list, {"left for the destructor"});
}

TEST(MsgList, ProducersAndConsumersOnSeveralThreads) {
  queue_msg_list list;
  constexpr int kProducers = 4;
  constexpr int kEach = 500;
  std::atomic<int> taken{0};
  std::vector<std::vector<int>> order(kProducers);
  std::mutex order_lock;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; p++) {
    // Each producer appends 500 messages in order; every 50th step, i = 0, 50, ..., 450, also puts
    // "noise" at the head, 10 per producer.
    threads.emplace_back([p, &list] {
      for (int i = 0; i < kEach; i++) {
        std::string m = "p" + std::to_string(p) + "-" + std::to_string(i);
        EXPECT_EQ(insertQueMsgNodeToList(&list, m.c_str()), 0);
        if (i % 50 == 0) (void)insertQueMsgNodeToListHead(&list, "noise");
      }
    });
  }
  for (int c = 0; c < 2; c++) {
    threads.emplace_back([&] {
      char buf[32];
      // Runs until all 4 × 500 = 2000 numbered messages are taken; the other calls only add
      // concurrent traffic.
      while (taken.load() < kProducers * kEach) {
        (void)deleteMatchMsgInList(&list, "noise");
        (void)readTheQueMsgLengInList(&list, buf, sizeof buf, 0);
        (void)getTheQueMsgNodeHeadDataLeng(&list);
        // One consumer owns the head at a time so per-producer order is observable.
        std::lock_guard<std::mutex> g(order_lock);
        // continue ends this pass of the loop body, which also releases the lock.
        if (getTheQueMsgNodeNumInList(&list) == 0) continue;
        if (getTheQueMsgInList(&list, buf, sizeof buf) != 0) continue;
        int p = -1, i = -1;
        // "noise" does not parse, so it is taken without being counted.
        if (sscanf(buf, "p%d-%d", &p, &i) == 2) {
          order[p].push_back(i);
          taken++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int p = 0; p < kProducers; p++) {
    ASSERT_EQ(order[p].size(), static_cast<size_t>(kEach));
    // Appends from one thread arrive in order, so each producer's numbers come back as 0, 1, 2 and
    // so on.
    for (int i = 0; i < kEach; i++) ASSERT_EQ(order[p][i], i);
  }
}
