// Internal steps of the request pipeline shared by its source files.
#pragma once

#include <atomic>
#include <string>

#include "protocol/pipeline/kivo_pipeline.h"

// True for contexts that are malloc'd texts owned by the request.
bool kivo_request_ctx_is_heap(request_ctx_kind_t kind);
// Frees a heap context (texts); leaves builder contexts alone.
void kivo_request_ctx_release(void* ctx, request_ctx_kind_t kind);

// A received packet: parse, open the envelope, pick the device record and decrypt. `ctx_text` is the request's heap context text (or
// null); the caller keeps ownership. On success *dev is the record for the
// request (valid while the registry lock is held). 0, or -1 when dropped.
int kivo_unwrap_received(kivo_pipeline_t* p, const char* ctx_text, request_ctx_kind_t kind, kivo_subdev_list_t** dev);
// An outbound request: pick the device record the builder writes for. 0, or -1 when the device named by the request is gone.
int kivo_prepare_outbound(kivo_pipeline_t* p, void* ctx, request_ctx_kind_t kind, kivo_subdev_list_t** dev);
// The reply after a dispatch with `result`: topic, key, encryption, envelope, write. 0 when a reply was written.
int kivo_pipeline_reply(kivo_pipeline_t* p, kivo_subdev_list_t* dev, int result);

// The request queue as the task sees it: open (create once), forget the
// handle, wake a blocked receiver without a request.
int kivo_request_queue_open();
void kivo_request_queue_forget();
int kivo_request_queue_wake();

// Copies a bounded text into a fixed field (always terminated).
template <size_t N>
void kivo_copy_field(char (&dst)[N], const char* src) {
  size_t i = 0;
  if (src)
    for (; i + 1 < N && src[i]; ++i) dst[i] = src[i];
  dst[i] = '\0';
}
