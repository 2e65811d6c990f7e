#pragma once
// Runs a coroutine to its end on the calling thread, for callers that are not coroutines
// themselves (handlers on the worker pool, start-up, tests). Each thread has an event loop
// of its own for this, so the coroutine's waits are its own and nothing is handed across.
// Never called on an event loop's own thread: that loop would stand still meanwhile.
//
//   base::Expected<int64_t> n = base::Wait(CountSomethingAsync(...));
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace base {

// This thread's loop for Wait.
boost::asio::io_context& ThreadLoop();

template <class T>
T Wait(boost::asio::awaitable<T> task) {
  boost::asio::io_context& loop = ThreadLoop();
  std::optional<T> out;
  std::exception_ptr thrown;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) out.emplace(std::move(value));
  });
  loop.restart();
  loop.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*out);
}

inline void Wait(boost::asio::awaitable<void> task) {
  boost::asio::io_context& loop = ThreadLoop();
  std::exception_ptr thrown;
  boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) { thrown = e; });
  loop.restart();
  loop.run();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace base
