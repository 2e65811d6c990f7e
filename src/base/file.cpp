/*
 * Reads a whole file with POSIX calls and turns errno values into lower-case text for error
 * messages.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only the first letter is lowered, and not when the second is upper case too, so a text that
  // opens with an acronym keeps it.
  if (!s.empty() && !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Expected<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  std::string data;
  struct stat st {};
  // The fstat size only reserves memory; reading runs until read returns 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is kept before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace base
