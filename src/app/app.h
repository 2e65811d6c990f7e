#pragma once
#include <future>
#include <string>

namespace app {

// Serves on the configured listener until it fails, then closes the Redis pool.
void Run();

// Serve on `address` (host:port) until the listener fails, then fulfil `done`.
void runHttp(const std::string& address, std::promise<void>* done);
void runHttps(const std::string& address, std::promise<void>* done);

}  // namespace app
