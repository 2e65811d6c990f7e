#pragma once
// Where the database is and how many connections the pool keeps; the "mysql" section of the
// configuration file.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/fields.h"

namespace database {

using base::Field;

// A read replica of the primary, reached with the primary's user, password and database.
struct ReplicaAddress {
  std::string Host;
  int64_t Port = 0;  // absent or 0: 3306
  static constexpr auto Fields() {
    return std::tuple{Field{"host", &ReplicaAddress::Host}, Field{"port", &ReplicaAddress::Port}};
  }
};

struct Settings {
  std::string UserName, Password, Database, Host;
  int64_t MaxIdle = 0, MaxConn = 0;
  // Milliseconds; absent or 0 takes the default beside each. A borrower's wait for a free
  // connection (5000), opening a connection (10000), and each read or write of a statement
  // (30000), so that a frozen server fails requests instead of holding them.
  int64_t PoolWaitTimeout = 0, ConnectTimeout = 0, ReadTimeout = 0, WriteTimeout = 0;
  // Replicas that serve the reads every visitor sees alike, each with a pool of the bounds
  // above. One is read only while it lags at most ReplicaMaxLag seconds (absent or 0: 5), as
  // checked every ReplicaCheckInterval milliseconds (absent or 0: 2000).
  std::vector<ReplicaAddress> Replicas;
  int64_t ReplicaMaxLag = 0, ReplicaCheckInterval = 0;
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
                      Field{"write_timeout", &Settings::WriteTimeout},
                      Field{"replicas", &Settings::Replicas},
                      Field{"replica_max_lag", &Settings::ReplicaMaxLag},
                      Field{"replica_check_interval", &Settings::ReplicaCheckInterval}};
  }
};

}  // namespace database
