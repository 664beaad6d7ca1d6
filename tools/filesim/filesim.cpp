// The file service simulator. See filesim.h.
#include "filesim.h"
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "runtime/codec/kivo_aes.h"
#include "runtime/codec/kivo_md5.h"

namespace {

constexpr const char* kBodyKey = "Lcdgrbrmu2752ZUW";
constexpr const char* kSignKey = "HnVqTb";
constexpr const char* kThirdId = "613904";
constexpr const char* kUploadAction = "installMaintainHostFileUpload";
constexpr const char* kDownloadAction = "installMaintainHostFileDownload";
// A header that grows past this limit without its blank line ends the connection unanswered.
constexpr size_t kMaxHead = 64 * 1024;
// A Content-Length above this limit ends the connection unanswered.
constexpr size_t kMaxBody = 600u * 1024 * 1024;

// Header names are lowercased so that lookups ignore case.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces and tabs at both ends, plus a trailing CR.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

// Loops over partial sends and returns false once send fails or returns 0. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Statuses other than 200, 400 and 404 get the reason "Error". Connection: close matches handle
// serving one request per connection.
std::string response(int status, const std::string& body, const char* type = "application/json") {
  const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 404 ? "Not Found" : "Error";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The body key's cipher of a text, or of its Base64 form back.
std::string encrypt(const std::string& plain) {
  // The buffer, sized for the ciphertext, receives the text with its NUL and is encrypted in
  // place. It is then cut to the length n the call reports. A failed call yields an empty string.
  std::string buf(kivo_aes_encrypted_size(plain.size()), '\0');
  memcpy(buf.data(), plain.c_str(), plain.size() + 1);
  size_t n = 0;
  if (kivo_aes_encrypt(kBodyKey, buf.data(), &n) != 0) return {};
  buf.resize(n);
  return buf;
}
bool decrypt(const std::string& text, std::string* plain) {
  std::string buf = text;
  size_t n = buf.size();
  // The NUL lets the call treat the buffer as a C string; empty input is refused before the call.
  buf.push_back('\0');
  if (n == 0 || kivo_aes_decrypt(kBodyKey, buf.data(), &n) != 0) return false;
  buf.resize(n);
  *plain = buf;
  return true;
}

// The part named `name` of a multipart body.
bool form_part(const std::string& body, const std::string& boundary, const std::string& name, std::string* out) {
  // Each part starts after the CRLF of its delimiter line and ends before the CRLF that leads the
  // next delimiter.
  const std::string delim = "--" + boundary;
  size_t pos = body.find(delim);
  while (pos != std::string::npos) {
    const size_t head = pos + delim.size() + 2;
    const size_t head_end = body.find("\r\n\r\n", head);
    if (head_end == std::string::npos) return false;
    const size_t next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) return false;
    const std::string headers = body.substr(head, head_end - head);
    // The name is matched as a substring of the part's headers, so the first part containing
    // name="<name>" wins.
    if (headers.find("name=\"" + name + "\"") != std::string::npos) {
      *out = body.substr(head_end + 4, next - head_end - 4);
      return true;
    }
    // next + 2 lands on the next delimiter. The closing delimiter has no blank line after it, so
    // the search then returns false, meaning not found.
    pos = next + 2;
  }
  return false;
}

}  // namespace

// Both "" and "ok" give Mode::ok; an unknown name returns false and leaves *mode unchanged.
bool filesim_mode_of(const std::string& name, FileSim::Mode* mode) {
  static const struct {
    const char* name;
    FileSim::Mode mode;
  } kModes[] = {{"", FileSim::Mode::ok},           {"ok", FileSim::Mode::ok},
                {"500", FileSim::Mode::fail500},   {"errorcode", FileSim::Mode::error_code},
                {"truncate", FileSim::Mode::truncate}, {"badsum", FileSim::Mode::bad_checksum},
                {"hold", FileSim::Mode::hold}};
  for (const auto& m : kModes)
    if (name == m.name) {
      *mode = m.mode;
      return true;
    }
  return false;
}

FileSim::~FileSim() { stop(); }

bool FileSim::start(int port) {
  int bound = 0;
  listen_fd_ = loopback_listen(port, &bound);
  if (listen_fd_ < 0) return false;
  port_ = bound;
  thread_ = std::thread([this] { serve(); });
  return true;
}

// stopping_ is set under lock_ so a handler waiting on cv_ in hold mode cannot miss it. The notify
// wakes those handlers so serve can join them.
void FileSim::stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Calling stop a second time does nothing more: the thread is no longer joinable and the
  // descriptor is already -1.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void FileSim::set_mode(Mode m) {
  std::lock_guard<std::mutex> g(lock_);
  mode_ = m;
}

