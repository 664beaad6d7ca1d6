// The cloud file service of backups: its addresses, its signed requests, the
// upload of a package and the download of one. See kivo_backup.h.
#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstring>
#include <vector>

#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "runtime/codec/kivo_aes.h"
#include "runtime/codec/kivo_md5.h"
#include "runtime/codec/kivo_random.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/transfer/kivo_download.h"
#include "runtime/transfer/kivo_http_post.h"
#include "update/kivo_backup.h"
#include "update/kivo_backup_internal.h"
#include "update/kivo_restore_record.h"

namespace {

// The file service's body key, signature key and caller id.
constexpr const char* kBodyKey = "Lcdgrbrmu2752ZUW";
// The signature key is never sent: sign_request puts it first in the text whose MD5 hex becomes
// the vc header.
constexpr const char* kSignKey = "HnVqTb";
// Sent as the thirdId header of every signed request.
constexpr const char* kThirdId = "613904";
// Both paths are appended to the base from kivo_file_service_base, which has its trailing slashes
// removed, so the result has exactly one slash at the join.
constexpr const char* kUploadPath = "/api/host/file/hostUpload";
constexpr const char* kDownloadPath = "/api/host/file/hostDownload";
// Each action is sent twice: as the action header and inside the signed text. A mismatch between
// the two changes vc.
constexpr const char* kUploadAction = "installMaintainHostFileUpload";
constexpr const char* kDownloadAction = "installMaintainHostFileDownload";
// An address file larger than this is refused before it is read.
constexpr size_t kMaxConfBytes = 4096;

// A request ready to send: the body goes out as is and the headers in the order sign_request
// builds them.
struct signed_request_t {
  std::string body;                  // the encrypted body
  std::vector<std::string> headers;  // content type, thirdId, action, t, r, vc
};

// Encrypts `json` with the body key and signs it for `action`. False on failure.
bool sign_request(const char* action, const cJSON* json, const char* content_type, signed_request_t* out) {
  // The printed JSON is owned by kivo_cjson_text. A null print, such as on allocation failure,
  // fails the signing before anything is written to `out`.
  kivo_cjson_text plain(cJSON_PrintUnformatted(json));
  if (!plain) return false;
  const size_t len = strlen(plain.get());
  // The buffer is sized by kivo_aes_encrypted_size so that kivo_aes_encrypt can write over the
  // plain text in place. The copy also takes the terminating NUL.
  std::string buf(kivo_aes_encrypted_size(len), '\0');
  memcpy(buf.data(), plain.get(), len + 1);
  size_t size = 0;
  // On success `size` holds the encrypted length, and the buffer is trimmed to it just below.
  if (kivo_aes_encrypt(kBodyKey, buf.data(), &size) != 0) return false;
  buf.resize(size);
  // Whole wall-clock seconds times 1000, so the last three digits are always zero. For example, a
  // clock of 12345 gives "12345000".
  const std::string t = std::to_string(static_cast<long long>(kivo_clock_wall()) * 1000LL);
  // Six random characters plus the terminator. A failure here fails the whole signing.
  char r[7] = {};
  if (random_key_create(r, 6) != 0) return false;
  // The signed text is the key, action, t, r and encrypted body in this order. Any change of order
  // or content gives a different vc.
  const std::string text = std::string(kSignKey) + action + t + r + buf;
  // 32 lower-case hex digits plus the NUL.
  char vc[33] = {};
  md5_to_hex_string_small(text.c_str(), vc);
  // `out` is only written once every step has succeeded.
  out->body = std::move(buf);
  out->headers = {std::string("Content-Type: ") + content_type, std::string("thirdId: ") + kThirdId,
                  std::string("action: ") + action, "t: " + t, std::string("r: ") + r, std::string("vc: ") + vc};
  return true;
}

// The upload answer: {"result": encrypted {"code":0}, "errorCode":0}.
bool upload_answer_ok(const std::string& answer) {
  // A parse failure gives a null root. cJSON's lookups return null on a null object, so the check
  // below catches bad JSON and missing fields alike.
  kivo_cjson_ptr root(cJSON_Parse(answer.c_str()));
  const cJSON* result = cJSON_GetObjectItemCaseSensitive(root.get(), "result");
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(root.get(), "errorCode");
  if (!cJSON_IsObject(root.get()) || !cJSON_IsNumber(code) || !cJSON_IsString(result)) {
    // Only the first 256 characters of the answer are logged.
    KIVO_LOGW("cjson parse error RI message is:%s\n\n", answer.substr(0, 256).c_str());
    return false;
  }
  // A non-zero errorCode is a refusal by the service. The encrypted result is not looked at.
  if (code->valuedouble != 0) {
    KIVO_LOGW("request of upload host data is failed\n");
    return false;
  }
  std::string plain = result->valuestring;
  // A result longer than 4096 characters is emptied, so the size check below rejects it instead of
  // decrypting it.
  if (plain.size() > 4096) plain.resize(0);
  size_t size = plain.size();
  // The NUL lies outside `size`, so the in-place decryption sees a terminated string without
  // counting the terminator.
  plain.push_back('\0');
  if (size == 0 || kivo_aes_decrypt(kBodyKey, plain.data(), &size) != 0) {
    KIVO_LOGW("request of upload host data is error\n");
    return false;
  }
  plain.resize(size);
  kivo_cjson_ptr inner(cJSON_Parse(plain.c_str()));
  const cJSON* c = cJSON_GetObjectItemCaseSensitive(inner.get(), "code");
  // The decrypted text must itself be a JSON object whose "code" is the number 0.
  if (!cJSON_IsObject(inner.get()) || !cJSON_IsNumber(c) || c->valuedouble != 0) {
    KIVO_LOGW("request of upload host data is error\n");
    return false;
  }
  return true;
}

}  // namespace

