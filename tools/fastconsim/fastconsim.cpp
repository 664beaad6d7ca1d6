// The radio module simulator. See fastconsim.h.
#include "fastconsim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "fastcon/link/fastcon_frame.h"
#include "platform/dnableparser/dnableparser.h"

namespace {

// When key is longer than f, compare clamps to f's length and the result is unequal, so a short
// frame never matches.
bool starts(const std::string& f, const char* key) { return f.compare(0, strlen(key), key) == 0; }

// Reads n bytes as a big-endian number, for example {0x01, 0x02} with n 2 gives 258.
uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// A device's kind depends only on its mid text; every mid other than the switch and panel ones
// counts as a light.
bool is_switch(const fastconsim_t::device_t& d) { return d.mid == "70721"; }
bool is_panel(const fastconsim_t::device_t& d) { return d.mid == "70718"; }
bool is_light(const fastconsim_t::device_t& d) { return !is_switch(d) && !is_panel(d); }

const char* kind_of(const fastconsim_t::device_t& d) {
  return is_switch(d) ? "switch" : is_panel(d) ? "panel" : "light";
}

// The device's state as the device log shows it.
std::string state_text(const fastconsim_t::device_t& d) {
  char b[96];
  if (is_light(d)) {
    snprintf(b, sizeof b, "bri=0x%02x rgb=%02x,%02x,%02x warm=%02x cold=%02x", d.state[0], d.state[1], d.state[2],
             d.state[3], d.state[4], d.state[5]);
    return b;
  }
  if (is_panel(d)) {
    std::string s = d.keys.empty() ? "no keys bound" : "keys";
    for (const auto& [k, scene] : d.keys) s += " " + std::to_string(k) + "=" + std::to_string(scene);
    return s;
  }
  std::string s;
  // Four gangs are shown when bit 2 or 3 of state[0] is set, else two. Example: state[0] 0x05
  // gives "Sw1=1 Sw2=0 Sw3=1 Sw4=0"; 0x01 gives "Sw1=1 Sw2=0".
  const int gangs = (d.state[0] & 0x0C) != 0 ? 4 : 2;
  for (int g = 0; g < gangs; ++g) {
    snprintf(b, sizeof b, "%sSw%d=%d", g == 0 ? "" : " ", g + 1, (d.state[0] >> g) & 1);
    s += b;
  }
  return s;
}

}  // namespace

// Lights take the command bytes as their new state; switches a gang number
// (1-4) and on/off; panels nothing.
void fastconsim_t::apply(device_t& d, const uint8_t* cmd, size_t n, const std::string& cause) {
  // At most sizeof state bytes are copied, so a shorter command changes only the leading bytes; a
  // one-byte command changes only the first one.
  if (is_light(d)) {
    for (size_t i = 0; i < n && i < sizeof d.state; ++i) d.state[i] = cmd[i];
  } else if (is_switch(d) && n >= 2 && cmd[0] >= 1 && cmd[0] <= 4) {
    const uint8_t bit = static_cast<uint8_t>(1u << (cmd[0] - 1));
    d.state[0] = cmd[1] ? (d.state[0] | bit) : (d.state[0] & ~bit);
  }
  note(d, cause);
}

// Does not take lock_ itself; every shown caller already holds it, and taking it again would
// deadlock the non-recursive mutex. Lines read "+MS kind addr cause: state", with the time counted
// from started_.
void fastconsim_t::note(const device_t& d, const std::string& cause) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
  device_log_.push_back("+" + std::to_string(ms) + " " + kind_of(d) + " " + std::to_string(d.addr) + " " + cause +
                        ": " + state_text(d));
}

fastconsim_t::fastconsim_t() = default;

// The serving thread is stopped before the descriptors it polls are closed; the symlink made by
// open_pty is removed last.
fastconsim_t::~fastconsim_t() {
  stop();
  if (slave_keep_ >= 0) close(slave_keep_);
  if (master_ >= 0) close(master_);
  if (!link_.empty()) unlink(link_.c_str());
}

// Returns the slave's path, or "" when the pseudo-terminal or the symlink cannot be made.
std::string fastconsim_t::open_pty(const std::string& link) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return "";
  const char* name = ptsname(master_);
  if (name == nullptr) return "";
  slave_ = name;
  // Held open so that the master never sees a hang-up between host opens, and
  // put in raw mode so the line discipline changes no byte before the host
  // configures the port itself.
  slave_keep_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_keep_ >= 0) {
    termios t{};
    tcgetattr(slave_keep_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_keep_, TCSANOW, &t);
  }
  if (!link.empty()) {
    // The error_code form keeps a failure to create the directory from throwing; symlink then
    // fails and "" is returned.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(link).parent_path(), ec);
    // Any old link is removed first, since symlink fails when the path already exists.
    unlink(link.c_str());
    if (symlink(slave_.c_str(), link.c_str()) != 0) return "";
    link_ = link;
  }
  return slave_;
}