void FileSim::release() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Leaving hold means switching to ok, so holding again needs a new set_mode.
    mode_ = Mode::ok;
  }
  cv_.notify_all();
}

int64_t FileSim::put(const std::string& mac, const std::string& env, const std::string& bytes) {
  std::lock_guard<std::mutex> g(lock_);
  files_.push_back({next_id_, mac, env, bytes});
  // Ids start at 1000 and rise by one per stored file, for both put calls and uploads.
  return next_id_++;
}

std::vector<FileSim::Stored> FileSim::stored() const {
  std::lock_guard<std::mutex> g(lock_);
  // Returns a copy taken under the lock, so callers can iterate without holding it.
  return files_;
}

std::vector<FileSim::Seen> FileSim::seen() const {
  std::lock_guard<std::mutex> g(lock_);
  return seen_;
}

int FileSim::held() const {
  std::lock_guard<std::mutex> g(lock_);
  return held_;
}

void FileSim::serve() {
  std::vector<std::thread> workers;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (stopping_) break;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout bounds how long the loop takes to notice stopping_.
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each connection gets its own thread; all are kept and joined only when serve ends.
    workers.emplace_back([this, fd] {
      handle(fd);
      close(fd);
    });
  }
  for (std::thread& t : workers) t.join();
}

void FileSim::handle(int fd) {
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos;
  // Reads until the blank line ending the header; any bytes after it are the start of the body.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }
  const std::string head = data.substr(0, head_end);
  std::string body = data.substr(head_end + 4);
  const size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  // The method runs up to the first space and the path up to the last, so the protocol version is
  // dropped.
  const size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return;
  const std::string method = request_line.substr(0, sp1);
  const std::string path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::map<std::string, std::string> headers;
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    const size_t colon = line.find(':');
    // Names are trimmed and lowercased and values trimmed. A repeated header keeps its last value;
    // lines without a colon are skipped.
    if (colon != std::string::npos) headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    pos = e + 2;
  }
  size_t want = 0;
  // Without Content-Length, the body is taken as empty.
  if (headers.count("content-length")) want = std::strtoull(headers["content-length"].c_str(), nullptr, 10);
  if (want > kMaxBody) return;
  while (body.size() < want) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<size_t>(n));
  }
  // Bytes read past Content-Length are dropped.
  body.resize(want);
  bool truncate = false;
  const std::string out = answer(method, path, headers, body, &truncate);
  if (!truncate) {
    (void)send_all(fd, out.data(), out.size());
    return;
  }
  // The whole length announced, half the body sent, then the connection closed.
  const size_t body_at = out.find("\r\n\r\n") + 4;
  (void)send_all(fd, out.data(), body_at + (out.size() - body_at) / 2);
}

