#include "models/user.h"

#include "logging/log.h"

namespace models {

base::Expected<User> GetUser(std::string_view email) { return First<User>("email = ?", {email}); }

base::Expected<User> GetUserById(uint64_t id) { return First<User>("id = ?", {id}); }

base::Expected<std::vector<User>> GetAllUsers() { return Find<User>({}, {}, {.orderBy = "id desc"}); }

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

bool UpdateUser(const User& user) {
  if (auto r = Update(user, &User::DisplayName); !r) {
    LOG_ERRORF("更新用户信息失败: %s", r.error());
    return false;
  }
  return true;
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

base::Expected<int64_t> CountAdministrators() { return Count<User>("role = ?", {kAdministrator}); }

base::Expected<void> DeleteUser(std::string_view email) {
  if (auto r = SoftDelete<User>("email = ?", {email}); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace models
