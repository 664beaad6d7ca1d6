// The tests' HTTPS file server. See test_https.h.
#include "support/test_https.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "support/test_env.h"

namespace {

// Thin alias for the shared loopback probe in test_env.
bool port_open(int port) { return test_port_open(port); }

// Runs a program without a shell, output to `log`; true on exit status 0.
bool run_quiet(const std::vector<std::string>& argv, const std::string& log) {
  // The child points stdout and stderr at the appended log, then replaces itself through execvp,
  // which searches PATH. If exec fails it exits with 127, which the parent reads as failure.
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int st = 0;
  // The wait is retried only when a signal interrupts it. A signal death or any non-zero exit code
  // gives false.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

TestHttpsServer::TestHttpsServer() {
  // mkdtemp rewrites the template in place with a unique name. If it fails, dir_ becomes /tmp.
  char tmpl[] = "/tmp/kivo-https-XXXXXX";
  dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
}

TestHttpsServer::~TestHttpsServer() {
  // nginx is stopped first, so it no longer writes into dir_ while the directory is removed.
  // Removal errors are ignored.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool TestHttpsServer::make_certificates() {
  const std::string log = dir_ + "/openssl.log";
  const std::string d = dir_ + "/";
  std::ofstream(d + "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  auto new_ca = [&](const std::string& name, const std::string& cn) {
    return run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", d + name + ".key", "-out", d + name + ".pem", "-days", "2", "-subj", "/CN=" + cn},
                     log);
  };
  // Two self-signed CAs are made, and only "ca" signs anything. Then the server's key and CSR are
  // made, and "ca" signs the CSR with the extension file. && stops at the first failed step, and
  // every certificate lasts two days.
  return new_ca("ca", "kivo test ca") && new_ca("other-ca", "kivo other ca") &&
         run_quiet({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"},
                   log) &&
         run_quiet({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                    "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "server.ext"},
                   log);
}

bool TestHttpsServer::start(const std::string& extra_server) {
  // A running server makes start() return true and do nothing else. Certificates are reused once
  // server.pem exists.
  if (pid_ > 0) return true;
  if (!std::filesystem::exists(dir_ + "/server.pem") && !make_certificates()) return false;
  std::filesystem::create_directories(dir_ + "/www");
  std::filesystem::create_directories(dir_ + "/tmp");
  std::random_device rd;
  // Below the kernel's ephemeral range, so no outgoing connection holds it.
  for (int i = 0; i < 50; ++i) {
    // Ports are drawn from 20000..31999, and the loop stops at the first one nothing accepts on.
    // If all 50 tries are taken, the last pick is used anyway, and a failed bind shows up in the
    // wait below.
    port_ = 20000 + static_cast<int>(rd() % 12000);
    if (!port_open(port_)) break;
  }
  const std::string& d = dir_;
  // Every path nginx writes to (logs, pid, temp directories) is inside dir_. With no master and no
  // daemon, the forked pid is nginx itself, so one SIGKILL ends the whole server.
  std::ofstream(d + "/nginx.conf")
      << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "error_log " << d << "/error.log info;\npid " << d << "/nginx.pid;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  access_log " << d << "/access.log;\n"
      << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << d << "/tmp/scgi;\n  default_type application/octet-stream;\n"
      << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
      << "    ssl_certificate " << d << "/server.pem;\n    ssl_certificate_key " << d << "/server.key;\n"
      << "    root " << d << "/www;\n"
      << "    location /norange/ { max_ranges 0; }\n"
      << "    location /slow/ { limit_rate_after 4k; limit_rate 64; }\n"
      << extra_server << "\n  }\n}\n";
  // Taken before fork so the child can check its parent after prctl.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // The server ends with the test process, however that process ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever arrive, so the child
    // exits instead of outliving the test.
    if (getppid() != parent) _exit(127);
    int fd = open((d + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // Closes the test's inherited sockets and files, so nginx holds none of them open.
    for (int i = 3; i < 1024; ++i) close(i);
    execlp("nginx", "nginx", "-p", (d + "/").c_str(), "-e", (d + "/error.log").c_str(), "-c",
           (d + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Succeeds only when the port accepts while the child still runs. If the child already ended,
  // waitpid reaps it, pid_ becomes -1, the wait stops at once, and the && check turns the result
  // into false.
  return wait_until(
      [this] {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          return true;  // ended: failed to start (port taken or bad config)
        }
        return port_open(port_);
      },
      std::chrono::seconds(10)) &&
         pid_ > 0;
}

void TestHttpsServer::stop() {
  if (pid_ <= 0) return;
  // SIGKILL cannot be caught, and the blocking waitpid reaps the child, so no zombie is left.
  kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::string TestHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TestHttpsServer::put(const std::string& rel_path, const std::string& content) const {
  write_file(doc_root() + "/" + rel_path, content);
}

std::string TestHttpsServer::access_log() const { return read_file_text(dir_ + "/access.log"); }
// Both nginx's own error log and the redirected stderr are read, since a start-up failure may land
// in either.
std::string TestHttpsServer::error_log() const { return read_file_text(dir_ + "/error.log") + read_file_text(dir_ + "/stderr.log"); }

std::string test_pattern_bytes(size_t n, unsigned seed) {
  // A fixed seed gives the same bytes on every call, so a test can rebuild a body later to compare
  // it. Each byte is the low 8 bits of the next mt19937 output.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

std::string test_md5_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < len; ++i) {
    // Each digest byte becomes two lower-case hex digits. MD5's 16 bytes give 32 characters.
    snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}