std::string FileSim::answer(const std::string& method, const std::string& path,
                            const std::map<std::string, std::string>& headers, const std::string& body, bool* truncate) {
  // A missing header reads as an empty string.
  auto header = [&](const char* name) {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  };
  // Control of the simulator itself.
  if (path == "/filesim/mode" && method == "POST") {
    Mode m;
    if (!filesim_mode_of(trim(body), &m)) return response(400, "{}");
    set_mode(m);
    return response(200, "{}");
  }
  if (path == "/filesim/release" && method == "POST") {
    release();
    return response(200, "{}");
  }
  // This path answers any method.
  if (path == "/filesim/list") {
    cJSON* list = cJSON_CreateArray();
    for (const Stored& s : stored()) {
      cJSON* o = cJSON_CreateObject();
      cJSON_AddNumberToObject(o, "id", static_cast<double>(s.id));
      cJSON_AddStringToObject(o, "mac", s.mac.c_str());
      cJSON_AddStringToObject(o, "env", s.env.c_str());
      cJSON_AddNumberToObject(o, "size", static_cast<double>(s.bytes.size()));
      cJSON_AddItemToArray(list, o);
    }
    char* text = cJSON_PrintUnformatted(list);
    std::string t = text ? text : "[]";
    cJSON_free(text);
    cJSON_Delete(list);
    return response(200, t);
  }
  // "/files/<env>/montaviApi/api/host/file/<op>"
  const std::string prefix = "/files/";
  const size_t env_end = path.find('/', prefix.size());
  // Other paths and non-POST requests get 404 and are not recorded in seen_.
  if (path.compare(0, prefix.size(), prefix) != 0 || env_end == std::string::npos || method != "POST")
    return response(404, "{}");
  const std::string env = path.substr(prefix.size(), env_end - prefix.size());
  const std::string op = path.substr(env_end);
  const bool upload = op == "/montaviApi/api/host/file/hostUpload";
  const bool download = op == "/montaviApi/api/host/file/hostDownload";
  if (!upload && !download) return response(404, "{}");
  const std::string action = header("action");
  int status = 200;
  // Records each answer to a file request, with its status, in seen_.
  auto note = [&](int st) {
    std::lock_guard<std::mutex> g(lock_);
    seen_.push_back({env, action, st});
  };
  {
    std::unique_lock<std::mutex> g(lock_);
    // A held request counts in held_ while it waits for a mode change or a stop. It then continues
    // under the new mode, so a switch to fail500 fails it.
    if (mode_ == Mode::hold) {
      ++held_;
      cv_.wait(g, [&] { return mode_ != Mode::hold || stopping_; });
      --held_;
    }
    if (mode_ == Mode::fail500) {
      g.unlock();
      note(500);
      return response(500, "{}");
    }
  }
  // The signed headers.
  std::string encrypted = body, file;
  if (upload) {
    const std::string type = header("content-type");
    const size_t b = type.find("boundary=");
    // An upload needs multipart/form-data with a boundary and both parts. The "data" part replaces
    // the body as the text that is signed and decrypted.
    if (type.compare(0, 19, "multipart/form-data") != 0 || b == std::string::npos ||
        !form_part(body, type.substr(b + 9), "data", &encrypted) || !form_part(body, type.substr(b + 9), "file", &file))
      status = 400;
  }
  const std::string t = header("t"), r = header("r");
  char vc[33] = {};
  // vc must equal the hex MD5 of kSignKey, action, t, r and encrypted, joined in that order.
  const std::string signed_text = std::string(kSignKey) + action + t + r + encrypted;
  md5_to_hex_string_small(signed_text.c_str(), vc);
  const bool r_ok = r.size() == 6 && std::all_of(r.begin(), r.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  // This check runs even after a 400 above, and a failure here overrides it with 403.
  if (header("thirdid") != kThirdId || action != (upload ? kUploadAction : kDownloadAction) || t.empty() ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) || !r_ok || header("vc") != vc)
    status = 403;
  std::string plain;
  cJSON* req = nullptr;
  // A failed decrypt or parse leaves req null. The lookups below then find neither key, so the
  // request ends as 400.
  if (status == 200 && decrypt(encrypted, &plain)) req = cJSON_Parse(plain.c_str());
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(req, "mac");
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(req, "id");
  if (status == 200 && (!cJSON_IsString(mac) || (download && !cJSON_IsNumber(id)))) status = 400;
  const std::string mac_text = cJSON_IsString(mac) ? mac->valuestring : "";
  // The id arrives as a JSON number and is truncated to an integer.
  const int64_t want_id = cJSON_IsNumber(id) ? static_cast<int64_t>(id->valuedouble) : -1;
  cJSON_Delete(req);
  if (status != 200) {
    note(status);
    return response(status, "{}");
  }
  Mode mode;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The mode is read again, since it may have changed while this request waited in hold.
    mode = mode_;
  }
  if (upload) {
    // In error_code mode an upload gets status 200 with errorCode 1 and nothing is stored;
    // downloads are unaffected.
    if (mode == Mode::error_code) {
      note(200);
      return response(200, "{\"result\":\"" + encrypt("{\"code\":1}") + "\",\"errorCode\":1}");
    }
    (void)put(mac_text, env, file);
    note(200);
    return response(200, "{\"result\":\"" + encrypt("{\"code\":0}") + "\",\"errorCode\":0}");
  }
  std::string bytes;
  bool found = false;
  // A package is served only to the mac that stored it. A wrong id or mac answers errorCode 1 with
  // status 200, not 404.
  for (const Stored& s : stored())
    if (s.id == want_id && s.mac == mac_text) {
      bytes = s.bytes;
      found = true;
    }
  if (!found) {
    note(200);
    return response(200, "{\"result\":\"\",\"errorCode\":1}");
  }
  // Example: a 4096-byte package has byte 2048 changed, and a 2049-byte one has byte 1024 changed.
  // Packages of 2048 bytes or fewer pass untouched.
  if (mode == Mode::bad_checksum && bytes.size() > 2048) bytes[1024 + (bytes.size() - 2048) / 2] ^= 0x5a;
  *truncate = mode == Mode::truncate;
  note(200);
  return response(200, bytes, "application/octet-stream");
}
