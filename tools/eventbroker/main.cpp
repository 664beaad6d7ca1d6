// eventbroker: stands in for the board's event broker, a process of the board
// that this machine lacks. It listens on a Unix-domain stream socket and
// honours the requests the host sends:
//
//   {"type":"status","topicFilter":"scene/#","cmd":"sub"}      subscribe
//   {"type":0,"topic":"scene/create/scene","payload":{...},
//    "source":"host","cmd":"data","retain":false}            publish
//
// A subscription is answered {"r":0,"topicFilter":...}, or {"r":2} when the
// filter is refused (--refuse); each publication is delivered to every
// matching subscriber as {"topic","source","cmd","data":payload} and kept
// when retained (a later subscriber gets it at once). A filter ending in "#"
// matches every topic that begins with the text before it. Requests arrive
// without terminator and are framed by counting braces outside strings.
//
// usage: eventbroker [--socket PATH] [--refuse FILTER]... [--quiet]
// Default socket: $KIVO_BOARD_ROOT/data/hestora/select.sock. One line per
// request on standard output ("sub", "pub", "refused"), "listening PATH"
// once ready. SIGTERM or SIGINT ends it and removes the socket.
#include <cjson/cJSON.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

struct peer_t {
  int fd;
  std::string name;
  std::string in;
  std::vector<std::string> filters;
};

struct broker_t {
  std::vector<std::string> refused;
  std::map<std::string, std::string> retained;  // topic -> delivery text
  std::vector<peer_t> peers;
  bool quiet = false;
};

bool matches(const std::string& filter, const std::string& topic) {
  const size_t hash = filter.find('#');
  if (hash == std::string::npos) return filter == topic;
  return topic.compare(0, hash, filter, 0, hash) == 0;
}

std::string print(const cJSON* o) {
  char* t = cJSON_PrintUnformatted(o);
  std::string s = t ? t : "";
  cJSON_free(t);
  return s;
}

void send_text(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void on_subscribe(broker_t& b, peer_t& p, const cJSON* req) {
  const cJSON* f = cJSON_GetObjectItemCaseSensitive(req, "topicFilter");
  const std::string filter = cJSON_IsString(f) ? f->valuestring : "";
  bool refuse = filter.empty();
  for (const auto& r : b.refused) refuse = refuse || r == filter;
  if (refuse) {
    printf("refused %s from %s\n", filter.c_str(), p.name.c_str());
    send_text(p.fd, "{\"r\":2}");
    return;
  }
  p.filters.push_back(filter);
  printf("sub %s from %s\n", filter.c_str(), p.name.c_str());
  cJSON* ack = cJSON_CreateObject();
  cJSON_AddNumberToObject(ack, "r", 0);
  cJSON_AddStringToObject(ack, "topicFilter", filter.c_str());
  send_text(p.fd, print(ack));
  cJSON_Delete(ack);
  for (const auto& [topic, text] : b.retained)
    if (matches(filter, topic)) send_text(p.fd, text);
}

void on_publish(broker_t& b, peer_t& p, const cJSON* req) {
  const cJSON* topic = cJSON_GetObjectItemCaseSensitive(req, "topic");
  const cJSON* payload = cJSON_GetObjectItemCaseSensitive(req, "payload");
  if (!cJSON_IsString(topic) || !payload) {
    printf("bad publish from %s: %s\n", p.name.c_str(), print(req).c_str());
    return;
  }
  const cJSON* source = cJSON_GetObjectItemCaseSensitive(req, "source");
  const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(req, "cmd");
  cJSON* out = cJSON_CreateObject();
  cJSON_AddStringToObject(out, "topic", topic->valuestring);
  cJSON_AddStringToObject(out, "source", cJSON_IsString(source) ? source->valuestring : "");
  cJSON_AddStringToObject(out, "cmd", cJSON_IsString(cmd) ? cmd->valuestring : "data");
  cJSON_AddItemToObject(out, "data", cJSON_Duplicate(payload, 1));
  const std::string text = print(out);
  cJSON_Delete(out);
  printf("pub %s %s\n", topic->valuestring, print(payload).c_str());
  if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(req, "retain"))) b.retained[topic->valuestring] = text;
  for (auto& q : b.peers)
    for (const auto& f : q.filters)
      if (matches(f, topic->valuestring)) {
        send_text(q.fd, text);
        break;
      }
}

// Length of the JSON object at the start of `in` (which begins with '{'),
// counting braces outside strings; 0 while it is incomplete.
size_t object_length(const std::string& in) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return 0;
}

// Takes every complete request off the peer's input.
void take_requests(broker_t& b, peer_t& p) {
  for (;;) {
    const size_t start = p.in.find('{');
    if (start == std::string::npos) {
      p.in.clear();
      return;
    }
    p.in.erase(0, start);
    const size_t len = object_length(p.in);
    if (len == 0) return;  // the rest has not come yet
    cJSON* req = cJSON_ParseWithLength(p.in.c_str(), len);
    if (!req) {
      printf("garbage from %s dropped: %s\n", p.name.c_str(), p.in.substr(0, len).c_str());
    } else {
      const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(req, "cmd");
      if (cJSON_IsString(cmd) && strcmp(cmd->valuestring, "sub") == 0)
        on_subscribe(b, p, req);
      else
        on_publish(b, p, req);
      cJSON_Delete(req);
    }
    p.in.erase(0, len);
    fflush(stdout);
  }
}

int listen_on(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    fprintf(stderr, "eventbroker: socket path too long: %s\n", path.c_str());
    return -1;
  }
  memcpy(a.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    fprintf(stderr, "eventbroker: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

std::string peer_name(int fd) {
  sockaddr_un a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && len > sizeof(sa_family_t) && a.sun_path[0])
    return a.sun_path;
  return "fd" + std::to_string(fd);
}

}  // namespace

int main(int argc, char** argv) {
  broker_t b;
  const char* root = getenv("KIVO_BOARD_ROOT");
  std::string path = std::string(root ? root : "") + "/data/hestora/select.sock";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--refuse" && i + 1 < argc) {
      b.refused.push_back(argv[++i]);
    } else if (a == "--quiet") {
      b.quiet = true;
    } else {
      fprintf(stderr, "usage: eventbroker [--socket PATH] [--refuse FILTER]... [--quiet]\n");
      return 2;
    }
  }
  if (b.quiet && !freopen("/dev/null", "w", stdout)) return 1;
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  const int lfd = listen_on(path);
  if (lfd < 0) return 1;
  printf("listening %s\n", path.c_str());
  fflush(stdout);
  while (!g_stop) {
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    for (const auto& p : b.peers) fds.push_back({p.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 1000) < 0) continue;
    if (fds[0].revents & POLLIN) {
      const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) b.peers.push_back({c, peer_name(c), "", {}});
    }
    std::vector<int> gone;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      for (auto& p : b.peers) {
        if (p.fd != fds[i].fd) continue;
        if (n <= 0) {
          gone.push_back(p.fd);
        } else {
          p.in.append(buf, static_cast<size_t>(n));
          take_requests(b, p);
        }
      }
    }
    for (int fd : gone) {
      for (size_t i = 0; i < b.peers.size(); ++i)
        if (b.peers[i].fd == fd) {
          close(fd);
          b.peers.erase(b.peers.begin() + static_cast<long>(i));
          break;
        }
    }
  }
  for (auto& p : b.peers) close(p.fd);
  close(lfd);
  (void)unlink(path.c_str());
  return 0;
}
