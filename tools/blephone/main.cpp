// blephone: a phone provisioning the host over BLE, as the app does.
//
//   blephone [options] scan
//   blephone [options] provision --ssid SSID --psw PASS [--home-id N]
//            [--home-mac MAC --home-key KEY] [--host ADDR] [--chunk] [--linger MS]
//
// Options: --controller PATH (the central's controller: an emulator socket
// or a serial port; default /tmp/bt-server-le), --timeout MS (scan and each
// answer; default 15000), --mtu N (the MTU asked for; default 185),
// --test-mode (expect the test-mode name), --expect-mac MAC.
//
// Prints one line per step; exit status 0 when every step succeeded, 1 when
// one failed (the line "FAIL: ..." says which), 2 for a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "ble/ble_gatt_db.h"
#include "blephone_central.h"
#include "blephone_dialogue.h"
#include "runtime/kivo_log.h"

namespace {

// Prints the synopsis to standard error and returns 2, the usage-error exit status, which main
// returns as it is.
int usage() {
  std::fprintf(stderr,
               "usage: blephone [--controller PATH] [--timeout MS] [--mtu N] [--test-mode] [--expect-mac MAC]\n"
               "                scan | provision --ssid SSID --psw PASS [--home-id N] [--home-mac MAC --home-key KEY]\n"
               "                [--host ADDR] [--chunk] [--linger MS]\n");
  return 2;
}

// The FAIL line goes to standard output and is flushed at once so that it is the last line seen
// before main returns 1.
int fail(const std::string& why) {
  std::printf("FAIL: %s\n", why.c_str());
  std::fflush(stdout);
  return 1;
}

// Uses the steady clock, so the step and link timings are not disturbed if the wall clock is set
// while a run is in progress.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Maps each byte outside printable ASCII 0x20..0x7E to '.', so the bytes 41 00 42 print as "A.B".
std::string printable(const blephone_bytes_t& v) {
  std::string s;
  for (uint8_t b : v) s += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // Line-buffered so that each step line appears as soon as it is printed, even when standard
  // output is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  kivo_log_level_set(KIVO_LOG_WARN);  // the shared codecs' notes are the host's, not the phone's
  std::string controller = "/tmp/bt-server-le", expect_mac, cmd;
  int timeout = 15000, mtu_ask = 185, linger = 0;
  bool test_mode = false;
  blephone_provision_t opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the following argument by advancing i, and yields null when the option is the last
    // word, so a trailing "--ssid" falls through the chain to usage().
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--controller" && (v = next())) controller = v;
    else if (a == "--timeout" && (v = next())) timeout = std::atoi(v);
    else if (a == "--mtu" && (v = next())) mtu_ask = std::atoi(v);
    else if (a == "--test-mode") test_mode = true;
    else if (a == "--expect-mac" && (v = next())) expect_mac = v;
    else if (a == "--ssid" && (v = next())) opt.ssid = v;
    else if (a == "--psw" && (v = next())) opt.psw = v;
    else if (a == "--home-id" && (v = next())) opt.home_id = std::atoi(v);
    else if (a == "--home-mac" && (v = next())) opt.home_mac = v;
    else if (a == "--home-key" && (v = next())) opt.home_key = v;
    else if (a == "--host" && (v = next())) opt.host = v;
    else if (a == "--chunk") opt.always_chunk = true;
    else if (a == "--linger" && (v = next())) linger = std::atoi(v);
    else if ((a == "scan" || a == "provision") && cmd.empty()) cmd = a;
    else return usage();
  }
  // The MTU asked for must lie in 23..517. Provisioning needs an SSID, while the password may be
  // left empty.
  if (cmd.empty() || timeout <= 0 || mtu_ask < 23 || mtu_ask > 517) return usage();
  if (cmd == "provision" && opt.ssid.empty()) return usage();
  opt.timeout_ms = timeout;

