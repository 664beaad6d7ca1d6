// Plug-in release notices: the decrypted notice text checked member by member
// (types, a three-number version, an https URL carrying the archive's MD5, a
// model id that can safely become a file name and a topic), the target lists
// of a targeted release, and the decision whether a notice is newer than what
// the version record holds. Pure functions of their inputs and the record; the
// receiver thread calls them.
#pragma once

#include <string>

struct so_notice_t {
  std::string mid;
  std::string code;
  std::string url;        // "so"."fileHttps"
  std::string version;    // "so"."version"
  std::string extention;  // "so"."extention": non-empty for a targeted release
};

// Longest model id accepted (the conversion calls accept the same).
inline constexpr size_t SO_MID_MAX_LEN = 15;

// True when `mid` is 1..15 letters, digits or "_".
bool so_mid_valid(const char* mid);

// Parses and checks a decrypted notice. 0, or -1 after one log line.
int so_notice_parse(const std::string& text, so_notice_t* out);

// The archive's MD5 carried by the URL after "?m=" (32 hex digits, ended by
// the URL's end or "&"), in lower case. 0 or -1.
int so_url_md5(const std::string& url, std::string* md5);

// The target lists of a targeted release (JSON text with "supportMac",
// "unsupportMac", "supportVer" and, when present, "unsupportVer"): true when
// neither the MAC nor the hardware version is unsupported and at least one
// of them is supported. Versions compare without a leading "V"/"v"; MACs
// without regard to case. Without "unsupportVer" the version is looked up in
// "unsupportMac", as senders that predate that list expect. A list that is
// present but not an array of strings fails the check.
bool so_extention_verify(const std::string& extention, const std::string& mac, const std::string& hidver);

// What to do with a checked notice for release number `number` of its model.
struct so_decision_t {
  bool update = false;
  std::string ver_now;      // the installed version ("0.0" when none)
  std::string special_new;  // release number to record (targeted releases)
};
so_decision_t so_notice_decide(const so_notice_t& notice, long number, const std::string& mac,
                               const std::string& hidver);
