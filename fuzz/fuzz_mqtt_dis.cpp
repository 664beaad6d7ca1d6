// Fuzz target: the dispatch server's answer ({"pack": text}, the text
// decrypted with the key and holding the broker and NLU settings), parsed
// into the broker record with every member type- and size-checked.
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/identity/kivo_info.h"
#include "fuzz_env.h"
#include "mqtt/kivo_mqtt_cloud.h"

namespace {
// The key of the seed answers (KIVO_DEFAULT_KEY, as in the tests).
constexpr const char* kKey = KIVO_DEFAULT_KEY;

template <size_t N>
void check_terminated(const char (&field)[N]) {
  if (strnlen(field, N) >= N) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  if (size > 1 << 14) return 0;
  std::string text = kivo_fuzz_text(data, size);
  MQTT_Info_t info{};
  std::string broker, nlu_host;
  int nlu_port = 0;
  if (kivo_mqtt_dis_parse(text.c_str(), kKey, &info, &broker, &nlu_host, &nlu_port) == 0) {
    check_terminated(info.host);
    check_terminated(info.port);
    check_terminated(info.username);
    check_terminated(info.password);
  }
  return 0;
}
