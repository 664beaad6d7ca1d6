// fastconsim: a stand-in for the fastcon radio module and the lights,
// switches and panels behind it, speaking the module's AT dialogue on the
// master side of a pseudo-terminal. The host opens the slave side as its
// serial port.
//
// The module answers the host's frames with the acknowledgements of the real
// module (ACKTYPE, ACKSET, ACKSTART, ACKSAVE, ACKSTOP, ACKCTRL, ACKMON, ACKBYP,
// ACKIHG), announces its MAC (RSPC), pairs waiting devices (PAIRSUCC), reports
// device status (MDATA) when asked or when a device changes, and reports panel
// keys (SCENE). Device commands are decoded from our payload library's
// encoding. For link tests it can merge replies into one write, split them
// over several writes, and inject garbage.
//
// Devices: lights (model "70314": power/brightness, RGB, warm, cold),
// switches (model "70721", two gangs; the radio commands reach up to four) and
// panels (model "70718": keys that run scenes, no state of their own).
//
// Every change a device takes (a control, a room control, a scene), every
// status it reports on a query and every pairing is noted as one line of the
// device log, "+MS KIND ADDR CAUSE: STATE" (MS: milliseconds since the module
// started), e.g. "+5120 light 5 control: bri=0x3f rgb=00,00,00 warm=00 cold=00"
// or "+7300 switch 6 scene 1312: Sw1=0 Sw2=1".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class fastconsim_t {
 public:
  struct device_t {
    uint16_t addr = 0;
    std::string mid;           // "70314" light, "70721" switch, "70718" panel
    std::string mac;           // 12 hex digits
    bool paired = false;       // joined the network (after a pairing save)
    uint8_t state[6] = {};     // light: bri(0 off, 0x80 full), r, g, b, warm, cold; switch: gang bits in [0]
    uint8_t room = 0;
    std::map<uint32_t, std::vector<uint8_t>> scenes;  // stored scene actions
    std::map<uint8_t, uint32_t> keys;                 // panel: key (from 0) -> bound scene
  };

  fastconsim_t();
  ~fastconsim_t();

  // Opens the pty. `link`: a symlink to the slave made at this path (its
  // directory is created). Returns the slave path or "" on failure.
  std::string open_pty(const std::string& link = "");
  // Starts / stops the thread serving the host.
  void start();
  void stop();

  // A device waiting to be paired: paired at the host's next pairing start.
  void add_pairable(const device_t& d);
  // A device already in the network.
  void add_device(const device_t& d);
  bool device(uint16_t addr, device_t* out) const;
  // Addresses of the paired devices that have a state to report (lights and
  // switches), in order.
  std::vector<uint16_t> reporters() const;

  // Frames sent by the host, in order (whole frames as cut by the module).
  std::vector<std::string> received() const;
  // The device log so far (see above), in order.
  std::vector<std::string> device_log() const;
  size_t received_count(const std::string& prefix) const;
  bool wait_received(const std::string& prefix, size_t count, int timeout_ms) const;

  // Writes raw bytes to the host (garbage, hand-made frames).
  void send_raw(const std::string& bytes);
  // A panel key report: "AT+SCENE", kind, then the 24-bit scene id; the
  // devices that stored the scene then take its action and report it.
  void send_scene(uint8_t kind, uint32_t scene_id);
  // A press of key `key` (counted from 0) of panel `addr`: the scene report of
  // the scene bound to that key (send_scene kind 2). False when the panel or
  // the binding is missing.
  bool press_key(uint16_t addr, uint8_t key);
  // A status report of `addr`.
  void send_status(uint16_t addr);
  // Reply shaping: 0 one write per frame, 1 merge the replies of one host
  // frame into one write, 2 split each reply over two writes.
  void set_shape(int shape) { shape_.store(shape); }
  // The module's MAC (12 hex digits) announced with AT+RSPC after AT+TYPE.
  void set_module_mac(const std::string& mac) { module_mac_ = mac; }
  // Drop every reply (a deaf module).
  void set_mute(bool mute) { mute_.store(mute); }
  // Devices take controls without reporting their new state: the host learns
  // it only from its status polling.
  void set_silent_control(bool silent) { silent_control_.store(silent); }

  const std::string& slave_path() const { return slave_; }
  // Frames written to the host so far (replies and reports, not raw bytes),
  // and host frames fully answered: a test waits until the host has read
  // every reply before it lets time run on.
  size_t frames_out() const { return frames_out_.load(); }
  size_t frames_handled() const { return frames_handled_.load(); }

 private:
  void serve() noexcept;
  void on_frame(const std::string& f, std::vector<std::string>* out);
  void on_ihg(const uint8_t* p, size_t n, std::vector<std::string>* out);
  void on_scene_op(const uint8_t* p, size_t n, std::vector<std::string>* out);
  std::string status_frame(const device_t& d) const;
  // Device changes and reports (caller holds lock_).
  void apply(device_t& d, const uint8_t* cmd, size_t n, const std::string& cause);
  void note(const device_t& d, const std::string& cause);
  void write_replies(const std::vector<std::string>& out);
  void write_all(const std::string& bytes);

  int master_ = -1;
  int slave_keep_ = -1;
  int stop_fd_ = -1;
  std::string slave_;
  std::string link_;
  std::string module_mac_ = "f0fa5c000001";
  std::thread thread_;
  std::atomic<int> shape_{0};
  std::atomic<bool> mute_{false};
  std::atomic<bool> silent_control_{false};
  std::atomic<size_t> frames_out_{0};
  std::atomic<size_t> frames_handled_{0};
  mutable std::mutex lock_;
  std::map<uint16_t, device_t> devices_;
  std::vector<device_t> pairable_;
  std::vector<std::string> received_;
  std::vector<std::string> device_log_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mutex write_lock_;
};
