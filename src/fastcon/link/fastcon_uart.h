// The serial port of the fastcon radio module: opening it raw at one of the
// speeds the module supports, with a character size, parity and stop bits.
//
// Only the fastcon service opens the port (board path "/dev/ttyS5", 38400 8N1);
// the tests open the slave side of a pseudo-terminal the same way.
#pragma once

// Opens `path` read-write, non-blocking, without becoming its controlling
// terminal, and configures it. Returns the descriptor or -1 (the open failed,
// or the speed or framing was refused; a refused set-up waits 1 s, as the
// module needs after a failed configuration, and closes the descriptor).
int uart_open(const char* path, int speed, int data_bits, int stop_bits, char parity);

// Sets input and output speed; only 38400, 19200, 9600, 4800, 2400, 1200 and
// 300 are accepted. 0 or -1.
int uart_speed_set(int fd, int speed);
// Raw mode with the given character size (7 or 8), stop bits (1 or 2) and
// parity letter (n/N none, o/O odd, e/E even, s/S space). 0 or -1.
int uart_parity_set(int fd, int data_bits, int stop_bits, char parity);
