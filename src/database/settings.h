#pragma once
// Where the database is and how many connections the pool keeps; the "mysql" section of the
// configuration file.
#include <cstdint>
#include <string>
#include <tuple>

#include "base/fields.h"

namespace database {

using base::Field;

struct Settings {
  std::string UserName, Password, Database, Host;
  int64_t MaxIdle = 0, MaxConn = 0;
  // Milliseconds; absent or 0 takes the default beside each. A borrower's wait for a free
  // connection (5000), opening a connection (10000), and each read or write of a statement
  // (30000), so that a frozen server fails requests instead of holding them.
  int64_t PoolWaitTimeout = 0, ConnectTimeout = 0, ReadTimeout = 0, WriteTimeout = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"dbuser", &Settings::UserName},
                      Field{"dbpwd", &Settings::Password},
                      Field{"dbname", &Settings::Database},
                      Field{"dbhost", &Settings::Host},
                      Field{"maxidle", &Settings::MaxIdle},
                      Field{"maxconn", &Settings::MaxConn},
                      Field{"pool_wait_timeout", &Settings::PoolWaitTimeout},
                      Field{"connect_timeout", &Settings::ConnectTimeout},
                      Field{"read_timeout", &Settings::ReadTimeout},
                      Field{"write_timeout", &Settings::WriteTimeout}};
  }
};

}  // namespace database
