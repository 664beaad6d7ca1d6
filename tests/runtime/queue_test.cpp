// In-process queues: identities by key, bounds, blocking and non-blocking
// receive, and the diagnostics of a failed receive with their rate limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_queue.h"
#include "support/recording_runner.h"
#include "support/test_env.h"

namespace {

// Each test starts with no queues and a wiped board root, and ends by resetting the queues again.
// Queue ids, key files, logs and recorded commands from one test therefore cannot reach the next.
class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo_queue_reset_all();
    wipe_board_root();
  }
  void TearDown() override { kivo_queue_reset_all(); }

  // Opens or creates the queue for the configured key path and the given project id. While that
  // queue exists, the same pair returns the same id.
  static int make(int proj) { return kivo_queue_create(kivo_path(KIVO_PATH_QUEUE_KEY), proj); }
};

// strncpy copies at most sizeof mtext - 1 bytes into a value-initialised message. The last byte
// stays zero, so the text is terminated even when a long string is cut.
msgbuf text_msg(const std::string& text, long type = 1) {
  msgbuf m{};
  m.mtype = type;
  strncpy(m.mtext, text.c_str(), sizeof m.mtext - 1);
  return m;
}

// Counts recorded commands that contain pattern as a plain substring. It shows how often a
// diagnostic command ran across several failures.
int count_matching(const std::string& pattern) {
  int n = 0;
  for (const std::string& c : test_runner().commands())
    if (c.find(pattern) != std::string::npos) n++;
  return n;
}

}  // namespace

TEST_F(Queue, KeyPathAndProjectIdIdentifyTheQueue) {
  const char* path = kivo_path(KIVO_PATH_QUEUE_KEY);
  int request = make(KIVO_QUEUE_REQUEST_PROJ_ID);
  ASSERT_GE(request, 0);
  // The first create finds no key file, logs that, and creates the file on disk.
  EXPECT_TRUE(test_log().contains("'" + std::string(path) + "' is not exist!\n"));
  EXPECT_TRUE(test_log().contains(std::string(path) + " queue is success! queue_id : " + std::to_string(request)));
  EXPECT_TRUE(file_exists(path));
  // The same key path and project id resolve to the existing queue rather than a new one.
  EXPECT_EQ(make(KIVO_QUEUE_REQUEST_PROJ_ID), request);
  int event = make(KIVO_QUEUE_EVENT_PROJ_ID);
  ASSERT_GE(event, 0);
  EXPECT_NE(event, request);

  // The two identities never share messages.
  msgbuf m = text_msg("for requests");
  // The length passed counts only mtext, not the mtype field.
  ASSERT_EQ(kivo_queue_send(request, &m, sizeof m.mtext, IPC_NOWAIT), 0);
  EXPECT_EQ(kivo_queue_count(request), 1);
  EXPECT_EQ(kivo_queue_count(event), 0);

  // Start-up removes the key path (without a shell).
  ASSERT_EQ(kivo_queue_init(), 0);
  // kivo_queue_init deleted the key file itself; the empty command list shows that no shell
  // command did it.
  EXPECT_FALSE(file_exists(path));
  EXPECT_TRUE(test_runner().commands().empty());
}

TEST_F(Queue, SendIsBoundedAt1280MessagesOf128Bytes) {
  // The limit is 1280 messages. The 1281st send with IPC_NOWAIT returns -1, logs a warning naming
  // the id, and leaves the count at 1280.
  int id = make(KIVO_QUEUE_REQUEST_PROJ_ID);
  for (int i = 0; i < 1280; i++) {
    msgbuf m = text_msg("m" + std::to_string(i));
    ASSERT_EQ(kivo_queue_send(id, &m, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT), 0) << i;
  }
  msgbuf extra = text_msg("overflow");
  EXPECT_EQ(kivo_queue_send(id, &extra, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT), -1);
  EXPECT_TRUE(test_log().contains("[W][kivo_queue_send]"));
  EXPECT_TRUE(test_log().contains("id " + std::to_string(id) +
                                  " queue send is fail! The possible cause is that the queue is full\n"));
  EXPECT_EQ(kivo_queue_count(id), 1280);

  // Oldest first; taking one makes room for one.
  msgbuf got{};
  // A type of 0 takes the oldest message. The return value is the full KIVO_QUEUE_MSG_SIZE, not
  // the length of the text. Freeing one slot lets exactly one more send through.
  ASSERT_EQ(kivo_queue_recv(id, &got, KIVO_QUEUE_MSG_SIZE, 0), static_cast<int>(KIVO_QUEUE_MSG_SIZE));
  EXPECT_STREQ(got.mtext, "m0");
  EXPECT_EQ(got.mtype, 1);
  EXPECT_EQ(kivo_queue_send(id, &extra, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT), 0);
  EXPECT_EQ(kivo_queue_send(id, &extra, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT), -1);
}

