// The AT dialogue with the fastcon radio module: writing queued commands as
// frames (the nine send operations), the reader thread that cuts incoming
// bytes into frames, and the thirteen receive operations that act on them
// (acknowledging queue heads, device status, pairing, panel scenes).
//
// Threads: the handle thread alone writes frames (fastcon_at_send); the reader
// thread alone runs the receive operations.
#pragma once

#include <cstdint>
#include <string>

#include "fastcon/link/fastcon_frame.h"

// Descriptor of the open port; 0 or less while the link is down.
int fastcon_uart_fd();
void fastcon_uart_fd_set(int fd);

// Writes the frame of `m` to `fd` with one write. 0, or -1 (keyword outside
// the nine, short write: logged "[%s]write data error").
int fastcon_at_send(int fd, const fastcon_msg_t& m);

// Runs the receive operation of one cut frame.
void fastcon_recv_data(const uint8_t* frame, uint16_t len);

// Frames the receive operations have been given, and frames written, so far.
uint64_t fastcon_recv_frames();
uint64_t fastcon_sent_frames();

// The module MAC learned from "AT+RSPC" ("" before).
std::string fastcon_get_fastcon_mac();

// Starts the reader thread on `fd` ("fastcon_recv_cb"). 0 or -1.
int fastcon_reader_start(int fd);
// Stops it and waits until it has left (tests and the service stop).
void fastcon_reader_stop();
