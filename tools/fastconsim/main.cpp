// fastconsim command line: a radio module with its devices on a pty.
//
//   fastconsim [--link PATH] [--mac HEX12] [--light ADDR] [--switch ADDR]
//              [--panel ADDR] [--pair-light ADDR] [--pair-switch ADDR]
//              [--shape merge|split] [--silent-control]
//              [--pair-lights ADDR:N] [--report SECONDS]
//
// --link makes PATH a symlink to the pty's slave (the host's serial device).
// --light/--switch/--panel add devices already in the network (a light, a
// two-gang switch, a scene panel); --pair-* add devices that join at the
// host's next pairing start; --pair-lights adds N lights at ADDR, ADDR+1, ...,
// one joining at each pairing start. With --report each paired light and
// switch reports its status once every SECONDS, the reports spread evenly
// over that time. With --silent-control devices report no state
// after a control, only when the host polls them. Commands are read from
// standard input, one a line:
//   scene KIND ID     a panel key report (ID decimal or 0x-hex)
//   key ADDR N        a press of key N (1 = the first) of panel ADDR: the
//                     report of the scene the host bound to that key
//   status ADDR       a status report of a device
//   garbage N         N bytes of noise
//   raw HEX           bytes given in hex
//   pair light|switch ADDR   a device waiting to be paired
//   quit
// Every frame the host sends is printed as "<- " and its bytes, every line of
// the device log (changes, query answers, pairings, key bindings; see
// fastconsim.h) as "== " and the line.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "fastconsim.h"

namespace {

fastconsim_t::device_t make(const std::string& kind, const std::string& addr) {
  fastconsim_t::device_t d;
  d.addr = static_cast<uint16_t>(std::stoul(addr, nullptr, 0));
  d.mid = kind == "switch" ? "70721" : kind == "panel" ? "70718" : "70314";
  char mac[13];
  snprintf(mac, sizeof mac, "f0fa5c%06x", static_cast<unsigned>(d.addr));
  d.mac = mac;
  return d;
}

std::string printable(const std::string& f) {
  std::string s;
  for (unsigned char c : f) {
    char b[5];
    if (c >= 0x20 && c < 0x7F) s += static_cast<char>(c);
    else {
      snprintf(b, sizeof b, "\\x%02x", c);
      s += b;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  fastconsim_t sim;
  std::string link;
  int report_s = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--silent-control") {
      sim.set_silent_control(true);
      continue;
    }
    const std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--link") link = v;
    else if (a == "--mac") sim.set_module_mac(v);
    else if (a == "--light") sim.add_device(make("light", v));
    else if (a == "--switch") sim.add_device(make("switch", v));
    else if (a == "--panel") sim.add_device(make("panel", v));
    else if (a == "--pair-light") sim.add_pairable(make("light", v));
    else if (a == "--pair-switch") sim.add_pairable(make("switch", v));
    else if (a == "--pair-lights") {
      // ADDR:N; radio addresses are one byte.
      const size_t colon = v.find(':');
      const unsigned long first = std::strtoul(v.c_str(), nullptr, 0);
      const unsigned long n = colon == std::string::npos ? 0 : std::strtoul(v.c_str() + colon + 1, nullptr, 10);
      if (first < 1 || n < 1 || first + n > 256) {
        std::cerr << "fastconsim: --pair-lights needs ADDR:N within the addresses 1 to 255\n";
        return 2;
      }
      for (unsigned long k = 0; k < n; ++k) sim.add_pairable(make("light", std::to_string(first + k)));
    } else if (a == "--report") {
      report_s = std::atoi(v.c_str());
      if (report_s < 1) {
        std::cerr << "fastconsim: --report needs a number of seconds\n";
        return 2;
      }
    } else if (a == "--shape") sim.set_shape(v == "merge" ? 1 : v == "split" ? 2 : 0);
    else {
      std::cerr << "fastconsim: unknown argument " << a << "\n";
      return 2;
    }
    ++i;
  }
  const std::string slave = sim.open_pty(link);
  if (slave.empty()) {
    std::cerr << "fastconsim: no pty\n";
    return 1;
  }
  std::cout << "fastconsim: module on " << slave << (link.empty() ? "" : " (" + link + ")") << std::endl;
  sim.start();
  std::thread printer([&] {
    size_t shown = 0, noted = 0;
    for (;;) {
      const auto got = sim.received();
      for (; shown < got.size(); ++shown) std::cout << "<- " << printable(got[shown]) << std::endl;
      const auto log = sim.device_log();
      for (; noted < log.size(); ++noted) std::cout << "== " << log[noted] << std::endl;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  printer.detach();
  // The status reports, spread over each round of `report_s` seconds (whatever
  // has paired by the round's start); stopped and joined before the module.
  std::mutex report_mu;
  std::condition_variable report_cv;
  bool report_stop = false;
  std::thread reporter;
  if (report_s > 0) {
    reporter = std::thread([&] {
      std::unique_lock<std::mutex> lock(report_mu);
      for (;;) {
        const std::vector<uint16_t> addrs = sim.reporters();
        const size_t n = std::max<size_t>(addrs.size(), 1);  // a round without devices waits too
        const auto step = std::chrono::milliseconds(report_s * 1000LL / static_cast<long long>(n));
        for (size_t k = 0; k < n; ++k) {
          if (report_cv.wait_for(lock, step, [&] { return report_stop; })) return;
          if (k < addrs.size()) sim.send_status(addrs[k]);
        }
      }
    });
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, x, y;
    in >> cmd >> x >> y;
    if (cmd == "quit") break;
    if (cmd == "scene") sim.send_scene(static_cast<uint8_t>(std::stoul(x, nullptr, 0)), std::stoul(y, nullptr, 0));
    else if (cmd == "status") sim.send_status(static_cast<uint16_t>(std::stoul(x, nullptr, 0)));
    else if (cmd == "key") {
      const unsigned long n = std::stoul(y, nullptr, 0);
      if (n < 1 || n > 256 || !sim.press_key(static_cast<uint16_t>(std::stoul(x, nullptr, 0)), static_cast<uint8_t>(n - 1)))
        std::cerr << "fastconsim: no scene bound to key " << y << " of panel " << x << "\n";
    } else if (cmd == "garbage") sim.send_raw(std::string(std::stoul(x), '\x5a'));
    else if (cmd == "pair") sim.add_pairable(make(x, y));
    else if (cmd == "raw") {
      std::string bytes;
      for (size_t i = 0; i + 1 < x.size(); i += 2) bytes += static_cast<char>(std::stoi(x.substr(i, 2), nullptr, 16));
      sim.send_raw(bytes);
    } else if (!cmd.empty()) {
      std::cerr << "fastconsim: unknown command " << cmd << "\n";
    }
  }
  // Without input (a background run) the module serves until it is killed.
  if (std::cin.eof()) for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  if (reporter.joinable()) {
    {
      std::lock_guard<std::mutex> g(report_mu);
      report_stop = true;
    }
    report_cv.notify_all();
    reporter.join();
  }
  sim.stop();
  return 0;
}