TEST_F(Queue, BlockingReceiveWaitsForTheNextMessage) {
  int id = make(KIVO_QUEUE_EVENT_PROJ_ID);
  // got is atomic because the receiver thread writes it while this thread polls it.
  std::atomic<bool> got{false};
  msgbuf out{};
  std::thread receiver([&] {
    if (kivo_queue_recv(id, &out, KIVO_QUEUE_MSG_SIZE, 0) == static_cast<int>(KIVO_QUEUE_MSG_SIZE)) got = true;
  });
  msgbuf m = text_msg("wake", 7);
  // The receive may start blocking before or after this send; either order must deliver "wake"
  // with type 7.
  ASSERT_EQ(kivo_queue_send(id, &m, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT), 0);
  ASSERT_TRUE(wait_until([&] { return got.load(); }));
  receiver.join();
  EXPECT_STREQ(out.mtext, "wake");
  EXPECT_EQ(out.mtype, 7);
}

TEST_F(Queue, NonBlockingReceiveOfAnEmptyQueueIsQuiet) {
  int id = make(KIVO_QUEUE_EVENT_PROJ_ID);
  msgbuf out{};
  errno = 0;
  // With IPC_NOWAIT, an empty queue gives -1 with errno ENOMSG. This is treated as normal: no
  // diagnostic commands run and no failure is logged.
  EXPECT_EQ(kivo_queue_recv(id, &out, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT), -1);
  EXPECT_EQ(errno, ENOMSG);
  EXPECT_TRUE(test_runner().commands().empty());
  EXPECT_FALSE(test_log().contains("queue recv is fail"));

  // A blocking receive on id -1 returns -1 and logs at info level that initialisation may not be
  // complete.
  EXPECT_EQ(kivo_queue_recv(-1, &out, KIVO_QUEUE_MSG_SIZE, 0), -1);
  EXPECT_TRUE(test_log().contains(
      "[I][kivo_queue_recv]"));
  EXPECT_TRUE(test_log().contains("kivo master control queue id is -1,maybe initialization is not complete\n"));
}

TEST_F(Queue, DeleteRemovesTheQueueOnce) {
  int id = make(KIVO_QUEUE_EVENT_PROJ_ID);
  EXPECT_EQ(kivo_queue_delete(id), 0);
  // A deleted id counts as -1, not 0, so a missing queue is told apart from an empty one.
  EXPECT_EQ(kivo_queue_count(id), -1);
  EXPECT_EQ(kivo_queue_delete(id), -1);
  EXPECT_TRUE(test_log().contains("if " + std::to_string(id) + " queue delete is fail!\n"));
  // The same key gives a new queue afterwards.
  int again = make(KIVO_QUEUE_EVENT_PROJ_ID);
  EXPECT_GE(again, 0);
  // The recreated queue gets a fresh id, so an id held from before the delete does not reach it.
  EXPECT_NE(again, id);
}

