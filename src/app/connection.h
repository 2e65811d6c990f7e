#pragma once
// What the listener hands to the two protocol engines (http1.cpp, http2.cpp). Only files of
// app/ include this header: it brings in Asio.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>

#include "app/server.h"
#include "http/http.h"

namespace app {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using TlsStream = net::ssl::stream<tcp::socket>;

// Shared by every connection of one server; connections hold it for as long as they live.
struct ServerState {
  Handler handler;
  net::thread_pool* workers = nullptr;
};

// Runs the handler for `request` on the worker pool, finishes the writer and calls `done`
// with it on `connection` (the connection's strand).
void Dispatch(const std::shared_ptr<ServerState>& state, http::Request request, net::any_io_executor connection,
              std::function<void(http::ResponseWriter)> done);

// Each takes over a connected socket whose executor is a strand of its own.
void StartHttp1(std::shared_ptr<ServerState> state, tcp::socket socket, std::string remoteAddr);
void StartHttp1(std::shared_ptr<ServerState> state, TlsStream stream, std::string remoteAddr);
void StartHttp2(std::shared_ptr<ServerState> state, TlsStream stream, std::string remoteAddr);

}  // namespace app
