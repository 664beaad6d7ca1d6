// Fuzz target: reassembly of JSON objects from a sub-device TCP link's byte
// stream. The input is cut into segments (each byte 0xff ends one segment),
// fed to one link in order; the requests it hands on are captured through the
// socket test sink instead of the request queue.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_env.h"
#include "protocol/pipeline/kivo_request.h"
#include "protocol/sockets/kivo_socket.h"
#include "protocol/sockets/kivo_subdev_tcp.h"

namespace {

int check_request(request_type_t* req) {
  if (!req || !req->data || !req->sockinfo) std::abort();
  if (req->size == 0 || req->size > KIVO_SOCKET_TEXT_MAX) std::abort();
  if (req->data[0] != '{' || req->data[req->size - 1] != '}') std::abort();
  if (req->sockinfo->fd != 42 || req->sockinfo->type != SOCKET_CONNECT_TYPE_TCP) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  static bool sink_set = [] {
    kivo_socket_request_sink_set_for_test(check_request);
    return true;
  }();
  (void)sink_set;
  if (size > 1 << 16) return 0;

  subdev_tcp_link link;
  link.fd = 42;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (p < end) {
    const char* cut = static_cast<const char*>(std::memchr(p, 0xff, static_cast<size_t>(end - p)));
    const char* seg_end = cut ? cut : end;
    if (seg_end > p) (void)kivo_subdev_tcp_data_buffer_handle(&link, p, static_cast<int>(seg_end - p));
    // The buffer always stays a terminated text within its size.
    if (strnlen(link.data_buffer, sizeof link.data_buffer) >= sizeof link.data_buffer) std::abort();
    p = cut ? cut + 1 : end;
  }
  return 0;
}
