#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <exception>

#include "logging/log.h"
#include "server/connection.h"

namespace server {
namespace {

http::ResponseWriter internalError() {
  http::ResponseWriter writer;
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.WriteHeader(500);
  writer.Write("500 Internal Server Error");
  writer.Finish();
  return writer;
}

// A request answered on its connection's loop, start to end.
net::awaitable<void> runOnLoop(std::shared_ptr<ServerState> state, http::Request request,
                               std::function<void(http::ResponseWriter)> done,
                               std::shared_ptr<std::atomic<bool>> cancelled) {
  http::ResponseWriter writer;
  bool failed = false;
  if (!cancelled || !cancelled->load()) {
    try {
      co_await state->options.loopHandler(request, writer);
      writer.Finish();
    } catch (const std::exception& e) {
      LOG_ERROR("listener: handler failed:", e.what());
      failed = true;
    } catch (...) {
      LOG_ERROR("listener: handler failed with a non-standard exception");
      failed = true;
    }
  }
  if (failed) writer = internalError();
  state->pending.fetch_sub(1);
  done(std::move(writer));
}

}  // namespace

http::ResponseWriter RunHandler(const ServerState& state, http::Request& request) {
  http::ResponseWriter writer;
  try {
    state.handler(request, writer);
    writer.Finish();
  } catch (const std::exception& e) {
    // Handlers report failures as values; this only keeps a stray exception from taking
    // the thread down with it.
    LOG_ERROR("listener: handler failed:", e.what());
    writer = internalError();
  } catch (...) {
    LOG_ERROR("listener: handler failed with a non-standard exception");
    writer = internalError();
  }
  return writer;
}

void Dispatch(const std::shared_ptr<ServerState>& state, http::Request request, net::any_io_executor connection,
              std::function<void(http::ResponseWriter)> userDone, std::shared_ptr<std::atomic<bool>> cancelled,
              bool startHere) {
  // In flight until the connection has taken the answer (HTTP/1 counts its write on top).
  auto counted = std::make_shared<InFlight>(state);
  std::function<void(http::ResponseWriter)> done = [counted = std::move(counted), userDone = std::move(userDone)](
                                                       http::ResponseWriter w) { userDone(std::move(w)); };
  // Posted, never run inline: the caller may be inside the HTTP/2 session's callbacks.
  if (state->options.quick && state->options.quick(request)) {
    net::post(connection, [state, request = std::move(request), done = std::move(done)]() mutable {
      done(RunHandler(*state, request));
    });
    return;
  }
  // Requests in the hands of a handler, on a worker, queued for one or on their loop, are
  // bounded together: past the bound a frozen dependency is answered 503 at once.
  size_t limit = state->options.maxQueued == 0 ? SIZE_MAX : state->options.workers + state->options.maxQueued;
  if (state->pending.fetch_add(1) >= limit) {
    state->pending.fetch_sub(1);
    http::ResponseWriter writer;
    writer.Header().Set("Content-Type", "application/json; charset=utf-8");
    writer.Header().Set("Retry-After", "1");
    writer.WriteHeader(503);
    writer.Write(R"({"error":"server busy"})");
    writer.Finish();
    net::post(connection, [writer = std::move(writer), done = std::move(done)]() mutable { done(std::move(writer)); });
    return;
  }
  if (state->options.onLoop && state->options.loopHandler && state->options.onLoop(request)) {
    // The coroutine runs here up to its first wait; one that ends without waiting hands its
    // answer over after a turn of the loop (co_spawn's own), so `done` never runs in here.
    if (startHere) {
      net::co_spawn(connection, runOnLoop(state, std::move(request), std::move(done), std::move(cancelled)),
                    net::detached);
      return;
    }
    net::post(connection, [state, request = std::move(request), connection, done = std::move(done),
                           cancelled = std::move(cancelled)]() mutable {
      net::co_spawn(connection, runOnLoop(state, std::move(request), std::move(done), std::move(cancelled)),
                    net::detached);
    });
    return;
  }
  state->workers->Post([state, request = std::move(request), connection = std::move(connection), done = std::move(done),
                        cancelled = std::move(cancelled)]() mutable {
    http::ResponseWriter writer;
    if (!cancelled || !cancelled->load()) writer = RunHandler(*state, request);
    state->pending.fetch_sub(1);
    net::post(connection, [writer = std::move(writer), done = std::move(done)]() mutable { done(std::move(writer)); });
  });
}

}  // namespace server