// Does nothing when already running or when open_pty has not succeeded, so open_pty must be called
// first.
void fastconsim_t::start() {
  if (thread_.joinable() || master_ < 0) return;
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread(&fastconsim_t::serve, this);
}

// The eventfd write wakes the poll in serve, which returns when the fd is readable. After the
// join, a second call returns at once because the thread is no longer joinable.
void fastconsim_t::stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  thread_.join();
  close(stop_fd_);
  stop_fd_ = -1;
}

// Queued devices are handed out one per AT+PAIRSTART, in the order they were added.
void fastconsim_t::add_pairable(const device_t& d) {
  std::lock_guard<std::mutex> g(lock_);
  pairable_.push_back(d);
}

// The device is stored already paired; a device at the same address is replaced.
void fastconsim_t::add_device(const device_t& d) {
  std::lock_guard<std::mutex> g(lock_);
  devices_[d.addr] = d;
  devices_[d.addr].paired = true;
}

// Copies the device under the lock; out may be null to test only whether the address exists.
bool fastconsim_t::device(uint16_t addr, device_t* out) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = devices_.find(addr);
  if (it == devices_.end()) return false;
  if (out != nullptr) *out = it->second;
  return true;
}

std::vector<uint16_t> fastconsim_t::reporters() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<uint16_t> out;
  for (const auto& [addr, d] : devices_)
    if (d.paired && !is_panel(d)) out.push_back(addr);
  return out;
}

std::vector<std::string> fastconsim_t::received() const {
  std::lock_guard<std::mutex> g(lock_);
  return received_;
}

std::vector<std::string> fastconsim_t::device_log() const {
  std::lock_guard<std::mutex> g(lock_);
  return device_log_;
}

// Counts frames starting with prefix; an empty prefix counts all of them.
size_t fastconsim_t::received_count(const std::string& prefix) const {
  std::lock_guard<std::mutex> g(lock_);
  size_t n = 0;
  for (const std::string& f : received_)
    if (f.compare(0, prefix.size(), prefix) == 0) ++n;
  return n;
}

// Polls every 5 ms. The final check after the deadline means a timeout of 0 still looks once.
bool fastconsim_t::wait_received(const std::string& prefix, size_t count, int timeout_ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (received_count(prefix) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return received_count(prefix) >= count;
}

// write_lock_ keeps frames written from the serving thread and from other callers such as
// send_status from interleaving. EAGAIN and EINTR are retried after 1 ms; any other error or a
// zero write drops the rest.
void fastconsim_t::write_all(const std::string& bytes) {
  std::lock_guard<std::mutex> g(write_lock_);
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + off, bytes.size() - off);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      return;
    }
    off += static_cast<size_t>(n);
  }
}

// Muted, nothing is written. Shape 1 writes all frames in one write; shape 2 splits each frame
// longer than 4 bytes into halves 2 ms apart, for example 10 bytes as 5 and 5. Other shapes write
// whole frames, and every shape except 1 pauses 40 ms after each frame.
void fastconsim_t::write_replies(const std::vector<std::string>& out) {
  if (mute_.load() || out.empty()) return;
  const int shape = shape_.load();
  if (shape == 1) {
    std::string all;
    for (const std::string& f : out) all += f;
    write_all(all);
    frames_out_ += out.size();
    return;
  }
  for (const std::string& f : out) {
    if (shape == 2 && f.size() > 4) {
      write_all(f.substr(0, f.size() / 2));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      write_all(f.substr(f.size() / 2));
    } else {
      write_all(f);
    }
    ++frames_out_;
    // A pause between frames, so the host reads them one by one.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

void fastconsim_t::send_raw(const std::string& bytes) { write_all(bytes); }

// The frame carries kind and the low three bytes of id, most significant first; id 0x012345 is
// sent as 01 23 45, and any higher byte is dropped.
void fastconsim_t::send_scene(uint8_t kind, uint32_t id) {
  std::string f = "AT+SCENE";
  f += static_cast<char>(kind);
  f += static_cast<char>((id >> 16) & 0xFF);
  f += static_cast<char>((id >> 8) & 0xFF);
  f += static_cast<char>(id & 0xFF);
  // The panel's key runs the scene over the radio: devices that stored it
  // take its action and report their new state.
  std::vector<std::string> out{f};
  {
    // The lock covers only the state changes. write_replies runs after it is released, so its 40
    // ms pauses do not block other callers.
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [a, d] : devices_) {
      auto s = d.scenes.find(id);
      if (s == d.scenes.end() || !d.paired) continue;
      apply(d, s->second.data(), s->second.size(), "scene " + std::to_string(id));
      out.push_back(status_frame(d));
    }
  }
  write_replies(out);
}

// Returns false unless addr is a panel with a scene bound to key. The scene is sent after the lock
// is released, because send_scene takes lock_ itself.
bool fastconsim_t::press_key(uint16_t addr, uint8_t key) {
  uint32_t scene = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = devices_.find(addr);
    if (it == devices_.end() || !is_panel(it->second)) return false;
    auto k = it->second.keys.find(key);
    if (k == it->second.keys.end()) return false;
    scene = k->second;
    note(it->second, "key " + std::to_string(key) + " pressed");
  }
  send_scene(2, scene);
  return true;
}

