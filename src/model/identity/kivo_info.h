// The product identity store: the host's identity, keys, server settings,
// home binding, activation and clock-calibration state (kivo_dev_info_t), the
// app-set backup and restart settings (app_ins_info_t) and the location and
// Wi-Fi settings of the home (kivo_host_settings_t).
//
// Thread safety. All three records sit in one module state behind one mutex;
// every accessor takes it for a short copy. String getters return a
// std::string copy (never a pointer into the record), so a reader never sees
// a value half replaced. Setters that persist a value hold a second lock that
// serialises them, so the parameter file ends with the value memory holds.
//
// Outside text. Setters refuse (return -1, change and save nothing) a text that
// does not fit its field with its terminator: keys and MACs above 16
// characters, the network key above 8, server hosts above the field. Shell
// commands never receive outside text: the broker password tool and
// timedatectl run argv-style with validated arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// ---- records ---------------------------------------------------------------

// The product's default key: the fixed 16-character AES key of the packet
// protocol, also the key of the local bus payloads.
inline constexpr char KIVO_DEFAULT_KEY[] = "Wq5NdT%7k3Lz#vRj";

typedef struct kivo_dev_info {
  char hid[40];
  char tcphost[32];
  char dathost[32];
  char dishost[33];
  char nluhost[33];
  char reportclientID[32];
  char host_mac_str[17];
  char home_mac_str[17];
  char ble_mac_str[17];
  char bssid_str[17];
  char systime[20];
  char default_key[17];
  char random_key[17];
  char home_key[17];
  char Gnetkey[9];
  char protocol_ver[16];
  char product_name[16];
  char LwIP_ip[16];
  char mid_str[8];
  char homeHostMid_str[16];
  char hidver[8];
  char version[8];
  uint8_t host_mac[6];
  uint32_t mid;
  uint32_t MidType;
  int32_t lock;
  int32_t homeId;
  uint16_t tcpport;
  uint16_t datport;
  uint16_t disport;
  uint16_t nluport;
  uint8_t server_state;
  uint8_t ReportFreq;
  uint8_t server_time_enable;
  uint8_t time_calibration;  // 0 not calibrated, 1 calibrating, 2 calibrated
  uint8_t fastconCnt;
  uint8_t is_matched;
  int32_t is_actived;
  uint8_t is_connected;
  int32_t is_activation;  // 0, 1 or 2
  int32_t nluinfo_flag;
  char mqttUser[20];
  char mqttPsw[33];
  char redisPsw[33];
  bool hostRestoreStatus;
} kivo_dev_info_t;

typedef struct app_ins_info {
  int32_t cloud_backup_sw = 0;
  int32_t restart_timer_sw = 0;
  char cloud_backup_time[128] = {};
  int32_t host_restart_interval = 90;
  int32_t restart_month = 1;
  int32_t restart_day = 1;
  int32_t restart_hour = 0;
  int32_t restart_minutes = 0;
  int32_t restore_download = 3;
} app_ins_info_t;

// The location and Wi-Fi settings of the home, persisted by this module. The
// registry's host record reads them through the accessors below.
typedef struct kivo_host_settings {
  char province[64];
  char city[64];
  char APIDomain[64];
  char lng[64];
  char lat[64];
  uint32_t GnetID;
  char orderID[64];
  char ssid[128];
  char wifiPsw[128];
} kivo_host_settings_t;

// ---- links to other services -------------------------------------------------

// Services of other modules that start-up and calibration call. Unset members
// log that the service is not available (reboot falls back to the "reboot"
// command). Installed once by the start-up code before product_set_info.
struct kivo_info_hooks_t {
  // Copies the network key into the registry's host record. 0 or -1.
  std::function<int(const char* gnetkey)> host_gnetkey_set;
  // Creates one linking list of the host record: which 0 = CAN, 1 = RS-485,
  // 2 = all lines; 0 or -1.
  std::function<int(int which, uint32_t capacity)> linking_list_create;
  // Reboots the board.
  std::function<void(const char* reason)> reboot;
  // Recomputes every user timer (after the first clock calibration).
  std::function<void()> timers_refresh_all;
};
void product_info_set_hooks(const kivo_info_hooks_t& hooks);

// ---- start-up ------------------------------------------------------------------

// Installs the built-in record and fills the rest: IP, MAC, keys, broker
// passwords, persisted settings. -2 on null; otherwise 0.
int product_set_info(const kivo_dev_info_t* info);
// Copies the whole record out. -2 on null, else 0.
int product_get_info(kivo_dev_info_t* out);
// Zeroes the three records and the calibration memory (factory tests, tests).
void product_info_reset();

// ---- read-only fields -------------------------------------------------------------

std::string product_get_hid();
std::string product_get_hidver();
std::string product_get_version();
std::string product_get_protocol_ver();
std::string product_get_default_key();
std::string product_get_product_name();
std::string product_get_homeHost_mid_str();
std::string product_get_reportclientID();
uint8_t product_get_ReportFreq();

// ---- servers ------------------------------------------------------------------------

std::string product_get_tcp_host();
uint16_t product_get_tcp_port();
int product_set_tcp_server_info(const char* host, uint16_t port);
std::string product_get_dat_host();
uint16_t product_get_dat_port();
int product_set_dat_server_info(const char* host, uint16_t port);
std::string product_get_dis_host();
uint16_t product_get_dis_port();
// Each of host and port is saved only when it differs (null host / port 0 skip it).
int product_set_dis_server_info(const char* host, uint16_t port);
std::string product_get_nlu_host();
uint16_t product_get_nlu_port();
int product_set_nlu_server_info(const char* host, uint16_t port);

// ---- model and state --------------------------------------------------------------------

