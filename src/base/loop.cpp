/*
 * Gives each thread an event loop of its own, made on first use.
 */
#include "base/loop.h"

namespace base {

boost::asio::io_context& ThreadLoop() {
  // Concurrency hint 1: only this thread runs the loop.
  thread_local boost::asio::io_context loop(1);
  return loop;
}

}  // namespace base
