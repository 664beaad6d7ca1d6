// What the phone app does over the provisioning link: check the
// advertisement, discover the service, and run the provisioning dialogue
// (key exchange, network key and Wi-Fi credentials, home binding), with long
// texts written as "CP" chunks and the host's chunked replies joined.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blephone_central.h"

// The advertising data and scan response the host must send. On success
// `mac` gets the MAC of the manufacturer data (12 lower-case hex digits) and
// `name` the local name; otherwise `why` says what is wrong.
bool blephone_check_adv(const blephone_adv_t& a, bool test_mode, std::string* mac, std::string* name,
                        std::string* why);

// Discovers services, characteristics and descriptors and checks the
// documented handles of the provisioning service.
bool blephone_discover(blephone_central_t* c, std::string* report, std::string* why);

struct blephone_step_t {
  std::string name;     // "bind", "GnetDev", "homeBind"
  std::string reply;    // the inner JSON of the host's answer
  int chunks_out = 0;   // CP chunks written (0: one write)
  int chunks_in = 0;    // CP chunks of the answer (0: one notification)
  int64_t ms = 0;       // from the first write to the whole answer
};

struct blephone_provision_t {
  std::string ssid, psw, host = "192.0.2.2";
  uint32_t gnet_id = 4242;
  std::string gnet_key = "GnetKey1";
  int home_id = 42;
  std::string home_mac, home_key;  // empty: the host's first registration
  int timeout_ms = 15000;
  bool always_chunk = false;       // write every request as CP chunks
};

// Sends `text` on FD03 (as CP chunks when it does not fit one write, or
// always when asked) and waits for one whole text on FD04 (joined from CP
// chunks when it comes in pieces). Texts that are not the awaited answer
// (another "t") are handed to `other`.
bool blephone_send_text(blephone_central_t* c, const std::string& text, bool chunk, int* chunks_out);
bool blephone_receive_text(blephone_central_t* c, int timeout_ms, std::string* text, int* chunks_in);

// Runs the dialogue; `steps` gets each exchange, `random_key` the host's
// key. Texts that arrive besides the answers (for example the Wi-Fi
// confirmation) are passed to `other`.
bool blephone_provision(blephone_central_t* c, const blephone_provision_t& opt, std::vector<blephone_step_t>* steps,
                        std::string* random_key, const std::function<void(const std::string&)>& other,
                        std::string* why);
