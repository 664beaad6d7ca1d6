// Fixture of the command-handler tests. See handle_fixture.h.
#include "handle_fixture.h"
#include "protocol/handlers/kivo_handle_table.h"
#include "protocol/pipeline/kivo_pipeline.h"

#include <cstring>

#include "protocol/miniapp/kivo_miniapp_push.h"
#include "protocol/monitor/kivo_dev_check.h"
#include "protocol/monitor/kivo_device_monitor.h"

// These statics are shared by every test and are reset in HandleTest::SetUp, so no test inherits
// another test's output or failure setting.
std::string FakeConverter::output;
bool FakeConverter::fail = false;
std::string FakeConverter::last_input;

// Records the input even when set to fail. On success it copies `output` with its terminating NUL
// and returns the length without the NUL, so `out` must hold output.size() + 1 bytes. The model id
// is ignored.
int FakeConverter::convert(const char*, const char* input, char* out) {
  last_input = input;
  if (fail) return -1;
  memcpy(out, output.c_str(), output.size() + 1);
  return static_cast<int>(output.size());
}

void HandleTest::SetUp() {
  PipelineTest::SetUp();
  // The default conversion result is a "dat" packet that sets Pow to 1.
  FakeConverter::output = "{\"opt\":[\"Pow\"],\"p\":[1],\"t\":\"dat\"}";
  FakeConverter::fail = false;
  FakeConverter::last_input.clear();
  kivo_status_set_converter_for_test(FakeConverter::convert);
  kivo_dev_check_reset_for_test();
  local_device_monitor_reset_for_test();
}

void HandleTest::TearDown() {
  kivo_miniapp_reset_for_test();  // the repetition timer of pages pushed to the mini app
  // The fake converter is removed before the base teardown, so no later code can call into the
  // fake's static state.
  kivo_status_set_converter_for_test(nullptr);
  kivo_dev_check_reset_for_test();
  PipelineTest::TearDown();
}

HandlerResult HandleTest::call(request_func_t fn, const std::string& text, kivo_subdev_list_t* dev) {
  // `root` is null when the text does not parse, and the handler gets that null as it is.
  kivo_cjson_ptr root(cJSON_Parse(text.c_str()));
  request_data_t& rd = p->rd;
  // The buffer is zeroed first, so leftovers of a longer earlier request cannot follow the new
  // text. The text stays NUL-terminated only if it is shorter than req_bufSize.
  memset(rd.req_data, 0, rd.req_bufSize);
  memcpy(rd.req_data, text.c_str(), text.size());
  rd.req_size = text.size();
  rd.data_type = DATA_TYPE_NEED_PARSE;
  // rsp_size is cleared so that an empty reply means the handler wrote nothing in this call.
  rd.rsp_size = 0;
  rd.rsp_key = AES_KEY_TYPE_NONE;
  // As the handler table calls it: inside the registry section or without it.
  int rc;
  if (kivo_handle_in_section(fn)) {
    // Handlers flagged by kivo_handle_in_section receive the device through a kivo_dev_section,
    // which holds the registry section for the length of the call.
    kivo_dev_section section(dev);
    rc = fn(root.get(), &rd, section.dev());
  } else {
    rc = fn(root.get(), &rd, dev);
  }
  return {rc, std::string(rd.rsp_data, rd.rsp_size), rd.rsp_key};
}

kivo_subdev_list_t* HandleTest::add(const char* mac, dev_type_t type, register_flag_t reg, uint8_t online) {
  // When add_dev returns null, the registration state and online flag are not set and null is
  // returned.
  kivo_subdev_list_t* e = add_dev(mac, type);
  if (e) {
    e->f_register = reg;
    e->online = online;
  }
  return e;
}

std::string HandleTest::member(const cJSON* obj, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!m) return "<none>";
  kivo_cjson_text t(cJSON_PrintUnformatted(m));
  return t.get();
}
