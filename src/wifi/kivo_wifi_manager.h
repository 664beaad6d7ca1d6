// The Wi-Fi manager: the host joins the Wi-Fi network the phone gave it by
// starting and stopping the system's WPA supplicant on wlan0 and driving it
// through the supplicant's command-line client, reading the client's text
// answers.
//
// Every command goes through the command runner with an argument vector and a
// short time-out: the SSID and the passphrase come from the phone and never
// reach a shell. The SSID is handed to the supplicant in hex form; the
// passphrase is checked (8-63 printable ASCII characters without '"', or 64
// hex digits) and passed as one argument.
//
// A connect remembers the network ids it added and removes them before adding
// new ones; a connect with the credentials already configured in the running
// supplicant only re-enables that network, so the once-a-second monitor does
// not interrupt an association in progress. The open profile (key management
// NONE) is added only for an empty passphrase.
//
// Callers: the provisioning handler (a join, run on the manager's own thread
// because starting the supplicant takes seconds), the network monitor (on,
// connect, state), the pairing key handler and the monitor (off), the
// connection confirmation (state). Operations are serialised by one lock of
// this module; the status word is atomic.
#pragma once

#include <functional>
#include <string>
#include <vector>

// What the manager last saw of the supplicant.
enum wifi_status_t : int {
  WIFI_DISABLE = 0,     // supplicant not running
  WIFI_IDLE = 1,        // running, not connecting
  WIFI_CONNECTTING = 2,
  WIFI_DISCONNET = 3,
  WIFI_RECONNET = 4,
  WIFI_SUCCESS = 5,
  WIFI_FAILED = 6,
};

wifi_status_t kivo_wifi_status_get();
void kivo_wifi_status_set(wifi_status_t status);

// Results of wifi_get_connection_state.
enum : int {
  WIFI_STATE_DISCONNECTED = 0,
  WIFI_STATE_CONNECTING = 1,
  WIFI_STATE_CONNECTED = 2,
  WIFI_STATE_UNKNOWN = 4,
};

// Runs "wpa_cli -i wlan0" followed by `args`, no shell. The answer goes to
// `out` when given. The client's exit status, -1 when it could not run.
int execute_wpa_cli_command(const std::vector<std::string>& args, std::string* out);

// 0 when a supplicant process runs ("pidof wpa_supplicant"), -1 otherwise.
int wifi_check();
// Starts the supplicant in the background when none runs, then waits 1 s of
// clock time. 0, or 1 when the start command failed.
int wifi_init();

// Starts the supplicant (again, when it vanished). 0, or -1 when a restart
// failed.
int kivo_wifi_on();
// Stops the supplicant. 0 when none runs afterwards, -1 otherwise.
int kivo_wifi_off();

// Configures and enables the network `ssid` (1-32 bytes) with `password`
// (empty: an open network). 0; -1 when the supplicant cannot be started or a
// command failed; -2 for credentials the supplicant cannot take.
int wifi_connect(const char* ssid, const char* password);

// Joins `ssid` with `password` on the manager's own thread ("wifi_join",
// started at the first join): the supplicant started when needed (kivo_wifi_on),
// the network configured (wifi_connect), then `then` runs on that thread.
// Returns at once: 0 when accepted, -2 for credentials wifi_connect refuses. A
// join asked while another runs replaces the one still waiting.
int kivo_wifi_join(const char* ssid, const char* password, std::function<void()> then);
// True while a join is waiting or running.
bool kivo_wifi_join_busy();

// Queries "status": WIFI_STATE_CONNECTED (status WIFI_SUCCESS),
// WIFI_STATE_DISCONNECTED (WIFI_DISCONNET), WIFI_STATE_CONNECTING
// (WIFI_CONNECTTING), or WIFI_STATE_UNKNOWN for any other state or an error
// (status unchanged).
int wifi_get_connection_state();

// One access point of a scan.
struct WifiNetworkInfo {
  char bssid[20];
  char ssid[33];
  int frequency;
  int signal_level;
  int flags;  // bit 0 WPA, bit 1 WPA2, bit 2 WEP
  bool is_current;
};
enum : int { WIFI_FLAG_WPA = 1, WIFI_FLAG_WPA2 = 2, WIFI_FLAG_WEP = 4 };

// Asks the supplicant for a new scan (its results come a few seconds later).
// 0 or -1.
int wifi_scan();
// The supplicant's latest scan results into `out` (replaced); `is_current`
// marks the access point the host is associated with. The number of entries,
// or -1 when the supplicant cannot be asked.
int wifi_scan_results(std::vector<WifiNetworkInfo>* out);

// Test support: status WIFI_DISABLE, no networks remembered.
void kivo_wifi_reset_for_test();
