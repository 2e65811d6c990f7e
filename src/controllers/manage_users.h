/*
 * Request bodies for the administrators' add-user and delete-user handlers; each struct's Fields()
 * gives the body name that every member is read under.
 */
#pragma once
// Administrators add, invite and delete users.
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "auth/verification.h"
#include "base/fields.h"
#include "http/answer.h"

namespace controllers {

struct AddUserInfo {
  std::string Email;
  std::string Role;  // "1" publisher, "2" administrator
  std::string DisplayName;
  static constexpr auto Fields() {
    return std::tuple{base::Field{"email", &AddUserInfo::Email}, base::Field{"role", &AddUserInfo::Role},
                      base::Field{"display_name", &AddUserInfo::DisplayName}};
  }
};

// Only an address identifies the user to delete; the handler puts it into canonical form before
// the lookup.
struct DeleteUserInfo {
  std::string Email;
  static constexpr auto Fields() { return std::tuple{base::Field{"email", &DeleteUserInfo::Email}}; }
};

boost::asio::awaitable<http::Answer> AddUser(const AddUserInfo& req);
boost::asio::awaitable<http::Answer> DeleteUser(const auth::JWTCustomClaims& claims, const DeleteUserInfo& req);

}  // namespace controllers
