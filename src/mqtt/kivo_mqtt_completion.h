// Outcome of one MQTTAsync send, waited for without polling.
//
// The library's own MQTTAsync_waitForCompletion checks the token and then
// sleeps 100 ms between checks, so every confirmed publication held its
// sending thread for at least 100 ms. Instead, a send registers a waiter and
// passes its id as the response context; the success and failure callbacks
// record the outcome and wake the waiter at once. A callback that comes after
// its waiter gave up finds no entry and is ignored, so no pointer outlives
// its wait.
#pragma once

#include <MQTTAsync.h>

#include <cstdint>

// Registers a waiter; put kivo_mqtt_completion_context(id) into the
// response options' context before the send.
uint64_t kivo_mqtt_completion_begin();
void* kivo_mqtt_completion_context(uint64_t id);

// Called from the response callbacks with their context: records success or
// failure for that waiter, if it still waits.
void kivo_mqtt_completion_done(void* context, bool ok);

// Waits up to timeout_ms for the outcome and forgets the waiter.
// MQTTASYNC_SUCCESS, MQTTASYNC_FAILURE (reported failed) or
// MQTTASYNC_OPERATION_INCOMPLETE (no outcome in time).
int kivo_mqtt_completion_wait(uint64_t id, int64_t timeout_ms);

// Forgets a waiter whose send was refused.
void kivo_mqtt_completion_cancel(uint64_t id);

// Response callbacks that only report the outcome.
void kivo_mqtt_completion_on_success(void* context, MQTTAsync_successData* resp);
void kivo_mqtt_completion_on_failure(void* context, MQTTAsync_failureData* resp);
