#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/model.h"
#include "models/record.h"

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
    return std::tuple_cat(
        CommonFields<User>(),
        std::tuple{Field{"Email", &User::Email, "email", "varchar(255) NOT NULL"},
                   Field{"Role", &User::Role, "role", "bigint"},
                   Field{"DisplayName", &User::DisplayName, "display_name", "varchar(128) DEFAULT '用户'"}});
  }
  static constexpr auto Indexes() {
    return std::tuple{Index{"idx_users_deleted_at", "deleted_at"}, Index{"idx_users_email", "email", true}};
  }
};

// The live user with that address, compared under the column's collation.
// Each operation's Async form is the same operation awaited on the caller's loop.
base::Expected<User> GetUser(std::string_view email);
boost::asio::awaitable<base::Expected<User>> GetUserAsync(std::string_view email);
base::Expected<User> GetUserById(uint64_t id);
boost::asio::awaitable<base::Expected<User>> GetUserByIdAsync(uint64_t id);
// Newest first.
base::Expected<std::vector<User>> GetAllUsers();
boost::asio::awaitable<base::Expected<std::vector<User>>> GetAllUsersAsync();
// 0 created, -1 the address is taken by a live user, -2 the insertion failed.
int AddUser(User& user);
boost::asio::awaitable<int> AddUserAsync(User& user);
// Writes the user's display name; false when that failed (logged).
bool UpdateUser(const User& user);
boost::asio::awaitable<bool> UpdateUserAsync(const User& user);
// Adding an address whose user was deleted brings that user (his record number and his
// records) back with the role and display name now given: the deleted row still holds the
// address under its unique index, so a new row could never be inserted.
std::optional<User> AddAdministrator(std::string_view email, std::string_view displayName);
std::optional<User> AddPublisher(std::string_view email, std::string_view displayName);
boost::asio::awaitable<std::optional<User>> AddAdministratorAsync(std::string email, std::string displayName);
boost::asio::awaitable<std::optional<User>> AddPublisherAsync(std::string email, std::string displayName);
// "用户" followed by the current time in milliseconds.
std::string getDisplayName();
// The number of live administrators.
base::Expected<int64_t> CountAdministrators();
boost::asio::awaitable<base::Expected<int64_t>> CountAdministratorsAsync();
// Deletes every live user with that address.
base::Expected<void> DeleteUser(std::string_view email);
boost::asio::awaitable<base::Expected<void>> DeleteUserAsync(std::string_view email);

}  // namespace models
