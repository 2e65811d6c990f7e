#pragma once
// The SMTP server and the sender of every mail; the "smtp" section of the configuration file.
#include <cstdint>
#include <string>
#include <tuple>

#include "base/fields.h"

namespace mail {

using base::Field;

struct Settings {
  std::string FromEmail, Host;
  int64_t Port = 0;
  std::string UserName, Password;
  static constexpr auto Fields() {
    return std::tuple{Field{"fromemail", &Settings::FromEmail}, Field{"host", &Settings::Host},
                      Field{"port", &Settings::Port}, Field{"username", &Settings::UserName},
                      Field{"password", &Settings::Password}};
  }
};

}  // namespace mail
