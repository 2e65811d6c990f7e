#pragma once
// The one process-wide logger. Every record goes to standard error (with a colour per
// level) and to the dated file under logs/ (plain), each output filtering at the
// configured level and writing whole lines under its own lock.
//
// Two message forms, as every caller chooses:
//   LOG_ERRORF("数据库获取展品失败: %v\n", err);   a format: %v, %s, %d filled in order
//                                                  (as many arguments as verbs, or no build)
//   LOG_ERROR("open db failed: ", err);            parts joined with single blanks
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace logging {

enum class Level { Critical = 0, Error = 1, Warning = 2, Notice = 3, Info = 4, Debug = 5 };

// log.level compared without regard to case; anything else gives Error.
Level ParseLevel(std::string_view name);

struct Site {
  const char* file;  // __FILE__; the base name is written
  int line;
  const char* function;
};

// ---- text of one value, as %v writes it ----
void AppendText(std::string& out, std::string_view s);
inline void AppendText(std::string& out, const std::string& s) { AppendText(out, std::string_view(s)); }
inline void AppendText(std::string& out, const char* s) { AppendText(out, std::string_view(s ? s : "")); }
void AppendText(std::string& out, bool b);
void AppendText(std::string& out, int64_t v);
void AppendText(std::string& out, uint64_t v);
void AppendText(std::string& out, double v);
void AppendText(std::string& out, const base::Error& e);
void AppendText(std::string& out, base::Timestamp t);
template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)void AppendText(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>)
    AppendText(out, static_cast<int64_t>(v));
  else
    AppendText(out, static_cast<uint64_t>(v));
}
// A float keeps its own shortest digits (0.1f writes 0.1, not 0.10000000149011612), as Go's float32.
void AppendText(std::string& out, float v);
template <class T>
void AppendText(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    AppendText(out, list[i]);
  }
  out += ']';
}
template <class T>
void AppendText(std::string& out, const std::optional<T>& v) {
  if (v)
    AppendText(out, *v);
  else
    out += "<nil>";
}

template <class T>
std::string Text(const T& v) {
  std::string s;
  AppendText(s, v);
  return s;
}

// Fills %v, %s and %d of `format` in order with the texts of `args`; %% is a percent sign.
std::string FormatTexts(std::string_view format, const std::vector<std::string>& args);

// How many arguments `format` takes, read as FormatTexts reads it: every verb but %% takes
// one; flags, width and precision belong to their verb; a lone % at the end takes none.
constexpr size_t FormatArguments(std::string_view format) {
  size_t count = 0;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i++] != '%') continue;
    while (i < format.size() &&
           (format[i] == '+' || format[i] == '-' || format[i] == '#' || format[i] == ' ' || format[i] == '0'))
      ++i;
    while (i < format.size() && ((format[i] >= '0' && format[i] <= '9') || format[i] == '.')) ++i;
    if (i >= format.size()) break;
    // A verb of several UTF-8 bytes: the bytes after its first are never '%'.
    if (format[i++] != '%') ++count;
  }
  return count;
}

// A format known only when the program runs (a route's declared log text): its verbs are
// matched with the arguments as it is written, a missing one showing as %!v(MISSING).
struct RuntimeFormat {
  std::string_view text;
};

// A format whose verbs are counted when it is compiled: a log call whose arguments are more
// or fewer than its format's verbs does not compile.
template <class... A>
class CheckedFormat {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval CheckedFormat(const S& text) : text_(text) {
    if (FormatArguments(text_) != sizeof...(A)) throw "the log format's verbs and its arguments differ in number";
  }
  CheckedFormat(RuntimeFormat format) : text_(format.text) {}
  std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// The arguments are deduced from the values alone; the format is then checked against them.
template <class... A>
using Format = CheckedFormat<std::type_identity_t<A>...>;

template <class... A>
std::string Sprintf(Format<A...> format, const A&... args) {
  return FormatTexts(format.Text(), std::vector<std::string>{Text(args)...});
}

template <class... A>
std::string Sprint(const A&... parts) {
  std::string s;
  bool first = true;
  ((s += (first ? "" : " "), first = false, AppendText(s, parts)), ...);
  return s;
}

// ---- writing ----
bool Enabled(Level level);
void Write(Level level, const Site& site, std::string_view message);

template <class... A>
void Logf(Level level, const Site& site, Format<A...> format, const A&... args) {
  if (Enabled(level)) Write(level, site, FormatTexts(format.Text(), std::vector<std::string>{Text(args)...}));
}
template <class... A>
void Logp(Level level, const Site& site, const A&... parts) {
  if (Enabled(level)) Write(level, site, Sprint(parts...));
}

// A record at CRITICAL, then the process ends with status 1.
[[noreturn]] void Exit(const Site& site, std::string_view message);
// A record at CRITICAL, then the process aborts with the message as its reason.
[[noreturn]] void Panic(const Site& site, std::string_view message);

// Before the logger exists: "2006/01/02 15:04:05 message" on standard error, then status 1.
[[noreturn]] void PlainFatal(std::string_view message);

// Start-up step 2: creates logs/, opens today's file, installs both outputs and starts the
// weekly rotation in the background. Ends the process when the file cannot be opened.
void Init(std::string_view level);

}  // namespace logging

#define LOG_SITE (::logging::Site{__FILE__, __LINE__, __func__})
#define LOG_CRITICALF(...) ::logging::Logf(::logging::Level::Critical, LOG_SITE, __VA_ARGS__)
#define LOG_ERRORF(...) ::logging::Logf(::logging::Level::Error, LOG_SITE, __VA_ARGS__)
#define LOG_WARNINGF(...) ::logging::Logf(::logging::Level::Warning, LOG_SITE, __VA_ARGS__)
#define LOG_NOTICEF(...) ::logging::Logf(::logging::Level::Notice, LOG_SITE, __VA_ARGS__)
#define LOG_INFOF(...) ::logging::Logf(::logging::Level::Info, LOG_SITE, __VA_ARGS__)
#define LOG_DEBUGF(...) ::logging::Logf(::logging::Level::Debug, LOG_SITE, __VA_ARGS__)
#define LOG_CRITICAL(...) ::logging::Logp(::logging::Level::Critical, LOG_SITE, __VA_ARGS__)
#define LOG_ERROR(...) ::logging::Logp(::logging::Level::Error, LOG_SITE, __VA_ARGS__)
#define LOG_WARNING(...) ::logging::Logp(::logging::Level::Warning, LOG_SITE, __VA_ARGS__)
#define LOG_NOTICE(...) ::logging::Logp(::logging::Level::Notice, LOG_SITE, __VA_ARGS__)
#define LOG_INFO(...) ::logging::Logp(::logging::Level::Info, LOG_SITE, __VA_ARGS__)
#define LOG_DEBUG(...) ::logging::Logp(::logging::Level::Debug, LOG_SITE, __VA_ARGS__)
#define LOG_FATALF(...) ::logging::Exit(LOG_SITE, ::logging::Sprintf(__VA_ARGS__))
#define LOG_FATAL(...) ::logging::Exit(LOG_SITE, ::logging::Sprint(__VA_ARGS__))
#define LOG_PANICF(...) ::logging::Panic(LOG_SITE, ::logging::Sprintf(__VA_ARGS__))
