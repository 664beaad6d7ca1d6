// kivo-pack: the packet cipher and envelope on the command line, for people
// debugging the LAN protocol. It encrypts and decrypts wire texts with a
// 16-character key, opens a received envelope and seals an inner JSON packet
// into one, with the same codecs the daemon uses.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/codec/kivo_aes.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

// Printed alone for -h or --help, and after the message of every usage error.
constexpr char kUsage[] =
    "usage: kivo-pack encrypt KEY TEXT\n"
    "       kivo-pack decrypt KEY BASE64\n"
    "       kivo-pack open KEY ENVELOPE_JSON [--pretty]\n"
    "       kivo-pack seal KEY INNER_JSON [--cid X] [--tcid Y] [--i N]\n"
    "\n"
    "KEY is the 16-character key. TEXT, BASE64 and the JSON texts may be given\n"
    "as \"-\" to read them from standard input (one trailing line end dropped).\n"
    "  encrypt  prints the Base64 wire text of TEXT + \"\\n\" (AES-128-ECB, PKCS#7)\n"
    "  decrypt  prints the plain text (with the sender's trailing \"\\n\")\n"
    "  open     decrypts the \"pack\" of an envelope {\"t\":\"pack\",\"i\":0|1|2,...}\n"
    "           and prints the envelope with the inner JSON in place (\"i\" 2: not encrypted)\n"
    "  seal     prints {\"t\":\"pack\",\"i\":N,\"uid\":0,\"cid\":X,\"tcid\":Y,\"pack\":...};\n"
    "           N is 0 (private key, default), 1 (default key) or 2 (plain inner JSON)\n";

// Exit status 1 marks a failure on valid arguments; usage_error returns 2 for bad arguments, so
// scripts can tell the two apart.
int fail(const std::string& message) {
  std::cerr << "kivo-pack: " << message << "\n";
  return 1;
}

int usage_error(const std::string& message) {
  std::cerr << "kivo-pack: " << message << "\n" << kUsage;
  return 2;
}

// The argument, or standard input when it is "-". False when the text holds a
// zero byte (the codecs work on C strings).
bool input_text(const std::string& arg, std::string* out) {
  // A literal argument needs no zero-byte check, since argv strings end at their first zero byte.
  if (arg != "-") {
    *out = arg;
    return true;
  }
  // Reads standard input to its end, so a piped payload may span several lines.
  out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  // Drops one "\n" and then one "\r", so "abc\r\n" becomes "abc" while "abc\n\n" keeps one line
  // end as "abc\n".
  if (!out->empty() && out->back() == '\n') out->pop_back();
  if (!out->empty() && out->back() == '\r') out->pop_back();
  // A zero byte would silently cut the text at c_str() in the codecs, so it is refused here.
  return out->find('\0') == std::string::npos;
}

// Counts bytes, not characters: a key with multi-byte UTF-8 characters fails unless it is 16 bytes
// long.
bool key_ok(const std::string& key) { return key.size() == 16; }

// Encrypts `text` into its Base64 wire text. False on failure.
bool encrypt_text(const std::string& key, const std::string& text, std::string* wire) {
  // The codec works in place, so the buffer is sized for the ciphertext, zero-filled, and seeded
  // with the text plus its terminator.
  std::vector<char> buf(kivo_aes_encrypted_size(text.size()), '\0');
  std::memcpy(buf.data(), text.c_str(), text.size() + 1);
  size_t size = 0;
  // A nonzero status is failure; on success `size` holds the length of the wire text in the
  // buffer.
  if (kivo_aes_encrypt(key.c_str(), buf.data(), &size) != 0) return false;
  wire->assign(buf.data(), size);
  return true;
}

