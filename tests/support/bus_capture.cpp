// What the host queued for the local bus. See bus_capture.h.
#include "support/bus_capture.h"

#include <cjson/cJSON.h>

#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_raii.h"

std::vector<bus_publication_t> take_bus_publications() {
  std::vector<bus_publication_t> out;
  // Each queued message keeps the placeholder body unless its payload parses as an object with a
  // string "pack" and a numeric "i".
  for (const auto& m : local_mqtt_pub_take_all_for_test()) {
    bus_publication_t p{m.topic, m.retain, "<not an envelope>"};
    // On text that is not JSON the parse gives null, and the lookups on null find nothing, so the
    // placeholder stays.
    kivo_cjson_ptr env(cJSON_Parse(m.payload.c_str()));
    const cJSON* pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
    const cJSON* cid = cJSON_GetObjectItemCaseSensitive(env.get(), "cid");
    const cJSON* i = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
    if (cJSON_IsString(pack) && cJSON_IsNumber(i)) {
      std::string key;
      if (i->valueint == 1)
        key = "Wq5NdT%7k3Lz#vRj";
      else if (i->valueint == 0)
        key = cJSON_IsString(cid) && product_get_mac_str() == cid->valuestring ? product_get_home_key()
                                                                                 : product_get_random_key();
      // Any "i" other than 0 or 1 leaves the key empty, and the pack is taken as it is. A pack
      // that will not decrypt becomes "<sealed>".
      if (key.empty())
        p.body = pack->valuestring;
      else if (!kivo_mqtt_decrypt(key, pack->valuestring, &p.body))
        p.body = "<sealed>";
    }
    out.push_back(std::move(p));
  }
  return out;
}

int count_bus_publications(const std::vector<bus_publication_t>& pubs, const std::string& topic,
                           const std::string& needle) {
  int n = 0;
  // The needle is a plain substring, so a test can look for a fragment of the JSON body.
  for (const auto& p : pubs)
    if (p.topic == topic && p.body.find(needle) != std::string::npos) ++n;
  return n;
}
