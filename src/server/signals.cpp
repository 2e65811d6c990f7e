#include <pthread.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <string>
#include <thread>

#include "logging/log.h"
#include "server/server.h"

namespace server {
namespace {

sigset_t stopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  return stop;
}

}  // namespace

void BlockStopSignals() {
  sigset_t stop = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

std::string Serve(const ServerOptions& options, Handler handler) {
  Server server(options, std::move(handler));
  auto port = server.Listen();
  if (!port) return port.error().message;
  // One thread of its own takes SIGTERM and SIGINT, the only one that unblocks them: a signal
  // that arrived during start-up has waited, pending, for this moment. The server then stops
  // gracefully; a second signal finds nobody waiting and changes nothing.
  boost::asio::io_context signalLoop(1);
  boost::asio::signal_set signals(signalLoop, SIGTERM, SIGINT);
  bool signalled = false;
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    LOG_NOTICE("listener: stopping on signal", sig, "; answering the requests in flight");
    signalled = true;
    server.Shutdown(options.stopTimeout);
  });
  std::thread watcher([&] {
    sigset_t stop = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    signalLoop.run();
  });
  std::string why = server.Run();
  // The listener may have ended on its own (it failed): the watcher ends with it.
  boost::asio::post(signalLoop, [&] { signals.cancel(); });
  watcher.join();
  return signalled ? std::string(kStoppedBySignal) : why;
}

}  // namespace server
