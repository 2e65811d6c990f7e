/*
 * Runs the single configured listener, plain HTTP or TLS, on a thread of its own, waits for it to
 * stop, then closes the Redis cache. Run checks the net config and picks runHttp or runHttps. Each
 * of them fulfils the shared promise once Serve returns.
 */
#include "app/app.h"

#include <thread>

#include "app/server.h"
#include "cache/redis.h"
#include "config/config.h"
#include "logging/log.h"
#include "routers/router.h"

namespace app {
namespace {

ServerOptions optionsFor(const std::string& address) {
  ServerOptions options;
  size_t colon = address.rfind(':');
  options.host = address.substr(0, colon);
  options.port = address.substr(colon + 1);
  return options;
}

}  // namespace

void runHttp(const std::string& address, std::promise<void>* done) {
  std::string err = Serve(optionsFor(address), &routers::Serve);
  LOG_ERROR("HTTP listener stopped:", err);
  done->set_value();
}

void runHttps(const std::string& address, std::promise<void>* done) {
  const auto& cert = config::Conf().Certificate;
  if (cert.ServerCrt.empty() || cert.ServerPrivateKey.empty()) LOG_FATAL("Read certificate config info failed.");
  ServerOptions options = optionsFor(address);
  options.tls = true;
  options.certFile = cert.ServerCrt;
  options.keyFile = cert.ServerPrivateKey;
  std::string err = Serve(options, &routers::Serve);
  LOG_ERROR("HTTPS listener stopped:", err);
  done->set_value();
}

void Run() {
  const auto& conf = config::Conf().App;
  // Any net other than exactly "http" or "https" would start no listener at all.
  if (conf.HttpPort.empty() || (conf.NetType != "http" && conf.NetType != "https"))
    LOG_FATAL("Read net config info failed.");
  std::string address = "0.0.0.0:" + conf.HttpPort;

  std::promise<void> done;
  // The listener gets a pointer to `done`, which lives on this stack; the join below keeps it
  // alive until the thread ends.
  std::thread listener(conf.NetType == "http" ? runHttp : runHttps, address, &done);
  // The promise is set only after Serve has returned and its reason has been logged, so join
  // follows at once.
  done.get_future().wait();
  listener.join();
  cache::Close();
}

}  // namespace app
