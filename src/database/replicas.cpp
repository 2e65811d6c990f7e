#include "database/replicas.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "database/connection.h"
#include "logging/log.h"

namespace database {
namespace {

constexpr int64_t kDefaultMaxLag = 5;  // seconds
constexpr std::chrono::milliseconds kDefaultInterval{2000};

// Servers before MariaDB 10.5 and MySQL 8.0.22 know only the older spelling; MySQL 8.4 only
// the newer one.
constexpr std::string_view kStatus = "SHOW REPLICA STATUS";
constexpr std::string_view kOldStatus = "SHOW SLAVE STATUS";

std::string text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v.Get())) return *s;
  return {};
}

std::optional<int64_t> number(const Value& v) {
  if (v.IsNull()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v.Get())) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
    if (ec != std::errc() || end != s->data() + s->size()) return std::nullopt;
    return n;
  }
  int64_t n = 0;
  if (!Assign(n, v)) return std::nullopt;
  return n;
}

class Replica {
 public:
  Replica(Settings settings, std::string address, int64_t maxLag, std::chrono::milliseconds interval)
      : settings_(std::move(settings)), address_(std::move(address)), maxLag_(maxLag), interval_(interval) {}
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  // Its pool while it may be read, else nullptr. The pool is set before the replica is first
  // marked readable and never replaced, so a reader that saw the mark sees the pool.
  Pool* Readable() const { return readable_.load(std::memory_order_acquire) ? serving_.get() : nullptr; }

  void Start() {
    thread_ = std::thread([this] { run(); });
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    readable_.store(false, std::memory_order_release);
    if (serving_) serving_->Close();
    if (checking_) checking_->Close();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      mark(examine());
      lock.lock();
      wake_.wait_for(lock, interval_, [&] { return stopping_; });
    }
  }

  // Why the replica must not be read now; empty when it may be.
  std::string examine() {
    if (!checking_) {
      // The check has a connection of its own, so that it never waits behind requests, and
      // short deadlines, so that a frozen replica is skipped within about one interval
      // (requests keep the configured ones).
      Settings one = settings_;
      one.MaxIdle = one.MaxConn = 1;
      int64_t deadline = std::max<int64_t>(1000, interval_.count());
      for (int64_t* t : {&one.ConnectTimeout, &one.ReadTimeout, &one.WriteTimeout})
        *t = *t > 0 ? std::min(*t, deadline) : deadline;
      auto pool = Open(one);
      if (!pool) return "unreachable: " + pool.error().message;
      checking_ = std::move(*pool);
    }
    ReplicaStatus status;
    RowFn read = [&](const Row& row) -> base::Expected<void> {
      status = ReadReplicaStatus(row);
      return {};
    };
    auto asked = checking_->Query(statement_, {}, read);
    if (!asked && !spellingKnown_) {
      std::string_view other = statement_ == kStatus ? kOldStatus : kStatus;
      if (auto again = checking_->Query(other, {}, read)) {
        statement_ = other;
        asked = again;
      }
    }
    spellingKnown_ = spellingKnown_ || asked.has_value();
    if (!asked) return "unreachable: " + asked.error().message;
    if (std::string why = WhyNotReadable(status, maxLag_); !why.empty()) return why;
    if (!serving_) {
      auto pool = OpenReplica(settings_, [this](const base::Error& e) { mark("a read failed: " + e.message); });
      if (!pool) return "unreachable: " + pool.error().message;
      serving_ = std::move(*pool);
    }
    return {};
  }

  // Marks the replica readable or not, logging each change once. Called by the check and, on
  // a failed read, by any request.
  void mark(const std::string& why) {
    bool readable = why.empty();
    if (readable_.exchange(readable, std::memory_order_acq_rel) == readable) return;
    if (readable)
      LOG_NOTICE("读副本", address_, "已启用");
    else
      LOG_WARNING("读副本", address_, "已停用:", why);
  }

  const Settings settings_;
  const std::string address_;
  const int64_t maxLag_;
  const std::chrono::milliseconds interval_;
  std::string_view statement_ = kStatus;  // the check's thread only
  bool spellingKnown_ = false;            // once one has worked, the other is never tried
  std::shared_ptr<Pool> checking_;        // the check's thread only
  std::shared_ptr<Pool> serving_;         // set once by the check's thread, see Readable
  std::atomic<bool> readable_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Filled at start-up, before any request; read-only afterwards. Never destroyed: a process
// that exits without Close leaves the checks running to its end instead of waiting for them.
std::vector<std::unique_ptr<Replica>>& gReplicas = *new std::vector<std::unique_ptr<Replica>>;
std::atomic<size_t> gNext{0};

}  // namespace

ReplicaStatus ReadReplicaStatus(const Row& row) {
  ReplicaStatus status{.replicating = true};
  for (size_t i = 0; i < row.Size(); ++i) {
    std::string_view name = row.Name(i);
    if (name == "Slave_IO_Running" || name == "Replica_IO_Running")
      status.ioRunning = text(row[i]);
    else if (name == "Slave_SQL_Running" || name == "Replica_SQL_Running")
      status.sqlRunning = text(row[i]);
    else if (name == "Seconds_Behind_Master" || name == "Seconds_Behind_Source")
      status.secondsBehind = number(row[i]);
  }
  return status;
}

std::string WhyNotReadable(const ReplicaStatus& status, int64_t maxLagSeconds) {
  if (!status.replicating) return "not replicating";
  if (status.ioRunning != "Yes") return "replication I/O thread: " + status.ioRunning;
  if (status.sqlRunning != "Yes") return "replication SQL thread: " + status.sqlRunning;
  if (!status.secondsBehind) return "lag unknown";
  if (*status.secondsBehind > maxLagSeconds)
    return "lags " + std::to_string(*status.secondsBehind) + " s, more than " + std::to_string(maxLagSeconds) + " s";
  return {};
}

void SetupReplicas(const Settings& settings) {
  int64_t maxLag = settings.ReplicaMaxLag > 0 ? settings.ReplicaMaxLag : kDefaultMaxLag;
  auto interval =
      settings.ReplicaCheckInterval > 0 ? std::chrono::milliseconds(settings.ReplicaCheckInterval) : kDefaultInterval;
  for (const ReplicaAddress& a : settings.Replicas) {
    Settings one = settings;
    one.Replicas.clear();
    std::string host = a.Host.empty() ? "127.0.0.1" : a.Host;
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    one.Host = host + ":" + std::to_string(a.Port > 0 ? a.Port : 3306);
    if (auto endpoint = ParseEndpoint(one); !endpoint) LOG_FATALF("读副本配置错误: %v\n", endpoint.error());
    std::string address = one.Host;
    gReplicas.push_back(std::make_unique<Replica>(std::move(one), std::move(address), maxLag, interval));
  }
  for (auto& replica : gReplicas) replica->Start();
}

void CloseReplicas() {
  for (auto& replica : gReplicas) replica->Stop();
}

Pool& PublicReads() {
  size_t n = gReplicas.size();
  if (n == 0) return DB();
  size_t first = gNext.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i)
    if (Pool* pool = gReplicas[(first + i) % n]->Readable()) return *pool;
  return DB();
}

}  // namespace database
