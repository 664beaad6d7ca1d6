// Hand-over of socket producers' requests to the pipeline, replaceable by a
// test sink so the producers can be tested without the pipeline thread.
#include <mutex>

#include "protocol/sockets/kivo_socket.h"

namespace {
std::mutex g_lock;
kivo_socket_request_sink_t g_sink;
}  // namespace

int kivo_socket_request_enqueue(request_type_t* request) {
  kivo_socket_request_sink_t sink;
  {
    std::lock_guard<std::mutex> g(g_lock);
    sink = g_sink;
  }
  if (sink) return sink(request);
  return kivo_request_queue_send(request);
}

void kivo_socket_request_sink_set_for_test(kivo_socket_request_sink_t sink) {
  std::lock_guard<std::mutex> g(g_lock);
  g_sink = std::move(sink);
}
