#include "logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/number.h"
#include "logging/log_internal.h"
#include "logging/logrotate.h"

// Before Init: records at ERROR and CRITICAL go to standard error with the console layout,
// the rest are dropped, and there is no file. So unit tests of other modules, and anything
// that logs before start-up step 2, neither crash nor leave files behind, and still show
// failures. Init replaces this pair with the configured one.

namespace logging {
namespace {

constexpr std::string_view kNames[] = {"CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
constexpr std::string_view kShortNames[] = {"CRIT", "ERRO", "WARN", "NOTI", "INFO", "DEBU"};
constexpr std::string_view kColours[] = {"\x1b[35m", "\x1b[31m", "\x1b[33m", "\x1b[32m", "", "\x1b[36m"};
constexpr std::string_view kArrow = " \xE2\x96\xB6 ";  // " ▶ "

size_t levelIndex(Level level) {
  int i = static_cast<int>(level);
  if (i < 0) return 0;
  if (i > 5) return 5;
  return static_cast<size_t>(i);
}

// Every writer to standard error (console outputs of any pair, the plain logger, panic)
// takes this lock, so console lines never interleave, not even across a rotation.
std::mutex& consoleMutex() {
  static auto* m = new std::mutex;  // never destroyed: usable from any thread until the end
  return *m;
}

struct Output {
  Level level;
  int fd;
  std::mutex* mu;                   // the console lock, or `own`
  std::unique_ptr<std::mutex> own;  // file outputs lock for themselves
  internal::FilePtr file;           // keeps the file open while this output may write to it
};

struct Outputs {
  std::unique_ptr<Output> console;
  std::unique_ptr<Output> file;  // empty before Init
};

std::shared_ptr<const Outputs> makeOutputs(Level level, int consoleFd, internal::FilePtr file) {
  auto outs = std::make_shared<Outputs>();
  outs->console = std::make_unique<Output>(Output{level, consoleFd, &consoleMutex(), nullptr, nullptr});
  if (file) {
    auto own = std::make_unique<std::mutex>();
    std::mutex* mu = own.get();
    int fd = file->fd;
    outs->file = std::make_unique<Output>(Output{level, fd, mu, std::move(own), std::move(file)});
  }
  return outs;
}

struct State {
  // The pair in use; replaced as one step, read by every record. A plain lock around the
  // pointer: libstdc++ 12's std::atomic<std::shared_ptr> unlocks a load with a relaxed
  // order, which is a data race against the next store (ThreadSanitizer reports it).
  mutable std::mutex outputsMu;
  std::shared_ptr<const Outputs> outputs = makeOutputs(Level::Error, STDERR_FILENO, nullptr);

  std::shared_ptr<const Outputs> loadOutputs() const {
    std::lock_guard lock(outputsMu);
    return outputs;
  }
  void storeOutputs(std::shared_ptr<const Outputs> fresh) {
    std::shared_ptr<const Outputs> previous;
    {
      std::lock_guard lock(outputsMu);
      previous = std::exchange(outputs, std::move(fresh));
    }
    // `previous` is released here, outside the lock: the last holder closes its file.
  }
  // The level of the installed pair, for the cheap Enabled test before a message is formed.
  std::atomic<int> level{static_cast<int>(Level::Error)};

  std::mutex configMu;  // guards the next two
  Level configured = Level::Error;
  int consoleFd = STDERR_FILENO;

  std::mutex currentMu;  // guards `current`
  internal::FilePtr current;
};

State& state() {
  static auto* s = new State;  // never destroyed: the rotation task may outlive static destruction
  return *s;
}

// One whole line under the output's lock. A failed write is ignored; a short write (which
// a regular file or terminal hardly ever makes) is continued under the same lock so the
// line still comes out whole.
void writeWhole(int fd, std::mutex& mu, std::string_view data) {
  std::lock_guard lock(mu);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string plainPrefix(base::Timestamp t) {
  base::LocalTime l = base::ToLocal(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", l.year, l.month, l.day, l.hour, l.minute, l.second);
  return buf;
}

[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  // At once, like Go's os.Exit: no static destructors while request and rotation tasks run.
  std::_Exit(status);
}

size_t utf8Length(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// Go's %v of a float: strconv 'g' with the shortest digits, where the exponent form is
// used when the exponent is below -4 or at least 6 (1e+06, 100000, 0.5, 1e-05, 1e+21).
template <class F>
void appendGoFloat(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  base::ShortestDecimal d = base::Shortest(v, std::is_same_v<F, float>);
  int exp = d.exponent;
  if (exp < -4 || exp >= 6) {
    if (d.negative) out += '-';
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  out += base::FixedText(d);
}

}  // namespace

// ---- levels ----

Level ParseLevel(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    std::string_view n = kNames[i];
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; ++k)
      same = std::toupper(static_cast<unsigned char>(name[k])) == static_cast<unsigned char>(n[k]);
    if (same) return static_cast<Level>(i);
  }
  return Level::Error;
}

// ---- texts ----

void AppendText(std::string& out, std::string_view s) { out.append(s); }
void AppendText(std::string& out, bool b) { out += b ? "true" : "false"; }
void AppendText(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void AppendText(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void AppendText(std::string& out, double v) { appendGoFloat(out, v); }
void AppendText(std::string& out, float v) { appendGoFloat(out, v); }
void AppendText(std::string& out, const base::Error& e) { out += e.message; }
void AppendText(std::string& out, base::Timestamp t) { out += base::LogText(t); }

// Go's rules for what the callers use: %v, %s, %d (and any other ASCII letter) take the
// next argument's text; %% is a percent sign. Flags, width and precision are accepted and
// ignored. A verb without an argument left gives "%!v(MISSING)", a verb that is not a
// letter "%!é(text)", a lone % at the end "%!(NOVERB)", and arguments left over are
// appended as "%!(EXTRA a, b)" (Go would also name their types).
std::string FormatTexts(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    while (i < format.size() &&
           (format[i] == '+' || format[i] == '-' || format[i] == '#' || format[i] == ' ' || format[i] == '0'))
      ++i;
    while (i < format.size() && (std::isdigit(static_cast<unsigned char>(format[i])) || format[i] == '.')) ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t len = std::min(utf8Length(static_cast<unsigned char>(format[i])), format.size() - i);
    std::string_view verb = format.substr(i, len);
    i += len;
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    if (verb.size() == 1 && std::isalpha(static_cast<unsigned char>(verb[0]))) {
      out += args[next++];
    } else {
      out += "%!";
      out += verb;
      out += '(';
      out += args[next++];
      out += ')';
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k];
    }
    out += ')';
  }
  return out;
}

// ---- writing ----

bool Enabled(Level level) { return static_cast<int>(level) <= state().level.load(std::memory_order_relaxed); }

void Write(Level level, const Site& site, std::string_view message) {
  base::Timestamp now = base::Now();
  // One pair for the whole record: it goes wholly to the old or wholly to the new pair.
  std::shared_ptr<const Outputs> outs = state().loadOutputs();
  const Output* console = outs->console.get();
  const Output* file = outs->file.get();
  bool toConsole = console && level <= console->level;
  bool toFile = file && level <= file->level;
  if (!toConsole && !toFile) return;
  std::string line = internal::FormatLine(level, site, now, message, true);
  size_t colourLength = kColours[levelIndex(level)].size();
  if (toConsole) writeWhole(console->fd, *console->mu, line);
  if (toFile) writeWhole(file->fd, *file->mu, std::string_view(line).substr(colourLength));
}

void Exit(const Site& site, std::string_view message) {
  Write(Level::Critical, site, message);
  endProcess(1);
}

void Panic(const Site& site, std::string_view message) {
  Write(Level::Critical, site, message);
  std::string text = "panic: ";
  text += message;
  text += '\n';
  writeWhole(STDERR_FILENO, consoleMutex(), text);
  endProcess(2);  // Go's status for an unrecovered panic
}

void PlainFatal(std::string_view message) {
  std::string line = plainPrefix(base::Now());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  writeWhole(STDERR_FILENO, consoleMutex(), line);
  endProcess(1);
}

void Init(std::string_view levelName) {
  internal::SetLoggerConfig(ParseLevel(levelName), STDERR_FILENO);
  struct stat st;
  if (::stat("logs", &st) != 0 && errno == ENOENT) {
    ::mkdir("logs", 0777);  // a failure shows when the file cannot be opened
  }
  auto file = internal::StartNewLogger(base::Now());
  if (!file) PlainFatal("error opening file: " + file.error().message);
  {
    State& s = state();
    std::lock_guard lock(s.currentMu);
    s.current = std::move(*file);
  }
  try {
    std::thread([] { RotateLogs(kRotationPeriod); }).detach();
  } catch (const std::system_error& e) {
    PlainFatal(std::string("error starting log rotation: ") + e.what());
  }
}

// ---- internals ----

namespace internal {

LogFile::~LogFile() {
  if (fd >= 0) ::close(fd);
}

std::string FormatLine(Level level, const Site& site, base::Timestamp time, std::string_view message, bool colour) {
  size_t li = levelIndex(level);
  base::LocalTime l = base::ToLocal(time);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d-%02d:%02d:%02d.%03d", l.year, l.month, l.day, l.hour, l.minute,
                l.second, l.millisecond);
  std::string_view file = site.file ? site.file : "???";
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string_view function = site.function ? site.function : "???";

  std::string s;
  s.reserve(64 + file.size() + function.size() + message.size());
  if (colour) s += kColours[li];
  s += stamp;
  s += kArrow;
  s += kShortNames[li];
  s += ' ';
  s += file;
  s += ':';
  AppendText(s, site.line);
  s += ' ';
  s += function;
  s += ": ";
  s += message;
  if (message.empty() || message.back() != '\n') s += '\n';
  return s;
}

std::string LogFileName(base::Timestamp t) {
  base::LocalTime l = base::ToLocal(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "logs/log_%04d-%02d-%02d.log", l.year, l.month, l.day);
  return buf;
}

std::string OpenErrorText(std::string_view path, int err) {
  // Go's error texts are glibc's with a lower-case first letter ("permission denied").
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string out = "open ";
  out += path;
  out += ": ";
  out += text;
  return out;
}

void SetLoggerConfig(Level level, int consoleFd) {
  State& s = state();
  std::lock_guard lock(s.configMu);
  s.configured = level;
  s.consoleFd = consoleFd;
}

base::Expected<FilePtr> StartNewLogger(base::Timestamp now) {
  std::string path = LogFileName(now);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(OpenErrorText(path, errno));
  auto file = std::make_shared<LogFile>(fd, path);
  Level level;
  int consoleFd;
  {
    State& s = state();
    std::lock_guard lock(s.configMu);
    level = s.configured;
    consoleFd = s.consoleFd;
  }
  InstallOutputs(level, consoleFd, file);
  return file;
}

void InstallOutputs(Level level, int consoleFd, FilePtr file) {
  State& s = state();
  s.storeOutputs(makeOutputs(level, consoleFd, std::move(file)));
  s.level.store(static_cast<int>(level), std::memory_order_relaxed);
}

void ResetToDefault() {
  SetLoggerConfig(Level::Error, STDERR_FILENO);
  InstallOutputs(Level::Error, STDERR_FILENO, nullptr);
  State& s = state();
  std::lock_guard lock(s.currentMu);
  s.current.reset();
}

FilePtr TakeCurrentFile() {
  State& s = state();
  std::lock_guard lock(s.currentMu);
  return std::move(s.current);
}

}  // namespace internal
}  // namespace logging
