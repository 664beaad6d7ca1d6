// The AT frames exchanged with the fastcon radio module.
//
// Every frame, in both directions, is "AT+" and a keyword followed directly by
// raw argument bytes: no terminator, no length, no checksum. A frame ends where
// the next "AT+" begins or where the module stops sending.
//
//  - fastcon_msg_t: one queued outgoing command (the command rings hold these).
//  - at_frame_build(): the bytes of the nine outgoing frames.
//  - fastcon_splitter_t: cuts the incoming byte stream into frames. Frames may
//    arrive whole, split over several reads or several in one read, with
//    garbage between them; the splitter keeps at most one partial frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

inline constexpr size_t FASTCON_ATCMD_LEN = 20;
inline constexpr size_t FASTCON_ATDATA_LEN = 50;
inline constexpr size_t FASTCON_REQID_LEN = 128;
// The largest incoming frame kept (the frame record of the reader).
inline constexpr size_t FASTCON_FRAME_MAX = 100;
// The largest outgoing frame: "AT+IHG", the length byte and 50 payload bytes.
inline constexpr size_t FASTCON_TX_FRAME_MAX = 64;

// One queued command.
typedef struct fastcon_msg {
  uint16_t addr;                          // target device address (0 when none)
  char atcmd[FASTCON_ATCMD_LEN];          // keyword selecting the send operation
  uint8_t atdata[FASTCON_ATDATA_LEN];     // payload
  uint8_t atlen;                          // payload length
  uint8_t repeat_times;                   // sends left; acknowledgements set 0
  uint8_t scene_set_flag;                 // 1 once the device confirmed a scene command
  char scene_reqId[FASTCON_REQID_LEN];    // request id echoed in the scene result
  uint8_t scene_bind;                     // 1 bind, 0 unbind (scene-bind ring)
} fastcon_msg_t;

// The keywords of the outgoing frames ("AT+MONITOR " has a trailing blank).
inline constexpr const char* AT_TYPE = "AT+TYPE";
inline constexpr const char* AT_SETINFO = "AT+SETINFO";
inline constexpr const char* AT_PAIRSTART = "AT+PAIRSTART";
inline constexpr const char* AT_PAIRSAVE = "AT+PAIRSAVE";
inline constexpr const char* AT_PAIRSTOP = "AT+PAIRSTOP";
inline constexpr const char* AT_CTRL = "AT+CTRL";
inline constexpr const char* AT_MONITOR = "AT+MONITOR ";
inline constexpr const char* AT_BYPASS = "AT+BYPASS";
inline constexpr const char* AT_IHG = "AT+IHG";

// Writes the frame of `msg` into `out` (FASTCON_TX_FRAME_MAX bytes). `fa_key`
// is the 4-byte network key carried by "AT+SETINFO". Returns the frame length,
// or -1 for a keyword outside the nine (such a message is never written) or a
// payload length above 50.
int at_frame_build(const fastcon_msg_t& msg, const uint8_t fa_key[4], uint8_t* out);

// Converts the first 8 characters of a Gnet key into 4 bytes (two hex digits
// each). Missing or non-hex digits count as 0. 0, or -1 when the key is short.
int fastcon_key_from_gnet(const std::string& gnet, uint8_t out[4]);

// Cuts an incoming byte stream into frames.
//
// feed() appends one read: every frame followed by another "AT+" is complete
// and handed to the sink at once; the last one stays pending, since more of it
// may still be on the way. flush() hands over the pending frame (the reader
// calls it when the line has been quiet). Bytes before the first "AT+" are
// dropped; a frame longer than FASTCON_FRAME_MAX is dropped whole ("error
// data"); memory stays bounded whatever arrives.
class fastcon_splitter_t {
 public:
  using sink_t = std::function<void(const uint8_t* frame, uint16_t len)>;
  explicit fastcon_splitter_t(sink_t sink) : sink_(std::move(sink)) {}

  void feed(const uint8_t* data, size_t n);
  void flush();
  bool pending() const { return !buf_.empty(); }
  // Frames dropped as too long and bytes dropped as garbage so far.
  size_t dropped_frames() const { return dropped_frames_; }
  size_t dropped_bytes() const { return dropped_bytes_; }

 private:
  void emit(size_t start, size_t end);

  sink_t sink_;
  std::string buf_;  // holds a frame start ("AT+" at 0) or at most 2 bytes of a split "AT+"
  size_t dropped_frames_ = 0;
  size_t dropped_bytes_ = 0;
};
