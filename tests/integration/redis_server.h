#pragma once
// A redis-server of the test's own on a loopback port, stopped at the end, and a plain
// hiredis connection for looking at it (connection counts, command statistics, TTLs), so
// that checks do not rely on the code under test.
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// A plain connection for looking at the server.
class Admin {
 public:
  explicit Admin(int port, const std::string& password = "") {
    context_ = redisConnect("127.0.0.1", port);
    if (!password.empty()) Cmd({"AUTH", password});
  }
  ~Admin() { redisFree(context_); }
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;
  bool Ok() const { return context_ && !context_->err; }

  ReplyPtr Cmd(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    return ReplyPtr(static_cast<redisReply*>(
        redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data())));
  }
  // The text of a string or status reply; empty for nil.
  std::string Text(const std::vector<std::string>& args) {
    ReplyPtr r = Cmd(args);
    return r && r->str ? std::string(r->str, r->len) : std::string();
  }
  long long Integer(const std::vector<std::string>& args) {
    ReplyPtr r = Cmd(args);
    return r ? r->integer : -1000;
  }
  // One field of INFO; empty when it is not there.
  std::string Info(const std::string& section, const std::string& field) {
    std::istringstream in(Text({"INFO", section}));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
    }
    return {};
  }
  // Connections the server has accepted since it started.
  long long Accepted() { return std::stoll(Info("stats", "total_connections_received")); }

 private:
  redisContext* context_ = nullptr;
};

class RedisServer {
 public:
  explicit RedisServer(int port, const std::string& password = "") : port_(port), password_(password) {
    std::vector<std::string> args = {
        "redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",  "--save", "",
        "--appendonly", "no",     "--daemonize",        "no",     "--loglevel", "warning"};
    if (!password.empty()) args.insert(args.end(), {"--requirepass", password});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server goes with the test process, also when that one crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    // Up when it answers; a NOAUTH error is an answer too.
    for (int i = 0; i < 400 && pid_ > 0; ++i) {
      Admin probe(port);
      if (probe.Ok() && probe.Cmd({"PING"})) {
        up_ = true;
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
  }
  ~RedisServer() {
    Thaw();
    Stop();
  }
  // SIGSTOP: the server keeps its connections but answers nothing until Thaw.
  void Freeze() {
    if (pid_ > 0 && !frozen_) ::kill(pid_, SIGSTOP), frozen_ = true;
  }
  void Thaw() {
    if (pid_ > 0 && frozen_) ::kill(pid_, SIGCONT), frozen_ = false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Up() const { return up_; }
  int Port() const { return port_; }
  Admin Connect() const { return Admin(port_, password_); }

 private:
  int port_;
  std::string password_;
  pid_t pid_ = -1;
  bool up_ = false;
  bool frozen_ = false;
};

}  // namespace test_support
