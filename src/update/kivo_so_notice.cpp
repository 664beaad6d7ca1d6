// Plug-in release notices. See kivo_so_notice.h.
#include "update/kivo_so_notice.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstring>

#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_str_tools.h"
#include "update/kivo_so_config.h"

namespace {

// Length limits of the notice's fields; a string over its limit is treated like a missing one, and
// kMd5Len is the hex length of an MD5 digest.
constexpr size_t kMaxCodeLen = 32;
constexpr size_t kMaxUrlLen = 1024;
constexpr size_t kMaxExtentionLen = 8192;
constexpr size_t kMd5Len = 32;

const char* string_member(const cJSON* obj, const char* key, size_t max_len) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
  if (!cJSON_IsString(item) || !item->valuestring || std::strlen(item->valuestring) > max_len) return nullptr;
  return item->valuestring;
}

// Lets "V1.2.3" in a list match an installed "1.2.3".
std::string without_v(const std::string& s) {
  return !s.empty() && (s[0] == 'V' || s[0] == 'v') ? s.substr(1) : s;
}

// Case-insensitive match for MAC lists, so "AA:BB" equals "aa:bb".
bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// 1 when `value` is in the list `key`, 0 when not or the list is absent, -1
// when the list has the wrong type.
int listed(const cJSON* lists, const char* key, const std::string& value, bool version) {
  // An absent list counts as no match; elements are checked only up to the first match, so a
  // non-string after it does not make -1.
  const cJSON* list = cJSON_GetObjectItemCaseSensitive(lists, key);
  if (!list) return 0;
  if (!cJSON_IsArray(list)) return -1;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, list) {
    if (!cJSON_IsString(e) || !e->valuestring) return -1;
    if (version ? without_v(e->valuestring) == without_v(value) : iequal(e->valuestring, value)) return 1;
  }
  return 0;
}

}  // namespace

bool so_mid_valid(const char* mid) {
  if (!mid) return false;
  // Reading at most one character past the limit is enough to tell an over-long id without
  // scanning the whole string.
  const size_t len = strnlen(mid, SO_MID_MAX_LEN + 1);
  if (len == 0 || len > SO_MID_MAX_LEN) return false;
  for (size_t i = 0; i < len; ++i)
    if (!std::isalnum(static_cast<unsigned char>(mid[i])) && mid[i] != '_') return false;
  return true;
}

int so_notice_parse(const std::string& text, so_notice_t* out) {
  kivo_cjson_ptr root(cJSON_ParseWithLength(text.data(), text.size()));
  if (!cJSON_IsObject(root.get())) {
    KIVO_LOGW("so info invalid!\n");
    return -1;
  }
  const cJSON* so = cJSON_GetObjectItemCaseSensitive(root.get(), "so");
  // Presence of mid, code and so is checked first with its own log; their types and lengths are
  // checked next.
  if (!cJSON_HasObjectItem(root.get(), "mid") || !cJSON_HasObjectItem(root.get(), "code") || !so) {
    KIVO_LOGW("key-value uncompelete!\n");
    return -1;
  }
  const char* mid = string_member(root.get(), "mid", SO_MID_MAX_LEN);
  const char* code = string_member(root.get(), "code", kMaxCodeLen);
  const char* url = cJSON_IsObject(so) ? string_member(so, "fileHttps", kMaxUrlLen) : nullptr;
  const char* version = cJSON_IsObject(so) ? string_member(so, "version", 32) : nullptr;
  const cJSON* ext = cJSON_IsObject(so) ? cJSON_GetObjectItemCaseSensitive(so, "extention") : nullptr;
  // The extension may be absent, null or a string of at most 8192 characters; any other type
  // rejects the notice.
  const bool ext_ok = !ext || cJSON_IsNull(ext) ||
                      (cJSON_IsString(ext) && ext->valuestring && std::strlen(ext->valuestring) <= kMaxExtentionLen);
  if (!mid || !code || !url || !version || !ext_ok) {
    KIVO_LOGW("so Items type illegal\n");
    return -1;
  }
  if (!so_mid_valid(mid)) {
    KIVO_LOGW("so notice model id illegal, dropped\n");
    return -1;
  }
  if (!so_version_valid(version)) {
    KIVO_LOGW("so notice version %s illegal, dropped\n", version);
    return -1;
  }
  if (std::strncmp(url, "https://", 8) != 0) {
    KIVO_LOGW("so notice url is not https, dropped: %s\n", url);
    return -1;
  }
  // The plain-http address is only logged, never stored in `out`.
  if (const char* http = cJSON_IsObject(so) ? string_member(so, "fileHttp", kMaxUrlLen) : nullptr)
    KIVO_LOGI("so fileHttp %s\n", http);
  // `out` is written only when every check passed, so a rejected notice leaves it unchanged.
  out->mid = mid;
  out->code = code;
  out->url = url;
  out->version = version;
  // A null or absent extension becomes empty text, which so_notice_decide treats as a normal
  // release.
  out->extention = cJSON_IsString(ext) ? ext->valuestring : "";
  return 0;
}

