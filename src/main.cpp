// Start-up runs in one fixed order, each step complete before the next; a failing step
// ends the process with its own line on the console or in the log.
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "app/app.h"
#include "cache/redis.h"
#include "config/config.h"
#include "database/database.h"
#include "logging/log.h"
#include "models/schema.h"
#include "routers/router.h"
#include "utils/aliyun.h"

int main() {
  // A peer that vanished mid-write must cost an error code, never the process.
  std::signal(SIGPIPE, SIG_IGN);
  config::Load();
  logging::Init(config::Conf().Log.Level);
  cache::Setup();
  database::Setup();
  models::MigrateTables();
  utils::SetupObjectStorage();
  routers::InitRouter();

  auto ns = std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
  std::srand(static_cast<unsigned>(ns));
  app::Run();
  return 0;
}
