#pragma once
#include <string>

#include "models/model.h"

namespace models {

// 1 publisher, 2 administrator; 0 is no role.
using RoleLevel = int64_t;
inline constexpr RoleLevel kPublisher = 1;
inline constexpr RoleLevel kAdministrator = 2;

struct User : Model {
  std::string Email;
  RoleLevel Role = 0;
  std::string DisplayName;

  static constexpr std::string_view kTable = "users";
  static constexpr auto Fields() {
    return std::tuple_cat(CommonFields<User>(),
                          std::tuple{Field{"Email", &User::Email, "email", "varchar(255) NOT NULL"},
                                     Field{"Role", &User::Role, "role", "bigint"},
                                     Field{"DisplayName", &User::DisplayName, "display_name",
                                           "varchar(128) DEFAULT '用户'"}});
  }
  static constexpr auto Indexes() {
    return std::tuple{Index{"idx_users_deleted_at", "deleted_at"}, Index{"idx_users_email", "email", true}};
  }
};

}  // namespace models
