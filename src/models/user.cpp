/*
 * User storage operations, each a coroutine with a blocking twin that runs it through base::Wait.
 * Lookups and counts see only live users. The role-granting helpers first try to bring back a
 * soft-deleted user of the email before inserting a new one. The int and bool results log their
 * errors and reduce them to a code.
 */
#include "models/user.h"

#include "base/loop.h"
#include "logging/log.h"

namespace models {

// The values are named lists: GCC 12 cannot build a braced list inside an await.
base::Expected<User> GetUser(std::string_view email) { return base::Wait(GetUserAsync(email)); }
boost::asio::awaitable<base::Expected<User>> GetUserAsync(std::string_view email) {
  Params params{email};
  // Resolves to kRecordNotFound when no live user has the email, because a deleted user is not
  // seen.
  co_return co_await FirstAsync<User>(database::DB(), "email = ?", params);
}

base::Expected<User> GetUserById(uint64_t id) { return base::Wait(GetUserByIdAsync(id)); }
boost::asio::awaitable<base::Expected<User>> GetUserByIdAsync(uint64_t id) {
  Params params{id};
  co_return co_await FirstAsync<User>(database::DB(), "id = ?", params);
}

base::Expected<std::vector<User>> GetAllUsers() { return base::Wait(GetAllUsersAsync()); }
boost::asio::awaitable<base::Expected<std::vector<User>>> GetAllUsersAsync() {
  Params none;
  // With no condition this returns all live users, highest id first.
  co_return co_await FindAsync<User>(database::DB(), {}, none, {.orderBy = "id desc"});
}

int AddUser(User& user) { return base::Wait(AddUserAsync(user)); }
// Returns 0 when the user is added, -1 when a live user of that email already exists and -2 when
// the insert fails. On 0, user carries the new ID and timestamps.
boost::asio::awaitable<int> AddUserAsync(User& user) {
  if (auto existing = co_await GetUserAsync(user.Email)) {
    LOG_ERRORF("该用户(%s)已存在，不可重复创建.", user.Email);
    co_return -1;
  }
  if (auto r = co_await CreateAsync(user); !r) {
    LOG_ERRORF("Create user failed: %s", r.error());
    co_return -2;
  }
  co_return 0;
}

bool UpdateUser(const User& user) { return base::Wait(UpdateUserAsync(user)); }
boost::asio::awaitable<bool> UpdateUserAsync(const User& user) {
  // Writes only DisplayName and updated_at. A missing or deleted row matches 0 rows and still
  // yields true.
  if (auto r = co_await UpdateAsync(user, &User::DisplayName); !r) {
    LOG_ERRORF("更新用户信息失败: %s", r.error());
    co_return false;
  }
  co_return true;
}

namespace {

// A deleted user of the address comes back with the role; else a new one is added.
boost::asio::awaitable<std::optional<User>> addWithRole(std::string email, std::string displayName, RoleLevel role) {
  User user;
  user.Email = std::move(email);
  user.Role = role;
  user.DisplayName = displayName.empty() ? getDisplayName() : std::move(displayName);
  // The values follow the marks in order: role, display_name, updated_at, email.
  Params params{user.Role, user.DisplayName, CurrentTime(), user.Email};
  // Only a deleted row of the email is touched. A live user stays as it is, so the later add
  // returns -1 and the result is nullopt.
  auto restored = co_await database::ExecAsync(
      "UPDATE users SET deleted_at = NULL, role = ?, display_name = ?, updated_at = ? "
      "WHERE email = ? AND deleted_at IS NOT NULL",
      params);
  // A failed statement is treated like finding no deleted row, and the user is then added.
  if (restored && restored->affectedRows > 0) {
    if (auto back = co_await GetUserAsync(user.Email)) co_return std::move(*back);
  }
  if (co_await AddUserAsync(user) != 0) co_return std::nullopt;
  co_return user;
}

}  // namespace

std::optional<User> AddAdministrator(std::string_view email, std::string_view displayName) {
  return base::Wait(AddAdministratorAsync(std::string(email), std::string(displayName)));
}
boost::asio::awaitable<std::optional<User>> AddAdministratorAsync(std::string email, std::string displayName) {
  co_return co_await addWithRole(std::move(email), std::move(displayName), kAdministrator);
}

std::optional<User> AddPublisher(std::string_view email, std::string_view displayName) {
  return base::Wait(AddPublisherAsync(std::string(email), std::string(displayName)));
}
boost::asio::awaitable<std::optional<User>> AddPublisherAsync(std::string email, std::string displayName) {
  co_return co_await addWithRole(std::move(email), std::move(displayName), kPublisher);
}

// A fixed prefix plus the current time in milliseconds, so two calls in one millisecond give the
// same name.
std::string getDisplayName() { return "用户" + std::to_string(base::Now().ms); }

base::Expected<int64_t> CountAdministrators() { return base::Wait(CountAdministratorsAsync()); }
boost::asio::awaitable<base::Expected<int64_t>> CountAdministratorsAsync() {
  Params params{kAdministrator};
  co_return co_await CountAsync<User>("role = ?", params);
}

base::Expected<void> DeleteUser(std::string_view email) { return base::Wait(DeleteUserAsync(email)); }
// Marks every live user of the email as deleted, and succeeds even when none matched.
boost::asio::awaitable<base::Expected<void>> DeleteUserAsync(std::string_view email) {
  Params params{email};
  if (auto r = co_await SoftDeleteAsync<User>("email = ?", params); !r) co_return std::unexpected(r.error());
  co_return base::Expected<void>{};
}

}  // namespace models