  blephone_central_t c([](const std::string& line) { std::printf("central: %s\n", line.c_str()); });
  if (!c.open(controller)) return fail("controller " + controller + ": " + c.error());
  blephone_adv_t found;
  std::string mac, name, why;
  std::set<std::string> refused;
  // Scan filter: it ignores scan responses whose bytes from offset 2 (after the first AD
  // structure's length and type) do not begin with "KV-Mbridge_". It reports advertisers that fail
  // the check once per distinct reason, and with --expect-mac it passes over other MACs, naming
  // each MAC once.
  auto accept = [&](const blephone_adv_t& a) {
    if (a.scan_rsp.size() < 13 || std::memcmp(a.scan_rsp.data() + 2, "KV-Mbridge_", 11) != 0) return false;
    std::string m, n, w;
    if (!blephone_check_adv(a, test_mode, &m, &n, &w)) {
      if (refused.insert(w).second) std::printf("advertiser refused: %s\n", w.c_str());
      return false;
    }
    if (!expect_mac.empty() && m != expect_mac) {
      if (refused.insert(m).second) std::printf("advertiser with mac %s passed over\n", m.c_str());
      return false;
    }
    return true;
  };
  if (!c.scan(accept, timeout, &found)) return fail("scan: " + c.error());
  // The chosen advertisement is checked again here because the filter's mac and name were local to
  // the lambda.
  if (!blephone_check_adv(found, test_mode, &mac, &name, &why)) return fail(why);
  std::printf("advertising ok: name %s, mac %s\n", name.c_str(), mac.c_str());
  if (cmd == "scan") return 0;

  if (!c.connect(found)) return fail("connect: " + c.error());
  // Timing starts after the connection, so the scan time is left out of both the "link ready" and
  // "provisioned" figures.
  const int64_t t_conn = now_ms();
  std::printf("connected\n");
  uint16_t mtu = 0;
  if (!c.exchange_mtu(static_cast<uint16_t>(mtu_ask), &mtu)) return fail("MTU: " + c.error());
  std::printf("mtu %u\n", mtu);
  std::string report;
  if (!blephone_discover(&c, &report, &why)) return fail(why);
  std::printf("%sdiscovery ok\n", report.c_str());
  blephone_bytes_t hid, fd05;
  if (!c.read(BLE_HANDLE_FD06, &hid)) return fail("read FD06: " + c.error());
  if (!c.read(BLE_HANDLE_FD05, &fd05)) return fail("read FD05: " + c.error());
  std::printf("hid %s\nfd05 %zu bytes\n", printable(hid).c_str(), fd05.size());
  // Writing 0x0001 (little-endian) to FD04's client configuration descriptor turns on
  // notifications, the only path by which the host's answers arrive.
  if (!c.write(BLE_HANDLE_FD04_CCC, {0x01, 0x00})) return fail("enable notifications: " + c.error());
  std::printf("notifications on\n");
  std::printf("link ready in %lld ms (MTU, discovery, reads, subscription)\n",
              static_cast<long long>(now_ms() - t_conn));

  std::vector<blephone_step_t> steps;
  std::string key;
  auto other = [](const std::string& text) { std::printf("other: %s\n", text.c_str()); };
  // The steps are printed even when provisioning fails, so the exchanges that did happen still
  // show before the FAIL line.
  const bool ok = blephone_provision(&c, opt, &steps, &key, other, &why);
  for (const blephone_step_t& s : steps)
    std::printf("step %s: %lld ms, %d chunks out, %d chunks in: %s\n", s.name.c_str(), static_cast<long long>(s.ms),
                s.chunks_out, s.chunks_in, s.reply.c_str());
  if (!ok) return fail(why);
  std::printf("provisioned in %lld ms (connection to the bind answer)\n", static_cast<long long>(now_ms() - t_conn));
  // Texts the host sends later (the Wi-Fi confirmation).
  const int64_t end = now_ms() + linger;
  // Each wait is given only the time left until the linger deadline. The loop ends at the deadline
  // or at the first failed receive, such as a timeout.
  while (linger > 0 && now_ms() < end) {
    std::string text;
    int chunks = 0;
    if (!blephone_receive_text(&c, static_cast<int>(end - now_ms()), &text, &chunks)) break;
    std::printf("later: %s\n", text.c_str());
  }
  c.disconnect();
  return 0;
}
