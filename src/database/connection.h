#pragma once
// One client connection and its prepared statements; used by the pool only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "database/database.h"

struct st_mysql;
struct st_mysql_stmt;

namespace database {

struct Endpoint {
  std::string host;
  unsigned port = 3306;
  std::string user, password, database;
  // Whole seconds, at least 1 (the client library counts in seconds).
  unsigned connectTimeout = 10, readTimeout = 30, writeTimeout = 30;
};

// "host:port", "[v6]:port" or a bare host (port 3306); empty means 127.0.0.1:3306.
base::Expected<Endpoint> ParseEndpoint(const Settings& conf);

struct Outcome {
  uint64_t rows = 0;  // rows read, or rows matched by a write
  ExecResult exec;
};

// Which rows of a result the caller wants.
struct RowReading {
  const RowFn* onRow = nullptr;
  uint64_t maxRows = UINT64_MAX;  // rows after this many are read and dropped
};

class Connection {
 public:
  // Opens a TCP connection with utf8mb4, strict SQL mode, the endpoint's connect, read and
  // write timeouts and no automatic reconnection. A statement that outlives the read or write
  // timeout fails and leaves the connection broken, so it is closed, never lent again.
  static base::Expected<std::unique_ptr<Connection>> Connect(const Endpoint& endpoint);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares (or takes from the cache when `keep`), binds, executes and reads the rows.
  base::Expected<Outcome> Run(std::string_view sql, const Params& params, const RowReading& read, bool keep);

  // True once a client-side failure (lost link, protocol state) makes the connection unusable.
  bool Broken() const { return broken_; }
  // False when the server has closed its end while the connection sat idle.
  bool StillOpen() const;
  std::chrono::steady_clock::time_point Born() const { return born_; }

 private:
  struct Statement;
  // Finds kept statements by any text type, without building a string for the lookup.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept;
  };

  explicit Connection(st_mysql* mysql);
  // The kept statement of that text, prepared now if new; with `keep` false a new one that
  // `once` owns.
  base::Expected<Statement*> prepare(std::string_view sql, bool keep, std::unique_ptr<Statement>& once);
  void forget(std::string_view sql);
  base::Error fail(unsigned code, std::string_view sqlState, std::string_view message);

  st_mysql* mysql_;
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> statements_;
  std::chrono::steady_clock::time_point born_;
  bool broken_ = false;
};

}  // namespace database
