// Per-model conversion library of the simulated fastcon devices: the light
// (model "70314"), built with FASTCON_MODEL_SWITCH the two-gang switch (model
// "70721"), with FASTCON_MODEL_PANEL the scene panel (model "70718"). The host
// loads "lib<mid>.so" to turn a cloud request into radio command bytes
// (json_to_hex) and a status frame into names and values (hex_to_json).
// Command bytes follow the simulator's devices: a light takes its brightness
// byte (0 off, 0x80 full), a switch a gang number and on/off; a panel takes
// no command (its key bindings pass through as they are) and reports no
// values.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kOut = 4096;

int write_out(cJSON* o, char* out) {
  char* text = cJSON_PrintUnformatted(o);
  cJSON_Delete(o);
  if (text == nullptr) return -1;
  const int n = snprintf(out, kOut, "%s", text);
  cJSON_free(text);
  return n < static_cast<int>(kOut) ? n : -1;
}

std::string hex(const std::vector<unsigned char>& b) {
  std::string s;
  char x[3];
  for (unsigned char c : b) {
    snprintf(x, sizeof x, "%02x", c);
    s += x;
  }
  return s;
}

// The command bytes for "opt"/"p", with the count byte first; empty when none.
std::vector<unsigned char> command(const cJSON* opt, const cJSON* p) {
  std::vector<unsigned char> cmd;
  for (int i = 0; i < cJSON_GetArraySize(opt); ++i) {
    const cJSON* n = cJSON_GetArrayItem(opt, i);
    const cJSON* v = cJSON_GetArrayItem(p, i);
    if (!cJSON_IsString(n) || !cJSON_IsNumber(v)) continue;
#if defined(FASTCON_MODEL_PANEL)
    (void)v;
#elif defined(FASTCON_MODEL_SWITCH)
    if (strncmp(n->valuestring, "Sw", 2) == 0 && n->valuestring[2] >= '1' && n->valuestring[2] <= '4')
      return {3, static_cast<unsigned char>(n->valuestring[2] - '0'), static_cast<unsigned char>(v->valueint ? 1 : 0)};
#else
    if (strcmp(n->valuestring, "Lum") == 0 && v->valueint > 0 && v->valueint <= 100)
      return {2, static_cast<unsigned char>(v->valueint * 127 / 100)};
    if (strcmp(n->valuestring, "Pow") == 0) cmd = {2, static_cast<unsigned char>(v->valueint ? 0x80 : 0x00)};
#endif
  }
  return cmd;
}

}  // namespace

extern "C" int json_to_hex(const char* input, unsigned char* output) {
  cJSON* in = cJSON_Parse(input);
  if (!cJSON_IsObject(in)) {
    cJSON_Delete(in);
    return -1;
  }
  cJSON* out = cJSON_CreateObject();
  for (const cJSON* it = in->child; it != nullptr; it = it->next) {
    static const char* const kDrop[] = {"t", "sub", "mac", "atcmd", "opt", "p", "cmd"};
    bool drop = false;
    for (const char* d : kDrop) drop = drop || strcmp(it->string, d) == 0;
    if (!drop) cJSON_AddItemToObject(out, it->string, cJSON_Duplicate(it, 1));
  }
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(in, "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(in, "p");
  if (cJSON_IsArray(opt) && cJSON_IsArray(p)) {
    const std::vector<unsigned char> cmd = command(opt, p);
    if (!cmd.empty()) {
      cJSON_AddStringToObject(out, "bin", hex(cmd).c_str());
      cJSON_AddStringToObject(out, "atcmd", cJSON_HasObjectItem(in, "fasceneid") ? "AT+SCENE" : "AT+CTRL");
    }
  }
  cJSON_Delete(in);
  return write_out(out, reinterpret_cast<char*>(output));
}

extern "C" int hex_to_json(const char* input, char* output) {
  cJSON* in = cJSON_Parse(input);
  const cJSON* bin = cJSON_GetObjectItemCaseSensitive(in, "bin");
  std::vector<unsigned char> b;
  for (size_t i = 0; cJSON_IsString(bin) && i + 1 < strlen(bin->valuestring); i += 2) {
    unsigned v = 0;
    if (sscanf(bin->valuestring + i, "%2x", &v) != 1) break;
    b.push_back(static_cast<unsigned char>(v));
  }
  cJSON_Delete(in);
  if (b.size() < 12) return -1;
  cJSON* out = cJSON_CreateObject();
  cJSON* opt = cJSON_AddArrayToObject(out, "opt");
  cJSON* p = cJSON_AddArrayToObject(out, "p");
#if defined(FASTCON_MODEL_PANEL)
  (void)opt;
  (void)p;
#elif defined(FASTCON_MODEL_SWITCH)
  for (int g = 0; g < 2; ++g) {
    char name[4] = {'S', 'w', static_cast<char>('1' + g), 0};
    cJSON_AddItemToArray(opt, cJSON_CreateString(name));
    cJSON_AddItemToArray(p, cJSON_CreateNumber((b[11] >> g) & 1));
  }
#else
  cJSON_AddItemToArray(opt, cJSON_CreateString("Pow"));
  cJSON_AddItemToArray(p, cJSON_CreateNumber(b[11] != 0 ? 1 : 0));
  cJSON_AddItemToArray(opt, cJSON_CreateString("Lum"));
  cJSON_AddItemToArray(p, cJSON_CreateNumber((b[11] & 0x7F) * 100 / 127 + (b[11] == 0x80 ? 100 : 0)));
#endif
  return write_out(out, output) > 0 ? 1 : -1;
}