TEST_F(Queue, FailedReceiveRecordsDiagnosticsAtMostOnceAMinuteAndPauses) {
  // A fake clock drives both the 1 s pause after a failed blocking receive and the one-minute
  // limit, through kivo_clock_advance_ms.
  kivo_clock_use_fake(1741309502);
  const std::string root = test_board_root();
  std::filesystem::create_directories(kivo_path(KIVO_PATH_CONF_DIR));
  // 4242 was never created, so a receive on it fails with EINVAL (code 22), as the logs checked
  // below show.
  const int bad = 4242;

  // The thread holds done by reference, so each atomic must outlive its thread; both are joined
  // before the test ends.
  auto blocking_recv_in_thread = [&](std::atomic<bool>& done) {
    return std::thread([&done, bad] {
      msgbuf out{};
      (void)kivo_queue_recv(bad, &out, KIVO_QUEUE_MSG_SIZE, 0);
      done = true;
    });
  };

  std::atomic<bool> done1{false};
  std::thread t1 = blocking_recv_in_thread(done1);
  ASSERT_TRUE(wait_until([] { return test_log().contains("kivo_queue_recv failed,maybe the queue is error.\n"); }));
  // The receiver pauses 1 s of clock time before it may retry.
  EXPECT_FALSE(done1.load());
  kivo_clock_advance_ms(1000);
  ASSERT_TRUE(wait_until([&] { return done1.load(); }));
  t1.join();

  // Diagnostics are seven commands in a fixed order. First come a date and a top snapshot appended
  // to top.log, then a date and the queue listing appended to ipcs.log. Last come copies of this
  // process's /proc status, /proc/stat and /proc/meminfo into home under the board root.
  const std::string top = root + "/data/hestora/logs/top.log";
  const std::string ipcs = root + "/data/hestora/logs/ipcs.log";
  const std::string home = root + "/home/root";
  auto cmds = test_runner().commands();
  ASSERT_EQ(cmds.size(), 7u);
  EXPECT_EQ(cmds[0], "date >> " + top);
  EXPECT_EQ(cmds[1], "top -b -n 1 >> " + top);
  EXPECT_EQ(cmds[2], "date >> " + ipcs);
  EXPECT_EQ(cmds[3], "ipcs -q >> " + ipcs);
  EXPECT_EQ(cmds[4], "cp /proc/" + std::to_string(getpid()) + "/status " + home + "/pid_status");
  EXPECT_EQ(cmds[5], "cp /proc/stat  " + home + "/cpu_stat");
  EXPECT_EQ(cmds[6], "cp /proc/meminfo  " + home + "/mem_stat");
  EXPECT_TRUE(test_log().contains("id 4242 queue recv is fail!\n"));
  EXPECT_TRUE(test_log().contains("Error type: Invalid argument , code:22\n\n"));
  // The same error line is appended to error.log after a prefix ending in ']'.
  std::string error_log = read_file_text(root + "/data/hestora/data/error.log");
  EXPECT_NE(error_log.find("]Error type: Invalid argument , code:22\n"), std::string::npos) << error_log;

  // A second failure within the minute is logged but not recorded again.
  test_log().clear();
  // The log was cleared, so the wait below can only match the second failure's message.
  std::atomic<bool> done2{false};
  std::thread t2 = blocking_recv_in_thread(done2);
  ASSERT_TRUE(wait_until([] { return test_log().contains("maybe the queue is error"); }));
  // Ends the second receiver's 1 s pause; without this, the join would block.
  kivo_clock_advance_ms(1000);
  t2.join();
  EXPECT_TRUE(test_log().contains("id 4242 queue recv is fail!\n"));
  // Both counts stay at 1: a failure within the minute logs but does not rerun the commands.
  EXPECT_EQ(count_matching("top -b -n 1"), 1);
  EXPECT_EQ(count_matching("cp /proc/stat"), 1);

  // A minute later the same cause is recorded again.
  kivo_clock_advance_ms(60000);
  msgbuf out{};
  // Since the first record, 1000 + 1000 + 60000 = 62000 ms have passed, more than a minute, so the
  // diagnostics run again. IPC_NOWAIT returns at once, without the pause.
  EXPECT_EQ(kivo_queue_recv(bad, &out, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT), -1);  // non-blocking: no pause
  EXPECT_EQ(count_matching("top -b -n 1"), 2);
  EXPECT_EQ(count_matching("ipcs -q"), 2);
}

