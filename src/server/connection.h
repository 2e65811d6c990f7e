#pragma once
// What the listener hands to the two protocol engines (http1.cpp, http2.cpp). Only files of
// server/ include this header: it brings in Asio.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/workers.h"
#include "http/http.h"
#include "server/server.h"

namespace server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using TlsStream = net::ssl::stream<tcp::socket>;

// Shared by every connection of one server; connections hold it for as long as they live.
struct ServerState {
  Handler handler;
  base::Workers* workers = nullptr;
  ServerOptions options;

  // Open connections, in total and per client address (without the port).
  std::atomic<size_t> open{0};
  // Handlers handed to the worker pool or started on a loop, and not yet finished.
  std::atomic<size_t> pending{0};
  // Requests dispatched whose answer has not yet left (see InFlight); a graceful stop waits
  // for none to remain. Once stopping, HTTP/1 connections close after their answer.
  std::atomic<size_t> inFlight{0};
  std::atomic<bool> stopping{false};
  size_t maxOpen = 0;  // options.maxConnections, lowered to fit the descriptor limit
  std::mutex perClientMutex;
  std::unordered_map<std::string, size_t> perClient;
};

// Holds one place among the open connections for as long as it lives; a protocol engine
// keeps it with its connection.
class ConnectionSlot {
 public:
  // nullptr when a cap is reached.
  static std::shared_ptr<ConnectionSlot> Take(const std::shared_ptr<ServerState>& state, std::string client);
  ~ConnectionSlot();
  ConnectionSlot(std::shared_ptr<ServerState> state, std::string client)
      : state_(std::move(state)), client_(std::move(client)) {}

 private:
  std::shared_ptr<ServerState> state_;
  std::string client_;
};
using Slot = std::shared_ptr<ConnectionSlot>;

// Counts one request as in flight for as long as it lives.
class InFlight {
 public:
  explicit InFlight(std::shared_ptr<ServerState> state) : state_(std::move(state)) { ++state_->inFlight; }
  ~InFlight() { --state_->inFlight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::shared_ptr<ServerState> state_;
};

// Runs the handler here and now and finishes the writer; a throw becomes a 500.
http::ResponseWriter RunHandler(const ServerState& state, http::Request& request);

// Runs the handler for `request` on the worker pool, finishes the writer and calls `done`
// with it on `connection` (the connection's loop).
// When `cancelled` is set to true before a worker takes the request (an HTTP/2 stream reset by
// the peer), the handler is not run and `done` gets an empty writer.
// With `startHere`, the caller is on `connection`'s loop outside any callback that must end
// first (an HTTP/1 connection between its read and its write): a route on the loop then
// starts at once, not after a turn of the loop; `done` is still never called from within.
void Dispatch(const std::shared_ptr<ServerState>& state, http::Request request, net::any_io_executor connection,
              std::function<void(http::ResponseWriter)> done, std::shared_ptr<std::atomic<bool>> cancelled = nullptr,
              bool startHere = false);

// Each takes over a connected socket whose executor is its event loop, run by one thread.
void StartHttp1(std::shared_ptr<ServerState> state, Slot slot, tcp::socket socket, std::string remoteAddr);
void StartHttp1(std::shared_ptr<ServerState> state, Slot slot, TlsStream stream, std::string remoteAddr);
void StartHttp2(std::shared_ptr<ServerState> state, Slot slot, TlsStream stream, std::string remoteAddr);

}  // namespace server
