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
  static constexpr auto Fields() {
    return std::tuple{Field{"dbuser", &Settings::UserName}, Field{"dbpwd", &Settings::Password},
                      Field{"dbname", &Settings::Database}, Field{"dbhost", &Settings::Host},
                      Field{"maxidle", &Settings::MaxIdle},  Field{"maxconn", &Settings::MaxConn}};
  }
};

}  // namespace database