// Decrypts a Base64 wire text. False when it is not a valid ciphertext for the key.
bool decrypt_text(const std::string& key, const std::string& wire, std::string* text) {
  // Copied into a writable, zero-terminated buffer because decryption overwrites its input.
  std::vector<char> buf(wire.begin(), wire.end());
  buf.push_back('\0');
  size_t size = 0;
  if (kivo_aes_decrypt(key.c_str(), buf.data(), &size) != 0) return false;
  // Taking `size` bytes rather than reading up to a zero keeps any zero bytes inside the plain
  // text.
  text->assign(buf.data(), size);
  return true;
}

int cmd_encrypt(const std::string& key, const std::string& arg) {
  std::string text, wire;
  if (!input_text(arg, &text)) return fail("TEXT holds a zero byte");
  if (!encrypt_text(key, text, &wire)) return fail("encryption failed");
  std::cout << wire << "\n";
  return 0;
}

int cmd_decrypt(const std::string& key, const std::string& arg) {
  std::string wire, text;
  if (!input_text(arg, &wire)) return fail("BASE64 holds a zero byte");
  if (!decrypt_text(key, wire, &text))
    return fail("cannot decrypt: not Base64 of whole AES blocks, or the wrong key");
  // No line end is added; the plain text is printed exactly as decrypted.
  std::cout << text;
  return 0;
}

int cmd_open(const std::string& key, const std::string& arg, bool pretty) {
  std::string text;
  if (!input_text(arg, &text)) return fail("ENVELOPE_JSON holds a zero byte");
  kivo_cjson_ptr env(cJSON_Parse(text.c_str()));
  // cJSON_IsObject is false for a null pointer, so this also catches text that does not parse at
  // all.
  if (!cJSON_IsObject(env.get())) return fail("ENVELOPE_JSON is not a JSON object");
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(env.get(), "t");
  if (!cJSON_IsString(t) || std::strcmp(t->valuestring, "pack") != 0) return fail("envelope has no \"t\":\"pack\"");
  const cJSON* i = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
  // Comparing valuedouble with valueint rejects fractions such as 1.5, whose valueint would
  // truncate to the allowed 1.
  if (!cJSON_IsNumber(i) || (i->valueint != 0 && i->valueint != 1 && i->valueint != 2) ||
      i->valuedouble != i->valueint)
    return fail("envelope \"i\" must be the number 0, 1 or 2");
  const cJSON* pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
  if (!cJSON_IsString(pack)) return fail("envelope has no string \"pack\"");

  std::string inner = pack->valuestring;
  // With "i" 2 the "pack" string is used as the inner text directly; 0 and 1 are both decrypted
  // with the given KEY.
  if (i->valueint != 2 && !decrypt_text(key, pack->valuestring, &inner))
    return fail("cannot decrypt \"pack\": not Base64 of whole AES blocks, or the wrong key");
  cJSON* parsed = cJSON_Parse(inner.c_str());
  if (!parsed) {
    std::cerr << "kivo-pack: note: the inner packet is not JSON; shown as a string\n";
    parsed = cJSON_CreateString(inner.c_str());
  }
  // Ownership of `parsed` passes to the envelope here, and the old "pack" string is freed with it.
  cJSON_ReplaceItemInObjectCaseSensitive(env.get(), "pack", parsed);
  // The printed text is owned by `out`; a null result from cJSON's printer means allocation
  // failed.
  kivo_cjson_text out(pretty ? cJSON_Print(env.get()) : cJSON_PrintUnformatted(env.get()));
  if (!out) return fail("out of memory");
  std::cout << out.get() << "\n";
  return 0;
}

// Defaults seal with empty "cid" and "tcid" strings and "i" 0.
struct seal_opts {
  std::string cid, tcid;
  int i = 0;
};