TEST_F(Queue, ReceiveIntoATooSmallBufferFailsAndKeepsTheMessage) {
  int id = make(KIVO_QUEUE_REQUEST_PROJ_ID);
  msgbuf m = text_msg("big");
  ASSERT_EQ(kivo_queue_send(id, &m, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT), 0);
  msgbuf out{};
  // 16 bytes cannot hold the message. The receive fails with E2BIG, and the message is not cut or
  // dropped; it stays queued for a full-size receive.
  EXPECT_EQ(kivo_queue_recv(id, &out, 16, IPC_NOWAIT), -1);
  EXPECT_EQ(errno, E2BIG);
  EXPECT_EQ(kivo_queue_count(id), 1);
  EXPECT_EQ(kivo_queue_recv(id, &out, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT), static_cast<int>(KIVO_QUEUE_MSG_SIZE));
  EXPECT_STREQ(out.mtext, "big");
}

namespace {

// Payloads of pointer-carrying messages, counted as the release frees them.
std::atomic<int> g_released{0};
// Release function for q. The first pointer-sized bytes of the text hold a heap pointer; memcpy
// reads them whatever their alignment, and the string is freed. The ASSERT only returns from this
// void function when it fails.
void release_payload(const char* text, size_t nbytes) {
  char* payload = nullptr;
  ASSERT_GE(nbytes, sizeof payload);
  memcpy(&payload, text, sizeof payload);
  free(payload);
  g_released++;
}

// Stores the pointer bits of a strdup copy in mtext. If the send fails, the queue never took the
// pointer, so it is freed here.
int send_payload(int q, const char* text) {
  msgbuf m{};
  m.mtype = 1;
  char* payload = strdup(text);
  memcpy(m.mtext, &payload, sizeof payload);
  if (kivo_queue_send(q, &m, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT) == 0) return 0;
  free(payload);
  return -1;
}

}  // namespace

// Messages still waiting when their queue is deleted or every queue is reset
// hand what they own to the queue's release function (the sanitizer builds
// report a leak otherwise); a received message is the receiver's alone.
TEST_F(Queue, DeletedOrResetQueueReleasesWhatItsMessagesOwn) {
  // Runs the same scenario twice, freeing leftovers once through kivo_queue_delete and once
  // through kivo_queue_reset_all. g_released is zeroed for each pass.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "delete");
    g_released = 0;
    int q = make(KIVO_QUEUE_REQUEST_PROJ_ID);
    ASSERT_GE(q, 0);
    // plain has no release function, so its leftover message must not reach release_payload.
    int plain = make(KIVO_QUEUE_EVENT_PROJ_ID);  // no release: messages are plain copies
    ASSERT_EQ(kivo_queue_set_release(q, release_payload), 0);
    for (const char* t : {"one", "two", "three"}) ASSERT_EQ(send_payload(q, t), 0);
    msgbuf text = text_msg("plain");
    ASSERT_EQ(kivo_queue_send(plain, &text, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT), 0);
    msgbuf got{};
    // Receiving "one" passes its pointer to the test, which frees it itself. Release is left with
    // only "two" and "three", hence 2.
    ASSERT_EQ(kivo_queue_recv(q, &got, KIVO_QUEUE_MSG_SIZE, IPC_NOWAIT), static_cast<int>(KIVO_QUEUE_MSG_SIZE));
    char* first = nullptr;
    memcpy(&first, got.mtext, sizeof first);
    EXPECT_STREQ(first, "one");
    free(first);
    if (reset) {
      kivo_queue_reset_all();
    } else {
      ASSERT_EQ(kivo_queue_delete(q), 0);
      ASSERT_EQ(kivo_queue_delete(plain), 0);
    }
    EXPECT_EQ(g_released.load(), 2);
    // After either path, q no longer exists.
    EXPECT_EQ(kivo_queue_count(q), -1);
  }
  // Setting a release function fails for an id with no queue.
  EXPECT_EQ(kivo_queue_set_release(12345, release_payload), -1);
}
