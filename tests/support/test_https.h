// A real HTTPS file server for the tests: nginx on a free 127.0.0.1 port with
// a certificate from a throw-away CA made for the test, its prefix, logs and
// temporary directories in the test's own scratch directory. It runs as one
// process (no master, no daemon), started and killed by its pid, and dies with
// the test process however that ends.
#pragma once

#include <sys/types.h>

#include <string>

class TestHttpsServer {
 public:
  TestHttpsServer();
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  // Makes the CA and the server's certificate (127.0.0.1), writes the
  // configuration and starts nginx; waits until the port accepts. Locations
  // served under the document root:
  //   /           files as they are, with byte ranges
  //   /norange/   byte ranges ignored (a range request gets 200 and the whole body)
  //   /slow/      the first 4 KiB at full speed, then 64 bytes per second
  // `extra_server` is added inside the server block (more locations).
  bool start(const std::string& extra_server = "");
  void stop();  // SIGKILL by pid, waits for it

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" + path (path starts with "/").
  std::string url(const std::string& path) const;
  // The CA that signed the server's certificate (PEM).
  std::string ca_file() const { return dir_ + "/ca.pem"; }
  // A second CA that signed nothing the server shows.
  std::string other_ca_file() const { return dir_ + "/other-ca.pem"; }
  // Writes a file under the document root (path relative, parents made).
  void put(const std::string& rel_path, const std::string& content) const;
  std::string doc_root() const { return dir_ + "/www"; }
  std::string access_log() const;
  std::string error_log() const;

 private:
  bool make_certificates();
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// `n` bytes of a fixed pseudo-random pattern (seeded), for bodies whose every
// byte position matters.
std::string test_pattern_bytes(size_t n, unsigned seed = 1);
// Lower-case MD5 hex of `data`.
std::string test_md5_hex(const std::string& data);