int cmd_seal(const std::string& key, const std::string& arg, const seal_opts& o) {
  std::string inner, wire;
  if (!input_text(arg, &inner)) return fail("INNER_JSON holds a zero byte");
  // Parsed only to check the syntax; the inner text is sealed byte for byte as given, not
  // reformatted.
  kivo_cjson_ptr check(cJSON_Parse(inner.c_str()));
  if (!check) return fail("INNER_JSON is not JSON");
  if (o.i == 2)
    wire = inner;
  else if (!encrypt_text(key, inner, &wire))
    return fail("encryption failed");
  kivo_cjson_ptr env(cJSON_CreateObject());
  // The adds run in order, so the output keys are always t, i, uid, cid, tcid, pack; any failed
  // add stops the chain.
  if (!env || !cJSON_AddStringToObject(env.get(), "t", "pack") || !cJSON_AddNumberToObject(env.get(), "i", o.i) ||
      !cJSON_AddNumberToObject(env.get(), "uid", 0) || !cJSON_AddStringToObject(env.get(), "cid", o.cid.c_str()) ||
      !cJSON_AddStringToObject(env.get(), "tcid", o.tcid.c_str()) ||
      !cJSON_AddStringToObject(env.get(), "pack", wire.c_str()))
    return fail("out of memory");
  kivo_cjson_text out(cJSON_PrintUnformatted(env.get()));
  if (!out) return fail("out of memory");
  std::cout << out.get() << "\n";
  return 0;
}

// Reads the options after the positional arguments of "open" and "seal".
// Returns an empty text on success, else the error.
std::string parse_options(const std::vector<std::string>& rest, const std::string& cmd, seal_opts* o, bool* pretty) {
  for (size_t k = 0; k < rest.size(); ++k) {
    const std::string& a = rest[k];
    // "--pretty" counts only for open, and the value flags only for seal; everything else,
    // including extra positional arguments, is refused.
    if (cmd == "open" && a == "--pretty") {
      *pretty = true;
      continue;
    }
    if (cmd != "seal" || (a != "--cid" && a != "--tcid" && a != "--i")) return "unknown argument: " + a;
    if (k + 1 >= rest.size()) return a + " needs a value";
    // The pre-increment consumes the value, so the loop resumes after it; a repeated flag keeps
    // its last value.
    const std::string& v = rest[++k];
    if (a == "--cid") o->cid = v;
    if (a == "--tcid") o->tcid = v;
    if (a == "--i") {
      if (v != "0" && v != "1" && v != "2") return "--i must be 0, 1 or 2";
      // The value was checked to be one digit, so "2" gives 2.
      o->i = v[0] - '0';
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // The codecs' own log lines would mix with the output: keep them off stdout.
  kivo_log_level_set(KIVO_LOG_NONE);
  kivo_log_set_sink([](std::string_view line) { std::cerr << line; });

  // Drops the program name, leaving command, key, payload and then options.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is honoured only as the sole argument.
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << kUsage;
    return 0;
  }
  // Every command needs at least the command, the key and one payload.
  if (args.size() < 3) return usage_error("missing arguments");
  const std::string& cmd = args[0];
  const std::string& key = args[1];
  if (cmd != "encrypt" && cmd != "decrypt" && cmd != "open" && cmd != "seal")
    return usage_error("unknown command: " + cmd);
  if (!key_ok(key)) return usage_error("KEY must be 16 characters, got " + std::to_string(key.size()));

  seal_opts opts;
  bool pretty = false;
  std::vector<std::string> rest(args.begin() + 3, args.end());
  // Checked here to give a clearer message than parse_options would for the same extras.
  if ((cmd == "encrypt" || cmd == "decrypt") && !rest.empty()) return usage_error("too many arguments");
  std::string err = parse_options(rest, cmd, &opts, &pretty);
  if (!err.empty()) return usage_error(err);

  if (cmd == "encrypt") return cmd_encrypt(key, args[2]);
  if (cmd == "decrypt") return cmd_decrypt(key, args[2]);
  if (cmd == "open") return cmd_open(key, args[2], pretty);
  // Only seal remains, since the command was validated above.
  return cmd_seal(key, args[2], opts);
}
