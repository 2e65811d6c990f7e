#pragma once
// What the integration tests share: files and folders of their own, child processes
// (servers the tests start), a test CA and the certificates it issues, free loopback ports
// and a capture of the log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "logging/log_internal.h"

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

// Whether the tests run under CI (CI set to anything but "", "false" or "0").
inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string_view(ci) != "false" && std::string_view(ci) != "0";
}

// A test whose service is missing: skipped on a developer's machine, failed under CI, where
// a run without its services must not pass as green.
#define MISSING_SERVICE(reason)                              \
  do {                                                       \
    if (::test_support::UnderCi()) GTEST_FAIL() << (reason); \
    GTEST_SKIP() << (reason);                                \
  } while (0)

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The non-empty pieces of `text` between separators.
inline std::vector<std::string> lines(const std::string& text, const std::string& separator = "\n") {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + separator.size();
  }
  return out;
}

// A port that was free a moment ago on `address`.
inline int freePort(const char* address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Starts a program (args[0] is its path) with its output appended to `output`; -1 on failure.
inline pid_t spawn(const std::vector<std::string>& args, const fs::path& output) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a program to its end; true when it exited with status 0.
inline bool runToEnd(const std::vector<std::string>& args, const fs::path& output) {
  pid_t pid = spawn(args, output);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder of its own under the temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const char* name) {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// A server the tests start as a child process, with a folder of its own (Dir()) for what it
// keeps and its output (server.log); killed at the end.
class ChildServer {
 public:
  explicit ChildServer(const char* name) : dir_(name) {}
  ~ChildServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  // Starts the program and waits, bounded, until it writes `readyFile` in Dir(); false when
  // it ended or never got ready (its output then shows why).
  bool Start(const std::vector<std::string>& args, const std::string& readyFile) {
    pid_ = spawn(args, dir_.Path() / "server.log");
    for (int i = 0; i < 600 && pid_ > 0 && !fs::exists(dir_.Path() / readyFile); ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pid_ > 0 && fs::exists(dir_.Path() / readyFile);
  }

  const fs::path& Dir() const { return dir_.Path(); }
  std::string Output() const { return readText(dir_.Path() / "server.log"); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// A test CA made with the openssl command in `dir` (ca.pem, ca.key); its log is openssl.log.
inline bool makeCa(const fs::path& dir, const std::string& commonName) {
  return runToEnd({"/usr/bin/openssl",
                   "req",
                   "-x509",
                   "-newkey",
                   "ec",
                   "-pkeyopt",
                   "ec_paramgen_curve:prime256v1",
                   "-nodes",
                   "-keyout",
                   (dir / "ca.key").string(),
                   "-out",
                   (dir / "ca.pem").string(),
                   "-days",
                   "2",
                   "-subj",
                   "/CN=" + commonName,
                   "-addext",
                   "basicConstraints=critical,CA:TRUE",
                   "-addext",
                   "keyUsage=critical,keyCertSign"},
                  dir / "openssl.log");
}

// A server certificate issued by the CA in `dir`: `<name>.pem` and its key `<name>.key`, for
// the subject alternative names `san` ("DNS:localhost,IP:127.0.0.1").
inline bool issueCertificate(const fs::path& dir, const std::string& name, const std::string& commonName,
                             const std::string& san) {
  fs::path csr = dir / (name + ".csr"), ext = dir / (name + ".ext"), log = dir / "openssl.log";
  writeText(ext, "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
  return runToEnd({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", (dir / (name + ".key")).string(), "-out", csr.string(), "-subj", "/CN=" + commonName},
                  log) &&
         runToEnd({"/usr/bin/openssl", "x509", "-req", "-in", csr.string(), "-CA", (dir / "ca.pem").string(), "-CAkey",
                   (dir / "ca.key").string(), "-CAcreateserial", "-days", "2", "-extfile", ext.string(), "-out",
                   (dir / (name + ".pem")).string()},
                  log);
}

// Sends every log record, from DEBUG up, to a file of its own while it lives.
class LogCapture {
 public:
  LogCapture() {
    std::string pattern = (fs::temp_directory_path() / "venue-test-log-XXXXXX").string();
    fd_ = ::mkstemp(pattern.data());
    path_ = pattern;
    logging::internal::InstallOutputs(logging::Level::Debug, fd_, nullptr);
  }
  ~LogCapture() {
    logging::internal::ResetToDefault();
    ::close(fd_);
    fs::remove(path_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return readText(path_); }
  // The lines that contain `needle`.
  std::vector<std::string> Lines(const std::string& needle) const {
    std::vector<std::string> found;
    for (const auto& line : lines(Text()))
      if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
  }
  // The lines written at ERROR that contain `needle`.
  std::vector<std::string> Errors(const std::string& needle = "") const {
    std::vector<std::string> found;
    for (const auto& line : Lines(" ERRO "))
      if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace test_support