// Any env other than "dev" or "test" selects the "prod" entry. An empty string is returned when
// the file is missing, too large or unreadable, or when the entry is not an https address of at
// most 512 characters.
std::string kivo_file_service_base(const std::string& env) {
  const char* key = env == "dev" ? "dev" : env == "test" ? "test" : "prod";
  std::string text;
  const char* path = kivo_path(KIVO_PATH_FILE_SERVICE_CONF);
  struct stat st{};
  if (stat(path, &st) != 0 || st.st_size > static_cast<off_t>(kMaxConfBytes) ||
      kivo_file_read_string(path, &text) != 0) {
    KIVO_LOGW("file service addresses missing: %s\n", path);
    return {};
  }
  kivo_cjson_ptr root(cJSON_Parse(text.c_str()));
  const cJSON* url = cJSON_GetObjectItemCaseSensitive(root.get(), key);
  if (!cJSON_IsString(url) || strncmp(url->valuestring, "https://", 8) != 0 || strlen(url->valuestring) > 512) {
    KIVO_LOGW("file service address \"%s\" missing or not https in %s\n", key, path);
    return {};
  }
  // Trailing slashes are stripped so that the request paths can be appended directly. A value
  // ending in "//" loses both slashes.
  std::string base = url->valuestring;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// "kf" is checked first, so a distribution host containing both "kf" and "ts" counts as "dev".
std::string kivo_file_service_env_of_host() {
  const std::string dis = product_get_dis_host();
  if (dis.find("kf") != std::string::npos) return "dev";
  if (dis.find("ts") != std::string::npos) return "test";
  return "prod";
}

// Returns -2 for a null path, 0 when the service accepted the package, and -1 otherwise.
int https_upload_host_gzfile(const char* file_path) {
  if (!file_path) return -2;
  const std::string base = kivo_file_service_base(kivo_file_service_env_of_host());
  if (base.empty()) return -1;
  const std::string url = base + kUploadPath;
  KIVO_LOGI("host data upload url: %s\n", url.c_str());
  struct stat st{};
  // The package must exist and be a regular file. A directory at the path is refused.
  if (stat(file_path, &st) != 0 || !S_ISREG(st.st_mode)) {
    KIVO_LOGW("backup.tar.gz file does not exist\n");
    return -1;
  }
  const kivo_backup_settings_t set = kivo_backup_settings();
  // Each attempt builds and signs a new request, so t, r and vc are fresh every time. With
  // upload_attempts at 0 or less, no attempt is made and -1 is returned.
  for (int attempt = 1; attempt <= set.upload_attempts; ++attempt) {
    kivo_cjson_ptr body(cJSON_CreateObject());
    cJSON_AddStringToObject(body.get(), "mac", product_get_mac_str().c_str());
    signed_request_t req;
    if (!sign_request(kUploadAction, body.get(), "multipart/form-data", &req)) {
      KIVO_LOGW("cannot sign the upload request\n");
      return -1;
    }
    kivo_http_post_opts_t o;
    o.url = url;
    o.ca_file = set.ca_file;
    o.headers = req.headers;
    // The "data" part carries the encrypted body, and the "file" part names the package path as
    // its third field.
    o.parts = {{"data", req.body, ""}, {"file", "", file_path}};
    o.total_timeout_s = set.transfer_timeout_s;
    o.log_tag = "backup upload";
    kivo_http_post_result_t res;
    if (kivo_http_post(o, &res) != 0) {
      KIVO_LOGW("host data fail upload error at %d times\n", attempt);
      // The pause grows with each attempt, and none follows the last one. For example, 500 ms
      // gives pauses of 500 ms, then 1000 ms, and so on.
      if (attempt < set.upload_attempts) kivo_clock_sleep_ms(set.retry_pause_ms * attempt);
      continue;
    }
    // Only transport failures are retried. Any HTTP status other than 200 ends the upload at once.
    if (res.http_status != 200) {
      KIVO_LOGW("Failed to upload file. HTTP response code: %ld\n", res.http_status);
      return -1;
    }
    KIVO_LOGI("backup file upload API is successfully called.\n");
    // A 200 status still needs the encrypted inner code to be 0.
    if (!upload_answer_ok(res.answer)) return -1;
    KIVO_LOGI("backup file upload successfully\n");
    return 0;
  }
  return -1;
}

int http_post_download_restore_file() {
  const backup_restore_request_t req = backup_restore_request();
  // When the restore request has touch == 1, its own env and mac are used. Otherwise the host's
  // are used.
  const std::string env = req.touch == 1 ? req.env : kivo_file_service_env_of_host();
  const std::string base = kivo_file_service_base(env);
  if (base.empty()) return -1;
  const std::string url = base + kDownloadPath;
  KIVO_LOGI("host data download url: %s\n", url.c_str());
  const std::string name = backup_package_name();
  // No package name means there is no destination, so nothing is requested.
  if (name.empty()) return -1;
  const std::string dest = kivo_path_join(KIVO_PATH_RESTORE_DIR, "/" + name);
  kivo_cjson_ptr body(cJSON_CreateObject());
  cJSON_AddStringToObject(body.get(), "mac", req.touch == 1 ? req.mac.c_str() : product_get_mac_str().c_str());
  // The file id is sent as a JSON number.
  cJSON_AddNumberToObject(body.get(), "id", static_cast<double>(req.file_id));
  signed_request_t signed_req;
  if (!sign_request(kDownloadAction, body.get(), "text/plain", &signed_req)) {
    KIVO_LOGW("cannot sign the download request\n");
    return -1;
  }
  const kivo_backup_settings_t set = kivo_backup_settings();
  kivo_download_opts_t o;
  o.url = url;
  o.dest_path = dest;
  o.ca_file = set.ca_file;
  // The download is capped at the configured package size.
  o.max_bytes = set.max_package_bytes;
  o.total_timeout_s = set.transfer_timeout_s;
  o.post_body = signed_req.body;
  o.headers = signed_req.headers;
  o.log_tag = "restore download";
  kivo_download_result_t res;
  // A failed download removes whatever reached `dest`, so no partial package is left for the
  // restore.
  if (kivo_download(o, &res) != 0) {
    (void)unlink(dest.c_str());
    return -1;
  }
  KIVO_LOGI("backup file downloaded API is successfully called.\n");
  return 0;
}
