#pragma once
// The weekly replacement of the log file at local midnight.
#include <chrono>

#include "base/time.h"

namespace logging {

inline constexpr std::chrono::seconds kRotationPeriod{7 * 24 * 3600};

// Span from `now` to 00:00:00.000 local time of the calendar date that `now + howOften` falls on.
std::chrono::milliseconds calculateTimeSpan(std::chrono::milliseconds howOften, base::Timestamp now);
inline std::chrono::milliseconds calculateTimeSpan(std::chrono::milliseconds howOften) {
  return calculateTimeSpan(howOften, base::Now());
}

// The rotation task: sleeps until the next rotation moment, opens the new day's file,
// installs it, closes the previous one; for ever. Runs on a thread of its own.
void RotateLogs(std::chrono::milliseconds howOften);

}  // namespace logging
