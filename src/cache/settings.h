#pragma once
// The Redis server and the pool's limits; the "redis" section of the configuration file.
#include <cstdint>
#include <string>
#include <tuple>

#include "base/fields.h"

namespace cache {

using base::Field;

struct Settings {
  int64_t MaxIdle = 0, MaxActive = 0, IdleTimeout = 0;  // IdleTimeout in milliseconds
  std::string Address, Password;
  int64_t DialReadTimeout = 0, DialWriteTimeout = 0, DialConnectTimeout = 0;  // milliseconds
  int64_t Database = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"max_idle", &Settings::MaxIdle},
                      Field{"max_active", &Settings::MaxActive},
                      Field{"idle_timeout", &Settings::IdleTimeout},
                      Field{"address", &Settings::Address},
                      Field{"password", &Settings::Password},
                      Field{"dial_read_timeout", &Settings::DialReadTimeout},
                      Field{"dial_write_timeout", &Settings::DialWriteTimeout},
                      Field{"dial_connect_timeout", &Settings::DialConnectTimeout},
                      Field{"database", &Settings::Database}};
  }
};

}  // namespace cache
