// The cloud file service of host backups, simulated: a small HTTP/1.1 server
// on 127.0.0.1 that nginx fronts with TLS (proxy_pass). Paths are
// "/files/<env>/montaviApi/api/host/file/hostUpload" and ".../hostDownload",
// <env> being "dev", "test" or "prod", so a test sees which service a host
// used.
//
// Every request must carry the signed headers "thirdId" (613904), "action",
// "t", "r" (6 letters or digits) and "vc", the MD5 of the signature key, the
// action, t, r and the encrypted body; the body is decrypted with the
// service's key. An upload (multipart: "data" the encrypted {"mac"}, "file"
// the package) is stored under a new id and answered
// {"result": encrypted {"code":0}, "errorCode":0}; a download (body the
// encrypted {"mac","id"}) answers the stored package of that host.
//
// On request the next answers fail: status 500, "errorCode" 1, a truncated
// download (the length announced, half the bytes sent) or a download with one
// byte of the encrypted archive changed (its checksum no longer matches).
// Control, on the same port: POST "/filesim/mode" with the mode's name
// ("", "500", "errorcode", "truncate", "badsum", "hold"), GET "/filesim/list"
// (the stored files as JSON), POST "/filesim/release" (lets held answers go).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FileSim {
 public:
  enum class Mode { ok, fail500, error_code, truncate, bad_checksum, hold };

  struct Stored {
    int64_t id = 0;
    std::string mac;
    std::string env;
    std::string bytes;
  };
  struct Seen {
    std::string env;
    std::string action;
    int status = 0;
  };

  FileSim() = default;
  ~FileSim();
  FileSim(const FileSim&) = delete;
  FileSim& operator=(const FileSim&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port). True on success.
  bool start(int port = 0);
  void stop();
  int port() const { return port_; }

  void set_mode(Mode m);
  // Lets answers held in Mode::hold go (and leaves hold mode).
  void release();
  // Stores `bytes` as a package of `mac` on `env`; returns its id.
  int64_t put(const std::string& mac, const std::string& env, const std::string& bytes);
  std::vector<Stored> stored() const;
  std::vector<Seen> seen() const;
  // Number of requests waiting in Mode::hold.
  int held() const;

 private:
  void serve();
  void handle(int fd);
  std::string answer(const std::string& method, const std::string& path,
                     const std::map<std::string, std::string>& headers, const std::string& body, bool* truncate);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::condition_variable cv_;
  Mode mode_ = Mode::ok;     // guarded
  int held_ = 0;             // guarded
  bool stopping_ = false;    // guarded
  int64_t next_id_ = 1000;   // guarded
  std::vector<Stored> files_;  // guarded
  std::vector<Seen> seen_;     // guarded
};

// Mode by name ("" ok, "500", "errorcode", "truncate", "badsum", "hold").
bool filesim_mode_of(const std::string& name, FileSim::Mode* mode);