int so_url_md5(const std::string& url, std::string* md5) {
  // Only the text after "?m=" is recognised; an "&m=" later in the query is not found.
  const size_t at = url.find("?m=");
  if (at == std::string::npos) return -1;
  // The value runs to the next '&' or the end: "...?m=<32 hex>&t=1" yields the 32 characters,
  // lowercased below.
  const std::string value = url.substr(at + 3, url.find('&', at + 3) == std::string::npos ? std::string::npos
                                                                                         : url.find('&', at + 3) - at - 3);
  if (value.size() != kMd5Len) return -1;
  std::string lower;
  for (char c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return -1;
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  *md5 = lower;
  return 0;
}

bool so_extention_verify(const std::string& extention, const std::string& mac, const std::string& hidver) {
  kivo_cjson_ptr lists(cJSON_ParseWithLength(extention.data(), extention.size()));
  if (!cJSON_IsObject(lists.get())) return false;
  const char* unsupported_ver = cJSON_HasObjectItem(lists.get(), "unsupportVer") ? "unsupportVer" : "unsupportMac";
  const int mac_out = listed(lists.get(), "unsupportMac", mac, false);
  const int ver_out = listed(lists.get(), unsupported_ver, hidver, true);
  const int mac_in = listed(lists.get(), "supportMac", mac, false);
  const int ver_in = listed(lists.get(), "supportVer", hidver, true);
  // A malformed list fails the check; otherwise it passes only when nothing is excluded and the
  // MAC or the version is in a support list, so an extension with no support lists never passes.
  if (mac_out < 0 || ver_out < 0 || mac_in < 0 || ver_in < 0) return false;
  return mac_out == 0 && ver_out == 0 && (mac_in == 1 || ver_in == 1);
}

so_decision_t so_notice_decide(const so_notice_t& notice, long number, const std::string& mac,
                               const std::string& hidver) {
  so_decision_t d;
  char special[32] = "";
  // get_key writes nothing on failure, so `special` stays empty when the model has no specialVer.
  const bool has_special = get_soSpecialVer_by_mid(notice.mid.c_str(), special, sizeof special) == 0;
  char ver[32] = "";
  const bool has_ver = get_soVersion_by_mid(notice.mid.c_str(), ver, sizeof ver) == 0;
  // d.ver_now is "0.0" when the model has no installed version entry.
  d.ver_now = has_ver ? ver : "0.0";
  if (notice.extention.empty()) {
    // A model on a targeted release ignores normal releases while it has a specialVer.
    if (has_special) {
      KIVO_LOGI("this mid so config is special config,the input config is nornally ,ignore!\n");
      return d;
    }
    // A model with no recorded version always takes the release.
    if (!has_ver) {
      d.update = true;
      return d;
    }
    const int cmp = so_version_compare(ver, notice.version.c_str());
    if (cmp == -1) {
      KIVO_LOGI("so version have newly,update\n");
      d.update = true;
    } else if (cmp == -2) {
      // The notice's version was checked on parsing, so the installed one is
      // unreadable (such as the two-number "1.0" of entries made for
      // libraries found on disk): it counts as older, or the model could
      // never be updated again.
      KIVO_LOGW("version compare failed! ver1:%s ver2:%s\n", ver, notice.version.c_str());
      KIVO_LOGI("installed version of %s unreadable, update\n", notice.mid.c_str());
      d.update = true;
    }
    return d;
  }
  // Example: stored "12" and number 15 run the extension check; stored "15" or "20" changes
  // nothing.
  const std::string number_text = std::to_string(number);
  // An empty installed number counts as 0.
  const int cmp = compare_numeric_strings(special, number_text.c_str());
  if (cmp == 0) {
    KIVO_LOGI("config version is compare\n");
  } else if (cmp > 0) {
    KIVO_LOGI("config version keeping \n");
  } else if (so_extention_verify(notice.extention, mac, hidver)) {
    KIVO_LOGI("exten verify pass!\n");
    d.update = true;
    // special_new is set only on an update, carrying the release number as decimal text.
    d.special_new = number_text;
  } else {
    KIVO_LOGI("exten verify failed!\n");
  }
  return d;
}
