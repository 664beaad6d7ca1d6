// The fastcon device models and what the host knows of each: the one place a
// radio model id is written. Code asks the table for a fact (how long the
// model's status is, whether it answers status queries, how it answers a
// scene message, how it is reset, ...) instead of comparing model ids.
//
// A model id not in the table gets the row of an unknown model: no status,
// queried like any device, scene results 500, forgotten with control resets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What is published when a scene message that the device never confirmed
// runs out of sends.
enum fastcon_unconfirmed_t : uint8_t {
  FA_UNCONFIRMED_SET_500,        // scene-set result 500
  FA_UNCONFIRMED_SET_200,        // scene-set result 200
  FA_UNCONFIRMED_SET_SCENE_200,  // scene-set result 500 from the scene-bind ring, 200 from the scene ring
  FA_UNCONFIRMED_BIND_500,       // bind or unbind result 500
  FA_UNCONFIRMED_BIND_200,       // bind or unbind result 200
};

// How a removed or stray device is told to forget the network.
enum fastcon_reset_t : uint8_t {
  FA_RESET_CTRL,          // control resets
  FA_RESET_CUBE,          // panel resets of the cube
  FA_RESET_SCENE_SWITCH,  // scene-switch resets
};

// Traits, one bit each.
enum : uint16_t {
  // Answers no status query: never polled; given its idle status instead.
  FA_MODEL_SILENT = 1u << 0,
  // A query is answered at once by the host with the model's idle status.
  FA_MODEL_IDLE_ON_QUERY = 1u << 1,
  // Confirms a scene message with a bind or unbind result (others: scene set).
  FA_MODEL_BIND_REPLY = 1u << 2,
  // Colour light: gradients, a status query after each control, assumed
  // states after group commands and panel scenes.
  FA_MODEL_COLOUR_LIGHT = 1u << 3,
  // Curtain: assumed percent after a room curtain command.
  FA_MODEL_CURTAIN = 1u << 4,
  // Curtain motor with stored up and low limits.
  FA_MODEL_LIMIT_CURTAIN = 1u << 5,
  // "brightness" sets the panel backlight.
  FA_MODEL_BACKLIGHT = 1u << 6,
  // Keys are bound with the large-panel command.
  FA_MODEL_LARGE_PANEL = 1u << 7,
  // A key is freed by binding it to the free scene rather than by an unbind.
  FA_MODEL_KEY_FREE_SCENE = 1u << 8,
  // Motion sensor: a no-motion countdown kept in the record's "ROWID".
  FA_MODEL_MOTION_SENSOR = 1u << 9,
  // A channel's room change carries its key, read from the channel id.
  FA_MODEL_ROOM_BY_KEY = 1u << 10,
  // A deleted scene is removed only once the device's scene set arrives.
  FA_MODEL_DEFER_SCENE_DELETE = 1u << 11,
  // The cube: a type-3 report asks for a key binding (answered with 300);
  // statuses of 15 bytes or fewer are not published.
  FA_MODEL_CUBE = 1u << 12,
};

inline constexpr size_t FASTCON_IDLE_STATUS_MAX = 6;

struct fastcon_model_t {
  const char* mid;
  uint8_t status_len;       // normalised status frame length; 0: nothing published
  uint8_t gangs;            // channels of a multi-gang switch, published one by one; 0: one device
  uint8_t bind_devicetype;  // "devicetype" of a device-to-key binding; 0: none
  fastcon_unconfirmed_t unconfirmed;
  fastcon_reset_t reset;
  uint16_t traits;
  // Status published for a silent device (bytes after "AT+MDATA", the
  // address and 0x00); idle_len 0: none.
  uint8_t idle_status[FASTCON_IDLE_STATUS_MAX];
  uint8_t idle_len;
};

// The row of `mid` (null or unknown: the unknown model's row).
const fastcon_model_t& fastcon_model(const char* mid);
// Whether the model of `mid` has every bit of `traits`.
bool fastcon_model_has(const char* mid, uint16_t traits);
// The model ids that have every bit of `traits`, in table order.
std::vector<const char*> fastcon_models_with(uint16_t traits);
// Every row (`*count` of them).
const fastcon_model_t* fastcon_models(size_t* count);
