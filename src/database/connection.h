#pragma once
// One client connection and its prepared statements; used by the pool only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

  // The same two on an event loop: every wait for the server is a wait of the loop on the
  // connection's socket, with the read or write timeout as a timer of that loop, so a
  // statement in progress holds no thread. The result is read whole before its rows are
  // handed out. Arguments must outlive the await (await at once).
  static boost::asio::awaitable<base::Expected<std::unique_ptr<Connection>>> ConnectAsync(const Endpoint& endpoint);
  boost::asio::awaitable<base::Expected<Outcome>> RunAsync(std::string_view sql, const Params& params,
                                                           const RowReading& read, bool keep);
  // A coroutine's lend on `loop` has ended: the deadline timer stops, while the socket stays
  // registered with the loop for the next statement there.
  void Settle(const boost::asio::any_io_executor& loop);
  // Lets go of the loop that watches the socket (another loop or a blocking call takes over).
  void Unwatch();
  // The socket as the loop that last served the connection watches it.
  struct Watch;

  // True once a client-side failure (lost link, protocol state) makes the connection unusable.
  bool Broken() const { return broken_; }
  // True once a wait for the server on a loop outlived the read or write timeout.
  bool TimedOut() const { return timedOut_; }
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
  Statement* kept(std::string_view sql);
  base::Error stmtFail(Statement& st);
  base::Expected<void> checkArguments(Statement& st, const Params& params);
  // After execution: the counts of a write (0 columns), or the result's columns described
  // and bound.
  base::Expected<unsigned> describe(Statement& st, Outcome& out);
  // Every row of the result, the wanted ones handed to read.onRow; a callback's error ends
  // the handing out and lands in `stopped`, while the rest of the result is still read.
  base::Expected<void> fetchRows(Statement& st, unsigned n, const RowReading& read, Outcome& out,
                                 std::optional<base::Error>& stopped);
  Statement* keepStatement(std::string_view sql, std::unique_ptr<Statement> stmt);
  // Waits on the loop for what the library asked for (MYSQL_WAIT_* flags); returns what came.
  boost::asio::awaitable<int> wait(int status);
  // Runs one call of the library's non-blocking API to its end: `start()` and `resume(events)`
  // return the flags of what the call waits for, 0 once it is done.
  template <class Start, class Resume>
  boost::asio::awaitable<void> drive(Start start, Resume resume);
  base::Error fail(unsigned code, std::string_view sqlState, std::string_view message);

  st_mysql* mysql_;
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> statements_;
  std::chrono::steady_clock::time_point born_;
  bool broken_ = false;
  bool timedOut_ = false;
  std::unique_ptr<Watch> watch_;
};

}  // namespace database
