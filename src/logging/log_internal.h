#pragma once
// Internals of the logger that logrotate.cpp and the unit tests reach: the line layout,
// the pair of outputs, StartNewLogger and the rotation loop with its clock replaceable.
// Nothing outside src/logging and tests/ should include this header.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "logging/log.h"

namespace logging::internal {

// One open log file. The descriptor is closed when the last holder lets go: the rotation
// task holds the current file, and every installed file output holds its own file, so a
// record that is still being written to the previous file never meets a closed (or
// reused) descriptor.
struct LogFile {
  LogFile(int fd, std::string path) : fd(fd), path(std::move(path)) {}
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  const int fd;
  const std::string path;
};
using FilePtr = std::shared_ptr<LogFile>;

// One record as a line: [colour] time " ▶ " LEVL " " file:line " " function ": " message [newline].
std::string FormatLine(Level level, const Site& site, base::Timestamp time, std::string_view message, bool colour);

// "logs/log_2022-05-10.log" for the local date of `t`.
std::string LogFileName(base::Timestamp t);

// Go's text of a failed open: "open logs/log_2022-05-10.log: permission denied".
std::string OpenErrorText(std::string_view path, int err);

// The level and the console descriptor that the next StartNewLogger builds its outputs with.
// Init sets (level, 2); tests may point the console at a file of their own.
void SetLoggerConfig(Level level, int consoleFd);

// Opens the file named by the local date of `now` (append, create, 0666 before the umask),
// builds the console and file outputs with the configured level and installs them as one
// step. Returns the open file, or the error text of the failed open (nothing installed).
base::Expected<FilePtr> StartNewLogger(base::Timestamp now);

// Installs a pair of outputs as one step: the console output writing to `consoleFd` with
// colour, and, when `file` is set, the file output writing to it without colour.
void InstallOutputs(Level level, int consoleFd, FilePtr file);

// Back to the state before Init: console only (standard error) at ERROR, no file, the
// configuration (ERROR, 2) and no current file. For tests.
void ResetToDefault();

// The file that Init opened, handed to the rotation task (empty when Init did not run).
FilePtr TakeCurrentFile();

// The clock of the rotation task.
struct RotationClock {
  std::function<base::Timestamp()> now;
  // Returns once now() has reached `target`; false ends the loop (tests only; the real
  // clock always answers true).
  std::function<bool(base::Timestamp target)> waitUntil;
};

// The wall clock: waits in steps of at most a minute and checks the wall clock after each,
// so neither an early wake-up nor a clock that was set meanwhile rotates on the wrong date.
RotationClock SystemClock();

// RotateLogs with its clock given: waits for the rotation moment, runs StartNewLogger,
// re-arms with calculateTimeSpan(howOften), then lets go of the previous file; repeats
// while waitUntil answers true. Returns the file held at the end. A failed open writes
// "error opening file: ..." with the plain logger and ends the process with status 1.
FilePtr RotateLoop(std::chrono::milliseconds howOften, FilePtr current, const RotationClock& clock);

}  // namespace logging::internal