// Works on a copy taken through device(), so the write happens without lock_; an unknown address
// sends nothing.
void fastconsim_t::send_status(uint16_t addr) {
  device_t d;
  if (!device(addr, &d)) return;
  write_all(status_frame(d));
}

// Eight letters and seven zero bytes put byte 9 at a value set only for addresses above 255 and
// byte 13 at the address's low byte, so the high byte is not carried. After them, a light appends
// its six state bytes and other kinds append state[0] and a zero.
std::string fastconsim_t::status_frame(const device_t& d) const {
  std::string f = "AT+MDATA";
  f.append(7, '\0');
  f[9] = static_cast<char>(d.addr > 255 ? 0xC1 : 0x00);
  f[13] = static_cast<char>(d.addr & 0xFF);
  if (is_light(d)) {
    f += static_cast<char>(0x60);
    for (uint8_t b : d.state) f += static_cast<char>(b);
  } else {
    f += static_cast<char>(0x40);
    f += static_cast<char>(d.state[0]);
    f += '\0';
  }
  return f;
}

// p is the IHG payload with its opcode in p[0], and n its length. The lock is taken here for every
// opcode, including those passed to on_scene_op.
void fastconsim_t::on_ihg(const uint8_t* p, size_t n, std::vector<std::string>* out) {
  if (n < 2) return;
  const uint8_t op = p[0];
  std::lock_guard<std::mutex> g(lock_);
  auto report = [&](device_t& d) {
    if (d.paired && !is_panel(d)) out->push_back(status_frame(d));
  };
  switch (op) {
    case DNABLE_OP_DEVICE_CONTROL:
      // p[5] is the command length, and the whole command must be present from p[6]; for example
      // p[5] 3 needs n of at least 9. The target address is big-endian in p[2..3].
      if (n >= 6 && n >= 6u + p[5]) {
        auto it = devices_.find(static_cast<uint16_t>(be(p + 2, 2)));
        if (it != devices_.end()) {
          apply(it->second, p + 6, p[5], "control");
          // With silent_control_ set, the state still changes but no status frame is sent back.
          if (!silent_control_.load()) report(it->second);
        }
      }
      break;
    case DNABLE_OP_GROUP_CONTROL:
      // Room 0 in p[2] selects every light. Switches and panels are never changed by a room
      // command.
      if (n >= 6 && n >= 6u + p[5])
        for (auto& [a, d] : devices_)
          if ((p[2] == 0 || d.room == p[2]) && is_light(d)) {
            apply(d, p + 6, p[5], "room control");
            if (!silent_control_.load()) report(d);
          }
      break;
    case DNABLE_OP_MODIFY_ROOM:
      if (n >= 5) {
        auto it = devices_.find(static_cast<uint16_t>(be(p + 2, 2)));
        if (it != devices_.end()) it->second.room = p[4];
      }
      break;
    case DNABLE_OP_QUERY_STATUS:
      // p[3] counts addresses at p[4 + 2i], and the loop stops before a pair would run past n.
      // Example: n 8 and p[3] 3 read only two addresses, since the third would need byte 9.
      for (size_t i = 0; n >= 4 && i < p[3] && 4 + 2 * i + 1 < n; ++i) {
        auto it = devices_.find(static_cast<uint16_t>(be(p + 4 + 2 * i, 2)));
        if (it != devices_.end() && it->second.paired && !is_panel(it->second)) {
          note(it->second, "query");
          report(it->second);
        }
      }
      break;
    case DNABLE_OP_SCENE_BIND_DEVICE:
    case DNABLE_OP_SCENE_REMOVE_DEVICE:
    case DNABLE_OP_SCENE_BIND_PANEL:
    case DNABLE_OP_SCENE_BIND_SUPER_PANEL:
    case DNABLE_OP_SCENE_UNBIND_PANEL:
    case DNABLE_OP_SCENE_CONTROL:
      on_scene_op(p, n, out);
      break;
    default:
      break;
  }
}

