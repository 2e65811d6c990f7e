#pragma once
// A private database on the MariaDB that scripts/services starts, named after the process
// so that parallel test runs never meet; dropped again at the end.
//
//   VENUE_MYSQL_HOST, VENUE_MYSQL_PORT, VENUE_MYSQL_USER, VENUE_MYSQL_PASSWORD
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "database/database.h"
#include "database/settings.h"
#include "test_support.h"

namespace testing_db {

inline const char* kMissing =
    "VENUE_MYSQL_HOST/PORT/USER/PASSWORD are not set; run scripts/services start and source .state/services.env";

// The server's address and account, without a database; nullopt when not configured.
inline std::optional<database::Settings> ServerConfig() {
  const char* host = std::getenv("VENUE_MYSQL_HOST");
  const char* port = std::getenv("VENUE_MYSQL_PORT");
  const char* user = std::getenv("VENUE_MYSQL_USER");
  const char* password = std::getenv("VENUE_MYSQL_PASSWORD");
  if (!host || !port || !user || !password || !*host || !*port) return std::nullopt;
  database::Settings c;
  c.Host = std::string(host) + ":" + port;
  c.UserName = user;
  c.Password = password;
  c.MaxIdle = 4;
  c.MaxConn = 16;
  return c;
}

class Scratch {
 public:
  // Creates venue_it_<pid>_<suffix> (dropping a leftover of the same name first).
  static std::unique_ptr<Scratch> Create(const std::string& suffix) {
    auto server = ServerConfig();
    if (!server) return nullptr;
    auto admin = database::Open(*server);
    if (!admin) return nullptr;
    auto s = std::unique_ptr<Scratch>(new Scratch(*admin, *server));
    s->name_ = "venue_it_" + std::to_string(::getpid()) + "_" + suffix;
    // Identifiers cannot be bound; the name is made here from digits and our own suffix.
    (*admin)->ExecOnce("DROP DATABASE IF EXISTS `" + s->name_ + "`");
    if (!(*admin)->ExecOnce("CREATE DATABASE `" + s->name_ + "` CHARACTER SET utf8mb4")) return nullptr;
    return s;
  }
  ~Scratch() { admin_->ExecOnce("DROP DATABASE IF EXISTS `" + name_ + "`"); }

  const std::string& Name() const { return name_; }
  // Settings for a pool on this database.
  database::Settings Config(int64_t maxIdle = 4, int64_t maxConn = 16) const {
    database::Settings c = server_;
    c.Database = name_;
    c.MaxIdle = maxIdle;
    c.MaxConn = maxConn;
    return c;
  }
  // A pool on the server without a database: for KILL, PROCESSLIST and the like.
  database::Pool& Admin() { return *admin_; }

 private:
  Scratch(std::shared_ptr<database::Pool> admin, database::Settings server)
      : admin_(std::move(admin)), server_(std::move(server)) {}
  std::shared_ptr<database::Pool> admin_;
  database::Settings server_;
  std::string name_;
};

}  // namespace testing_db
