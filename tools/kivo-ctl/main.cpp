// kivo-ctl: asks the running daemon for what it holds and drops.
//
//   kivo-ctl health [--pretty] [--socket PATH]
//   kivo-ctl commands | bus-topics | radio-topics
//
// `health` prints the daemon's health snapshot (one JSON object) read from
// its root-only socket (under the board root's run folder; KIVO_BOARD_ROOT
// roots it as it does the daemon's paths). The others print, as Markdown
// table rows, the host's own tables that integrators write against: the
// inbound commands with the keys each accepts, the local bus topics the host
// subscribes to and the radio service's. Exit 0, 1 when the daemon does not
// answer, 2 for a bad command line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bus/handlers/kivo_uds_handle.h"
#include "fastcon/fastcon_bus.h"
#include "platform/kivo_paths.h"
#include "protocol/handlers/kivo_handle_table.h"
#include "runtime/kivo_fd.h"

namespace {

int usage() {
  fputs("usage: kivo-ctl health [--pretty] [--socket PATH]\n"
        "       kivo-ctl commands | bus-topics | radio-topics\n"
        "  health        print the daemon's health snapshot (JSON)\n"
        "  --pretty      indent it\n"
        "  --socket      the daemon's health socket (default: the board's)\n"
        "  commands      the inbound commands (\"t\") and the keys each accepts\n"
        "  bus-topics    the local bus topics the host subscribes to, with their handlers\n"
        "  radio-topics  the radio service's bus topics\n",
        stderr);
  return 2;
}

const char* key_text(uint8_t key_type) {
  switch (key_type) {
    case 0: return "private key";
    case 1: return "private or default key";
    default: return "any, plain text too";
  }
}

int print_commands() {
  puts("| \"t\" | accepted keys (\"i\") |");
  puts("|---|---|");
  for (const request_handle_t* row = kivo_handles_built(); row->name; ++row)
    if (row->func) printf("| \"%s\" | %s (0..%d) |\n", row->name, key_text(row->key_type), row->key_type);
  return 0;
}

int print_bus_topics() {
  size_t count = 0;
  const event_handle_map_s* rows = event_handle_map_rows(&count);
  puts("| topic filter | handler |");
  puts("|---|---|");
  for (size_t i = 0; i < count; ++i) printf("| `%s` | %s |\n", rows[i].filter, rows[i].name);
  return 0;
}

int print_radio_topics() {
  puts("| topic filter |");
  puts("|---|");
  for (const char* topic : fastcon_sub_topics()) printf("| `%s` |\n", topic);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "commands") == 0) return print_commands();
  if (argc == 2 && strcmp(argv[1], "bus-topics") == 0) return print_bus_topics();
  if (argc == 2 && strcmp(argv[1], "radio-topics") == 0) return print_radio_topics();
  if (argc < 2 || strcmp(argv[1], "health") != 0) return usage();
  bool pretty = false;
  std::string path = kivo_path(KIVO_PATH_HEALTH_SOCK);
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--pretty") == 0) {
      pretty = true;
    } else if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      path = argv[++i];
    } else {
      return usage();
    }
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "kivo-ctl: socket path too long: %s\n", path.c_str());
    return 2;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  kivo_fd_t fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "kivo-ctl: the daemon does not answer on %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  timeval tv{5, 0};
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (8u << 20)) break;  // no snapshot is that large
  }
  cJSON* doc = cJSON_Parse(text.c_str());
  if (!cJSON_IsObject(doc)) {
    cJSON_Delete(doc);
    fprintf(stderr, "kivo-ctl: no snapshot from %s (%zu bytes)\n", path.c_str(), text.size());
    return 1;
  }
  char* out = pretty ? cJSON_Print(doc) : cJSON_PrintUnformatted(doc);
  cJSON_Delete(doc);
  if (!out) return 1;
  puts(out);
  cJSON_free(out);
  return 0;
}