// Scene payloads (caller holds lock_): stored, removed, bound to a panel key
// (each confirmed with a scene reply) or run.
void fastconsim_t::on_scene_op(const uint8_t* p, size_t n, std::vector<std::string>* out) {
  // Sends a scene reply only for a known, paired device; other addresses get nothing.
  auto confirm = [&](uint16_t addr) {
    auto it = devices_.find(addr);
    if (it == devices_.end() || !it->second.paired) return;
    std::string f = "AT+MDATA";
    f.append(7, '\0');
    f[13] = static_cast<char>(addr & 0xFF);
    f += static_cast<char>(0x02);
    f += '\0';
    out->push_back(f);
  };
  auto report = [&](device_t& d) {
    if (d.paired && !is_panel(d)) out->push_back(status_frame(d));
  };
  switch (p[0]) {
    case DNABLE_OP_SCENE_BIND_DEVICE:
      // Scene id in p[2..5], device in p[6..7], action length in p[9] and the action from p[10]. A
      // second store of the same scene replaces the action.
      if (n >= 10 && n >= 10u + p[9]) {
        const uint16_t a = static_cast<uint16_t>(be(p + 6, 2));
        auto it = devices_.find(a);
        if (it != devices_.end()) {
          it->second.scenes[be(p + 2, 4)] = std::vector<uint8_t>(p + 10, p + 10 + p[9]);
          note(it->second, "store scene " + std::to_string(be(p + 2, 4)));
        }
        confirm(a);
      }
      break;
    case DNABLE_OP_SCENE_REMOVE_DEVICE:
      // Device address 0 removes the scene from every device and sends no confirmation.
      if (n >= 9) {
        const uint16_t a = static_cast<uint16_t>(be(p + 6, 2));
        for (auto& [addr, d] : devices_)
          if (a == 0 || addr == a) d.scenes.erase(be(p + 2, 4));
        if (a != 0) confirm(a);
      }
      break;
    case DNABLE_OP_SCENE_BIND_PANEL:
    case DNABLE_OP_SCENE_BIND_SUPER_PANEL:
    case DNABLE_OP_SCENE_UNBIND_PANEL:
      // The key number is p[8]. A non-panel address changes nothing but is still confirmed when it
      // is paired.
      if (n >= 10) {
        const uint16_t a = static_cast<uint16_t>(be(p + 6, 2));
        auto it = devices_.find(a);
        if (it != devices_.end() && is_panel(it->second)) {
          device_t& d = it->second;
          const uint32_t scene = be(p + 2, 4);
          if (p[0] == DNABLE_OP_SCENE_UNBIND_PANEL) d.keys.erase(p[8]);
          else d.keys[p[8]] = scene;
          note(d, std::string(p[0] == DNABLE_OP_SCENE_UNBIND_PANEL ? "unbind" : "bind") + " key " +
                      std::to_string(p[8]) + " scene " + std::to_string(scene));
        }
        confirm(a);
      }
      break;
    case DNABLE_OP_SCENE_CONTROL:
      // Every device that stored the scene takes its action; report sends a status frame only for
      // paired non-panels.
      if (n >= 6) {
        const uint32_t scene = be(p + 2, 4);
        for (auto& [a, d] : devices_) {
          auto s = d.scenes.find(scene);
          if (s == d.scenes.end()) continue;
          apply(d, s->second.data(), s->second.size(), "scene " + std::to_string(scene));
          report(d);
        }
      }
      break;
    default:
      break;
  }
}

