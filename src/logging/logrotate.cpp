#include "logging/logrotate.h"

#include <algorithm>
#include <thread>

#include "logging/log.h"
#include "logging/log_internal.h"

namespace logging {

std::chrono::milliseconds calculateTimeSpan(std::chrono::milliseconds howOften, base::Timestamp now) {
  base::LocalTime then = base::ToLocal(base::Timestamp{now.ms + howOften.count()});
  // mktime with tm_isdst = -1 (inside FromLocal) finds the offset in force at that midnight,
  // so a week that crosses a change of daylight saving time still ends at local 00:00.
  base::Timestamp midnight = base::FromLocal(then.year, then.month, then.day, 0, 0, 0, 0);
  return std::chrono::milliseconds(midnight.ms - now.ms);
}

void RotateLogs(std::chrono::milliseconds howOften) {
  internal::RotateLoop(howOften, internal::TakeCurrentFile(), internal::SystemClock());
}

namespace internal {

RotationClock SystemClock() {
  RotationClock clock;
  clock.now = [] { return base::Now(); };
  clock.waitUntil = [](base::Timestamp target) {
    for (;;) {
      int64_t remaining = target.ms - base::Now().ms;
      if (remaining <= 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(remaining, 60'000)));
    }
  };
  return clock;
}

FilePtr RotateLoop(std::chrono::milliseconds howOften, FilePtr current, const RotationClock& clock) {
  base::Timestamp now = clock.now();
  base::Timestamp target{now.ms + calculateTimeSpan(howOften, now).count()};
  while (clock.waitUntil(target)) {
    // 1. a new file, named by the new date, and a new pair of outputs installed
    auto fresh = StartNewLogger(clock.now());
    if (!fresh) PlainFatal("error opening file: " + fresh.error().message);
    // 2. re-arm
    now = clock.now();
    target = base::Timestamp{now.ms + calculateTimeSpan(howOften, now).count()};
    // 3. let go of the previous file; it closes once no record still writes to it
    current = std::move(*fresh);
  }
  return current;
}

}  // namespace internal
}  // namespace logging
