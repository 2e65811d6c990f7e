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
  int64_t PoolWaitTimeout = 0;  // milliseconds a borrower waits for a free connection; 0: 5000
  // Limits on asking for sign-in codes and on trying them, kept in Redis so that every venue
  // process shares them. Per address: one code mail per code_interval seconds and at most
  // codes_per_hour mails in an hour; per client address: at most client_tries_per_minute
  // code requests and sign-in tries together. 0 switches a limit off.
  int64_t CodeInterval = 60, CodesPerHour = 5, ClientTriesPerMinute = 30;
  // Wrong sign-in codes an address may get in a day, whatever codes it is sent: past it every
  // sign-in of the address is refused until the day is over. 0 switches it off.
  int64_t FailedTriesPerDay = 20;
  // Engagement reports a client address may send in a minute (a page sends one every 15 s
  // at most, so this leaves room for a few dozen visitors behind one address). 0: no limit.
  int64_t ClientBeaconsPerMinute = 240;
  // Upload-credential requests a user may make in a minute (each one the cloud answers holds
  // one of the few threads that also serve uploads and media deletion). 0: no limit.
  int64_t StsRequestsPerMinute = 5;
  static constexpr auto Fields() {
    return std::tuple{Field{"max_idle", &Settings::MaxIdle},
                      Field{"max_active", &Settings::MaxActive},
                      Field{"idle_timeout", &Settings::IdleTimeout},
                      Field{"address", &Settings::Address},
                      Field{"password", &Settings::Password},
                      Field{"dial_read_timeout", &Settings::DialReadTimeout},
                      Field{"dial_write_timeout", &Settings::DialWriteTimeout},
                      Field{"dial_connect_timeout", &Settings::DialConnectTimeout},
                      Field{"database", &Settings::Database},
                      Field{"pool_wait_timeout", &Settings::PoolWaitTimeout},
                      Field{"code_interval", &Settings::CodeInterval},
                      Field{"codes_per_hour", &Settings::CodesPerHour},
                      Field{"client_tries_per_minute", &Settings::ClientTriesPerMinute},
                      Field{"client_beacons_per_minute", &Settings::ClientBeaconsPerMinute},
                      Field{"failed_tries_per_day", &Settings::FailedTriesPerDay},
                      Field{"sts_requests_per_minute", &Settings::StsRequestsPerMinute}};
  }
};

}  // namespace cache