// Each frame is recorded before it is handled, so received() also lists frames that match no
// command. Replies are only collected in out; serve writes them.
void fastconsim_t::on_frame(const std::string& f, std::vector<std::string>* out) {
  {
    std::lock_guard<std::mutex> g(lock_);
    received_.push_back(f);
  }
  const auto* u = reinterpret_cast<const uint8_t*>(f.data());
  if (starts(f, "AT+TYPE")) {
    out->push_back("AT+ACKTYPE");
    std::string rspc = "AT+RSPC";
    rspc.append(3, '\0');
    // module_mac_ is read two hex digits at a time, up to six bytes; "a1b2c3d4e5f6" gives the
    // bytes a1 b2 c3 d4 e5 f6.
    for (size_t i = 0; i + 1 < module_mac_.size() && i < 12; i += 2)
      rspc += static_cast<char>(std::stoi(module_mac_.substr(i, 2), nullptr, 16));
    out->push_back(rspc);
  } else if (starts(f, "AT+SETINFO")) {
    out->push_back("AT+ACKSET");
  } else if (starts(f, "AT+PAIRSTART")) {
    // One queued device is taken per start and kept unpaired until AT+PAIRSAVE; AT+PAIRSUCC is
    // sent only when one was waiting.
    out->push_back("AT+ACKSTART");
    std::lock_guard<std::mutex> g(lock_);
    if (!pairable_.empty()) {
      device_t d = pairable_.front();
      pairable_.erase(pairable_.begin());
      d.paired = false;
      devices_[d.addr] = d;
      out->push_back("AT+PAIRSUCC");
    }
  } else if (starts(f, "AT+PAIRSAVE")) {
    std::lock_guard<std::mutex> g(lock_);
    // Every device becomes paired; only those not paired before are logged.
    for (auto& [a, d] : devices_) {
      if (!d.paired) note(d, "paired");
      d.paired = true;
    }
    out->push_back("AT+ACKSAVE");
  } else if (starts(f, "AT+PAIRSTOP")) {
    out->push_back("AT+ACKSTOP");
  } else if (starts(f, "AT+MONITOR")) {
    out->push_back("AT+ACKMON");
  } else if (starts(f, "AT+CTRL")) {
    out->push_back("AT+ACKCTRL");
  } else if (starts(f, "AT+BYPASS")) {
    out->push_back("AT+ACKBYP");
    // The payload starts after the nine letters of "AT+BYPASS" and needs at least 6 bytes. p[4] is
    // a base address and the bitmap from p[5] is read low bit first, with bit k selecting address
    // p[4] + k. Example: p[4] 16 and p[5] 0x05 query 16 and 18.
    if (f.size() >= 9 + 6) {
      const uint8_t* p = u + 9;
      const size_t n = f.size() - 9;
      std::lock_guard<std::mutex> g(lock_);
      for (size_t bit = 0; bit < (n - 5) * 8; ++bit) {
        if ((p[5 + bit / 8] & (1u << (bit % 8))) == 0) continue;
        auto it = devices_.find(static_cast<uint16_t>(p[4] + bit));
        if (it == devices_.end() || !it->second.paired || is_panel(it->second)) continue;
        note(it->second, "query");
        out->push_back(status_frame(it->second));
      }
    }
  } else if (starts(f, "AT+IHG")) {
    out->push_back("AT+ACKIHG");
    // u[6] is the payload length, with the payload from byte 7; a frame shorter than it declares
    // is acknowledged but not handled.
    if (f.size() >= 7 && f.size() >= 7u + u[6]) on_ihg(u + 7, u[6], out);
  }
}

// Runs on the thread made by start. While the splitter holds part of a frame, poll waits 20 ms and
// a silent timeout calls flush; otherwise it waits up to 1 s.
void fastconsim_t::serve() noexcept {
  std::vector<std::string> frames;
  fastcon_splitter_t splitter([&](const uint8_t* f, uint16_t n) {
    frames.emplace_back(reinterpret_cast<const char*>(f), n);
  });
  uint8_t buf[1024];
  for (;;) {
    pollfd p[2] = {{master_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int rc = poll(p, 2, splitter.pending() ? 20 : 1000);
    if (rc < 0 && errno != EINTR) return;
    // A readable stop eventfd ends the loop before any further frame is handled.
    if (p[1].revents != 0) return;
    if (rc == 0) {
      splitter.flush();
    } else if (p[0].revents & POLLIN) {
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n > 0) splitter.feed(buf, static_cast<size_t>(n));
    } else if (p[0].revents & (POLLHUP | POLLERR)) {
      // On a hang-up or error, a 50 ms sleep keeps the loop from spinning while the condition
      // lasts.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Frames are handled in arrival order, and each frame's replies are written before the next
    // frame is handled.
    for (const std::string& f : frames) {
      std::vector<std::string> out;
      on_frame(f, &out);
      write_replies(out);
      ++frames_handled_;
    }
    frames.clear();
  }
}
