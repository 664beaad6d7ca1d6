// Test tables, the capturing writer and the identity set-up of the pipeline
// tests.
#include <atomic>

#include "pipeline_fixture.h"

namespace {

// Guards both capture vectors; handlers and the writer may run on the pipeline thread while a test
// reads them, so every access to them takes this lock.
std::mutex g_lock;
std::vector<Written> g_written;
std::vector<Seen> g_seen;
// Length of the reply h_big builds; atomic because set_big_size and h_big may run on different
// threads.
std::atomic<size_t> g_big{0};

// Records one handler or builder call. A null device is recorded with MAC "<null>", an empty key
// and type -1, so a check on the key tells it apart from a real device record.
void note(const char* name, const kivo_subdev_list_t* dev, void* ctx) {
  std::lock_guard<std::mutex> g(g_lock);
  g_seen.push_back({name, dev ? dev->mac : "<null>", dev ? dev->key : "", dev ? dev->dev_type : -1, ctx});
}

// Copies the text with its terminator, so the response buffer needs size+1 bytes: a 10-character
// text with rsp_bufSize 10 grows the buffer first. rsp_size leaves the terminator out, and rsp_key
// records the key type the reply goes out with.
int answer(request_data_t* d, const std::string& text, aes_key_t key) {
  if (text.size() >= d->rsp_bufSize) (void)request_buffer_expand(d, text.size());
  memcpy(d->rsp_data, text.c_str(), text.size() + 1);
  d->rsp_size = text.size();
  d->rsp_key = key;
  return 0;
}

int h_status(cJSON*, request_data_t* d, kivo_subdev_list_t* dev) {
  note("status", dev, nullptr);
  // The reply carries the device MAC, so a capture shows which device was answered.
  return answer(d, std::string("{\"t\":\"statusRes\",\"mac\":\"") + dev->mac + "\"}", AES_KEY_TYPE_RANDOM);
}
int h_hb(cJSON*, request_data_t* d, kivo_subdev_list_t* dev) {
  note("hb", dev, nullptr);
  return answer(d, "{\"t\":\"hbRes\"}", AES_KEY_TYPE_DEFAULT);
}
int h_bind(cJSON*, request_data_t* d, kivo_subdev_list_t* dev) {
  note("bind", dev, nullptr);
  return answer(d, "{\"t\":\"bindRes\"}", AES_KEY_TYPE_NONE);
}
int h_connect(cJSON*, request_data_t* d, kivo_subdev_list_t* dev) {
  note("connect", dev, nullptr);
  return answer(d, "{\"t\":\"connectRes\"}", AES_KEY_TYPE_RANDOM);
}
int h_cmd(cJSON*, request_data_t* d, kivo_subdev_list_t* dev) {
  note("cmd", dev, nullptr);
  return answer(d, "{\"t\":\"cmdRes\"}", AES_KEY_TYPE_RANDOM);
}
int h_big(cJSON*, request_data_t* d, kivo_subdev_list_t* dev) {
  note("big", dev, nullptr);
  // A reply of g_big 'a' bytes, not JSON, for checks on replies larger than the response buffer.
  return answer(d, std::string(g_big.load(), 'a'), AES_KEY_TYPE_RANDOM);
}
// Leaves a reply in the buffer yet returns -1, so a test can see what the pipeline does with the
// reply of a failed handler.
int h_fail(cJSON*, request_data_t* d, kivo_subdev_list_t* dev) {
  note("fail", dev, nullptr);
  (void)answer(d, "{\"t\":\"failRes\"}", AES_KEY_TYPE_NONE);
  return -1;
}

// Builders record d->ctx, which handlers do not get; each records itself under the name of its
// table row.
int b_syncDone(request_data_t* d, kivo_subdev_list_t* dev) {
  note("syncDone", dev, d->ctx);
  return answer(d, "{\"t\":\"syncDone\"}", AES_KEY_TYPE_RANDOM);
}
int b_jsonStatus_mqtt(request_data_t* d, kivo_subdev_list_t* dev) {
  note("jsonStatus_mqtt", dev, d->ctx);
  return answer(d, "{\"t\":\"dat\"}", AES_KEY_TYPE_RANDOM);
}
int b_binCmd(request_data_t* d, kivo_subdev_list_t* dev) {
  note("binCmd", dev, d->ctx);
  return answer(d, "{\"t\":\"binCmd\"}", AES_KEY_TYPE_RANDOM);
}
int b_probe(request_data_t* d, kivo_subdev_list_t* dev) {
  note("probe", dev, d->ctx);
  return 0;  // no reply
}

}  // namespace

// Rows of name, key_type and handler; the null-name row ends the table, and every walk over it
// stops there.
const request_handle_t kTestHandles[] = {
    {"status", 0, h_status}, {"connect", 2, h_connect}, {"cmd", 2, h_cmd},   {"hb", 1, h_hb},
    {"bind", 2, h_bind},     {"big", 2, h_big},         {"fail", 2, h_fail}, {nullptr, 0, nullptr},
};

const request_send_handle_t kTestBuilders[] = {
    {"binCmd", b_binCmd}, {"jsonStatus_mqtt", b_jsonStatus_mqtt}, {"syncDone", b_syncDone},
    {"probe", b_probe},   {nullptr, nullptr},
};

// Takes the place of the socket writer: it keeps the bytes by length (NULs included), a copy of
// the socket record and the MAC, or "" when the MAC is null, and reports every write as done.
int capture_writer(char* data, size_t size, dev_socket_t* sock, char* mac) {
  std::lock_guard<std::mutex> g(g_lock);
  g_written.push_back({std::string(data, size), *sock, mac ? mac : ""});
  return 0;
}

// Returns a copy taken under the lock, so a caller can iterate over it while captures are still
// being added.
std::vector<Written> written() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_written;
}
std::vector<Seen> seen() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_seen;
}
// g_big is left as it is.
void clear_captures() {
  std::lock_guard<std::mutex> g(g_lock);
  g_written.clear();
  g_seen.clear();
}
void set_big_size(size_t n) { g_big.store(n); }

void pipeline_identity_setup() {
  test_home_identity_setup("192.168.1.5");
}

std::string encrypt(const std::string& key, const std::string& text) {
  // Sized by kivo_aes_encrypted_size with 16 spare bytes and zero-filled; size goes in as the text
  // length and comes back as the sealed length.
  std::vector<char> buf(kivo_aes_encrypted_size(text.size()) + 16, 0);
  memcpy(buf.data(), text.c_str(), text.size());
  size_t size = text.size();
  // A marker text instead of an error, so a comparison against it fails with something readable.
  if (kivo_aes_encrypt(key.c_str(), buf.data(), &size) != 0) return "<encrypt failed>";
  return std::string(buf.data(), size);
}

std::string decrypt(const std::string& key, const std::string& text) {
  // The terminator is added past the data, while size still passes only the text length.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  size_t size = text.size();
  if (kivo_aes_decrypt(key.c_str(), buf.data(), &size) != 0) return "<decrypt failed>";
  std::string out(buf.data(), size);
  // One trailing newline is dropped so results compare against plain JSON.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
