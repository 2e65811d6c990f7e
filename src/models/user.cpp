#include "models/user.h"

#include "base/loop.h"
#include "logging/log.h"

namespace models {

// The values are named lists: GCC 12 cannot build a braced list inside an await.
base::Expected<User> GetUser(std::string_view email) { return base::Wait(GetUserAsync(email)); }
boost::asio::awaitable<base::Expected<User>> GetUserAsync(std::string_view email) {
  Params params{email};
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
  co_return co_await FindAsync<User>(database::DB(), {}, none, {.orderBy = "id desc"});
}

int AddUser(User& user) {
  if (auto existing = GetUser(user.Email)) {
    LOG_ERRORF("该用户(%s)已存在，不可重复创建.", user.Email);
    return -1;
  }
  if (auto r = Create(user); !r) {
    LOG_ERRORF("Create user failed: %s", r.error());
    return -2;
  }
  return 0;
}

bool UpdateUser(const User& user) { return base::Wait(UpdateUserAsync(user)); }
boost::asio::awaitable<bool> UpdateUserAsync(const User& user) {
  if (auto r = co_await UpdateAsync(user, &User::DisplayName); !r) {
    LOG_ERRORF("更新用户信息失败: %s", r.error());
    co_return false;
  }
  co_return true;
}

namespace {

std::optional<User> addWithRole(std::string_view email, std::string_view displayName, RoleLevel role) {
  User user;
  user.Email = std::string(email);
  user.Role = role;
  user.DisplayName = displayName.empty() ? getDisplayName() : std::string(displayName);
  auto restored = database::Exec(
      "UPDATE users SET deleted_at = NULL, role = ?, display_name = ?, updated_at = ? "
      "WHERE email = ? AND deleted_at IS NOT NULL",
      {user.Role, user.DisplayName, CurrentTime(), user.Email});
  if (restored && restored->affectedRows > 0) {
    if (auto back = GetUser(user.Email)) return std::move(*back);
  }
  if (AddUser(user) != 0) return std::nullopt;
  return user;
}

}  // namespace

std::optional<User> AddAdministrator(std::string_view email, std::string_view displayName) {
  return addWithRole(email, displayName, kAdministrator);
}

std::optional<User> AddPublisher(std::string_view email, std::string_view displayName) {
  return addWithRole(email, displayName, kPublisher);
}

std::string getDisplayName() { return "用户" + std::to_string(base::Now().ms); }

base::Expected<int64_t> CountAdministrators() { return base::Wait(CountAdministratorsAsync()); }
boost::asio::awaitable<base::Expected<int64_t>> CountAdministratorsAsync() {
  Params params{kAdministrator};
  co_return co_await CountAsync<User>("role = ?", params);
}

base::Expected<void> DeleteUser(std::string_view email) { return base::Wait(DeleteUserAsync(email)); }
boost::asio::awaitable<base::Expected<void>> DeleteUserAsync(std::string_view email) {
  Params params{email};
  if (auto r = co_await SoftDeleteAsync<User>("email = ?", params); !r) co_return std::unexpected(r.error());
  co_return base::Expected<void>{};
}

}  // namespace models