uint32_t product_get_mid();
std::string product_get_mid_str();
// Also writes mid_str as lower-case hex; -1 when it would not fit.
int product_set_mid(uint32_t mid);
int product_set_mid_str(const char* text);
uint32_t product_get_MidType();
int product_set_MidType(uint32_t type);
// protocol_ver = lower-case hex of v.
int product_set_dev_protocol_ver(uint32_t v);
uint8_t product_get_server_state();
int product_set_server_state(uint8_t state);
uint8_t product_get_server_time_enable();
int product_set_server_time_enable(uint8_t enable);
uint8_t product_get_time_calibration();
int product_set_time_calibration(uint8_t state);
uint8_t product_get_fastconCnt();
int product_set_fastconCnt(uint8_t cnt);
uint8_t product_get_match_status();
int product_set_match_status(uint8_t state);
// Waits until the host is matched into a home (match status 1), at most `ms`
// of kivo_clock time. True when matched.
bool product_wait_matched(int64_t ms);
int32_t product_get_active_status();
int product_set_active_status(int32_t state);
uint8_t product_get_net_status();
int product_set_net_status(uint8_t state);
int32_t product_get_activation();
// flag outside 0..2: -1, nothing changed. persist != 0 saves even when unchanged.
int product_set_activation(int32_t flag, int persist);
int32_t product_get_homeId();
int product_set_homeId(int32_t id);
bool product_get_resotre_status();
int product_set_resotre_status(bool status);

// ---- keys and MACs -------------------------------------------------------------------

std::string product_get_Gnetkey();
int product_set_Gnetkey(const char* key);
std::string product_get_home_key();
int product_set_home_key(const char* key);
// MAC of the home host this host is bound under.
std::string product_get_mac_str();
int product_set_mac_str(const char* mac);
// The 16-character identity MAC (from the MAC file).
std::string product_get_host_mac_str();
// Copies the 6 Wi-Fi MAC bytes into `out`. -2 on null, else 0.
int product_get_host_mac(uint8_t* out);
// Reads the Wi-Fi MAC (retrying while the interface has none). 0 or -1.
int product_set_mac();
// Takes the identity MAC from the MAC file. 0, or -1 when its content is invalid.
int product_set_host_mac();
std::string product_get_bssid_str();
int product_set_bssid_str(const uint8_t* bssid);
std::string product_get_LwIP_ip();
int product_set_LwIP_ip(int isEth);
std::string product_get_random_key();
int product_set_random_key();
std::string product_get_mqttuser();
int product_set_mqttuser();
std::string product_get_mqttpsw();
int product_set_mqttpsw();
std::string product_get_redispsw();
int product_set_redispsw();
// Clears the random key, the broker user and both passwords and makes new ones.
int reset_host_randomkey_psw();
// Fills `buf` with `n` random characters of [0-9a-zA-Z] and a terminator
// (buf holds n + 1 bytes). -2 on bad arguments, else 0.
int generate_random_string(char* buf, int n);

// ---- time -------------------------------------------------------------------------------

// The current local time "YYYY-MM-DD hh:mm:ss" (also kept in `systime`).
std::string product_get_systime();
// Sets the system clock to `text` ("YYYY-MM-DD hh:mm:ss") plus `timezone`
// hours. Invalid text or timezone: -1, no command run. `text` is not written.
int product_set_systime(const char* text, int timezone);
// kind 0: manual, from `text`; kind 1: automatic (NTP). 0 or -1.
int product_systime_calibrate(int kind, const char* text);
int product_synctime_autoSync();

// ---- home settings (location, network, Wi-Fi) -----------------------------------------

std::string product_get_province();
int product_set_province(const char* v);
std::string product_get_city();
int product_set_city(const char* v);
std::string product_get_APIDomain();
int product_set_APIDomain(const char* v);
std::string product_get_lng();
int product_set_lng(const char* v);
std::string product_get_lat();
int product_set_lat(const char* v);
std::string product_get_orderID();
int product_set_orderID(const char* v);
std::string product_get_ssid();
int product_set_ssid(const char* v);
std::string product_get_wifiPsw();
int product_set_wifiPsw(const char* v);
uint32_t product_get_GnetID();
int product_set_GnetID(uint32_t id);
// Copies all home settings out. -2 on null, else 0.
int product_get_host_settings(kivo_host_settings_t* out);

// ---- app-set backup and restart ------------------------------------------------------------

int32_t product_get_cloud_backup_sw();
int product_set_cloud_backup_sw(int32_t sw);
int32_t product_get_restart_sw();
int product_set_restart_sw(int32_t sw);
int32_t product_get_restart_interval();
int product_set_restart_interval(int32_t interval);
std::string product_get_cloud_backup_time();
// Texts longer than 127 characters are refused (-1).
int product_set_cloud_backup_timer(const char* time_text);
int32_t product_get_restore_download();
int product_set_restore_download(int32_t state);
// key "month", "day", "hour" or "minutes". Null key: -1; another key: -1.
int product_get_restart_time_info(const char* key);
// Null key: -1; another key: logged, 0.
int product_set_restart_time(const char* key, int32_t value);

// Start-up check of the MAC file and the parameter file. Loops until the MAC
// file is valid (the fifth failure asks the board to reboot). Returns 0.
int kivo_flash_init();
// Checks the MAC file and creates it when missing or invalid. 0 or -1.
int kivo_mac_file_verify();
// True for a 16-character identity MAC: 12 lower-case hex digits followed by
// 4 decimal digits.
bool kivo_identity_mac_valid(const char* text);

// Factory wipe of the data files, then fresh keys and broker passwords.
// The MAC file survives. Returns 0.
int kivo_info_clear();
