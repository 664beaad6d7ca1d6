// Fixture of the command-handler tests: the pipeline fixture's identity and
// registry, a direct call of one handler on the pipeline's working buffers
// (registry lock held, as on the pipeline thread), and a fake model converter.
#pragma once

#include <cjson/cJSON.h>

#include <string>

#include "pipeline_fixture.h"
#include "protocol/handlers/kivo_handle_status.h"

// What the fake converter writes (and whether it fails).
struct FakeConverter {
  static std::string output;
  static bool fail;
  static std::string last_input;
  static int convert(const char* mid, const char* input, char* out);
};

struct HandlerResult {
  int rc;
  std::string reply;  // empty when rsp_size is 0
  aes_key_t key;
};

class HandleTest : public PipelineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  HandlerResult call(request_func_t fn, const std::string& text, kivo_subdev_list_t* dev);
  // Adds a registered device with a model and registration state.
  static kivo_subdev_list_t* add(const char* mac, dev_type_t type, register_flag_t reg = SERVER_REGISTERED,
                                 uint8_t online = 1);
  // The parsed reply (null when none).
  static kivo_cjson_ptr parse(const HandlerResult& r) { return kivo_cjson_ptr(cJSON_Parse(r.reply.c_str())); }
  // Unformatted text of a member of `obj`.
  static std::string member(const cJSON* obj, const char* name);
};
