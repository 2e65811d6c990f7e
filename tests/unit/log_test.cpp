// The logger: line layout, levels, both outputs, whole lines, weekly rotation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/time.h"
#include "logging/log.h"
#include "logging/log_internal.h"
#include "logging/logrotate.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using logging::Level;

// Berlin's rule written out, so the tests need no time-zone database.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// A fixed zone eight hours east of UTC with no daylight saving, in POSIX TZ form.
constexpr const char* kShanghai = "CST-8";

// Sets TZ for one scope and then restores the earlier value, or removes TZ if there was none.
// tzset() after each change makes local-time conversions use the new zone.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits text into lines that keep their newline, so a test can check that each line ends in one.
// For example, "a\nb" gives {"a\n", "b"}, and empty text gives no lines.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(s.substr(start));  // an unfinished line: the tests flag it
      break;
    }
    lines.push_back(s.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return lines;
}

// The Timestamp of a local wall-clock time in the current TZ; results of different zones are
// compared as instants.
base::Timestamp local(int y, int mo, int d, int h, int mi, int s, int ms) {
  return base::FromLocal(y, mo, d, h, mi, s, ms);
}

// Milliseconds, the unit of Timestamp.ms and of the spans returned by calculateTimeSpan.
constexpr int64_t kHour = 3600 * 1000;
constexpr int64_t kDay = 24 * kHour;

// Runs each test in a fresh temporary working directory and puts the logger back to its
// state before Init afterwards.
class LogTest : public ::testing::Test {
 protected:
  // Resetting first keeps a logger left by an earlier test out of this directory. The temporary
  // directory becomes the working directory because log files go to the relative path logs/.
  void SetUp() override {
    logging::internal::ResetToDefault();
    oldCwd_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "venue-log-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The logger is reset before its console descriptor is closed and its directory removed, so it
    // holds nothing there afterwards.
    logging::internal::ResetToDefault();
    if (consoleFd_ >= 0) ::close(consoleFd_);
    fs::current_path(oldCwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The console output goes to ./console.txt instead of standard error.
  int consoleFd() {
    // O_APPEND sends every write to the current end, so writes from several threads do not
    // overwrite each other, and O_TRUNC starts each test empty. The descriptor is opened once and
    // then reused.
    if (consoleFd_ < 0) consoleFd_ = ::open("console.txt", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    return consoleFd_;
  }
  std::string console() { return readFile(dir_ / "console.txt"); }

  // The level and console of the next StartNewLogger, and the logs directory.
  void configure(Level level) {
    // The level and console apply from the next StartNewLogger. The logs directory must exist
    // before a file is opened in it.
    logging::internal::SetLoggerConfig(level, consoleFd());
    fs::create_directory("logs");
  }

  // Opens the file for the date of now and makes it current. On failure the message is reported
  // and null is returned, so the caller's ASSERT stops the test.
  logging::internal::FilePtr start(base::Timestamp now) {
    auto file = logging::internal::StartNewLogger(now);
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().message);
    return file ? *file : nullptr;
  }

  fs::path oldCwd_;
  fs::path dir_;
  int consoleFd_ = -1;
};

// ---------------------------------------------------------------- levels

TEST(LogLevel, ParseIgnoresCaseAndDefaultsToError) {
  EXPECT_EQ(logging::ParseLevel("CRITICAL"), Level::Critical);
  EXPECT_EQ(logging::ParseLevel("error"), Level::Error);
  EXPECT_EQ(logging::ParseLevel("Warning"), Level::Warning);
  EXPECT_EQ(logging::ParseLevel("notice"), Level::Notice);
  EXPECT_EQ(logging::ParseLevel("info"), Level::Info);
  EXPECT_EQ(logging::ParseLevel("INFO"), Level::Info);
  EXPECT_EQ(logging::ParseLevel("dEbUg"), Level::Debug);
  // Names match only whole and without regard to case. Empty text, a trailing blank or the short
  // form warn all fall back to Error.
  EXPECT_EQ(logging::ParseLevel(""), Level::Error);
  EXPECT_EQ(logging::ParseLevel("verbose"), Level::Error);
  EXPECT_EQ(logging::ParseLevel("info "), Level::Error);
  EXPECT_EQ(logging::ParseLevel("warn"), Level::Error);
}

TEST_F(LogTest, InfoWritesCriticalToInfoAndDropsDebug) {
  configure(logging::ParseLevel("info"));
  ASSERT_TRUE(start(base::Now()));
  EXPECT_TRUE(logging::Enabled(Level::Info));
  EXPECT_FALSE(logging::Enabled(Level::Debug));
  LOG_CRITICAL("c");
  LOG_ERROR("e");
  LOG_WARNING("w");
  LOG_NOTICE("n");
  LOG_INFO("i");
  LOG_DEBUG("d");
  // The formatted form is filtered by level just like the plain one.
  LOG_DEBUGF("d%v", 2);

  // Five lines, Critical down to Info, each with its four-letter tag between blanks, in call
  // order.
  auto file = splitLines(readFile(logging::internal::LogFileName(base::Now())));
  ASSERT_EQ(file.size(), 5u);
  const char* levels[] = {"CRIT", "ERRO", "WARN", "NOTI", "INFO"};
  for (size_t i = 0; i < 5; ++i) EXPECT_NE(file[i].find(std::string(" ") + levels[i] + " "), std::string::npos);
  EXPECT_EQ(readFile(logging::internal::LogFileName(base::Now())).find("DEBU"), std::string::npos);

  auto con = splitLines(console());
  ASSERT_EQ(con.size(), 5u);
  EXPECT_EQ(console().find("DEBU"), std::string::npos);
}

TEST_F(LogTest, UnknownLevelNameBehavesAsError) {
  configure(logging::ParseLevel("loud"));
  ASSERT_TRUE(start(base::Now()));
  LOG_CRITICAL("c");
  LOG_ERROR("e");
  LOG_WARNING("w");
  LOG_NOTICE("n");
  LOG_INFO("i");
  LOG_DEBUG("d");
  auto file = splitLines(readFile(logging::internal::LogFileName(base::Now())));
  ASSERT_EQ(file.size(), 2u);
  EXPECT_NE(file[0].find(" CRIT "), std::string::npos);
  EXPECT_NE(file[1].find(" ERRO "), std::string::npos);
  EXPECT_EQ(splitLines(console()).size(), 2u);
}

// Before any configuration, Error and Critical go to standard error and nothing creates the logs
// directory.
TEST_F(LogTest, BeforeInitOnlyErrorsGoToStandardError) {
  EXPECT_TRUE(logging::Enabled(Level::Critical));
  EXPECT_TRUE(logging::Enabled(Level::Error));
  EXPECT_FALSE(logging::Enabled(Level::Warning));
  ::testing::internal::CaptureStderr();
  // Extra arguments to the plain form follow the message after a single blank, giving "before init
  // 1".
  LOG_ERROR("before init", 1);
  LOG_WARNING("not shown");
  LOG_INFOF("not shown %v", 2);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" ERRO "), std::string::npos);
  EXPECT_NE(err.find("before init 1\n"), std::string::npos);
  EXPECT_EQ(err.find("not shown"), std::string::npos);
  EXPECT_FALSE(fs::exists("logs"));
}

// ---------------------------------------------------------------- line layout

TEST(LogLine, LayoutOfEveryLevel) {
  ScopedTz tz("UTC0");
  base::Timestamp t = local(2022, 5, 10, 14, 3, 7, 123);
  logging::Site site{"/work/main/src/controllers/exhibit.cpp", 42, "GetExhibitDetail"};
  // Every line starts with the local time to the millisecond, 23 characters, followed by a blank,
  // a fixed three-byte marker and another blank.
  const std::string rest = "2022-05-10-14:03:07.123 \xE2\x96\xB6 ";
  struct Case {
    Level level;
    const char* colour;
    const char* name;
  } cases[] = {
      {Level::Critical, "\x1b[35m", "CRIT"}, {Level::Error, "\x1b[31m", "ERRO"}, {Level::Warning, "\x1b[33m", "WARN"},
      {Level::Notice, "\x1b[32m", "NOTI"},   {Level::Info, "", "INFO"},          {Level::Debug, "\x1b[36m", "DEBU"}};
  // On the console each level has its colour prefix, Info an empty one. The source file is cut to
  // its last component and followed by the line number and the function.
  for (const auto& c : cases) {
    std::string plain = rest + c.name + " exhibit.cpp:42 GetExhibitDetail: hello\n";
    EXPECT_EQ(logging::internal::FormatLine(c.level, site, t, "hello", false), plain);
    EXPECT_EQ(logging::internal::FormatLine(c.level, site, t, "hello", true), c.colour + plain);
  }
  // No reset sequence, and a message that ends with a newline gets none added.
  EXPECT_EQ(logging::internal::FormatLine(Level::Error, site, t, "a\n", true),
            "\x1b[31m" + rest + "ERRO exhibit.cpp:42 GetExhibitDetail: a\n");
  // An empty message still ends with the newline that the writer adds.
  EXPECT_EQ(logging::internal::FormatLine(Level::Error, site, t, "", false),
            rest + "ERRO exhibit.cpp:42 GetExhibitDetail: \n");
  // A file name without a directory stays as it is; small fields get their leading zeros.
  logging::Site bare{"main.cpp", 7, "main"};
  EXPECT_EQ(logging::internal::FormatLine(Level::Info, bare, local(2023, 1, 2, 3, 4, 5, 6), "x", true),
            "2023-01-02-03:04:05.006 \xE2\x96\xB6 INFO main.cpp:7 main: x\n");
}

TEST(LogLine, TimeIsLocal) {
  ScopedTz tz(kShanghai);
  // With TZ at CST-8 the text shows the wall clock eight hours ahead of the UTC instant.
  base::Timestamp t{1652162587123};  // 2022-05-10 06:03:07.123 UTC
  logging::Site site{"a.cpp", 1, "f"};
  EXPECT_EQ(logging::internal::FormatLine(Level::Info, site, t, "m", false).substr(0, 23), "2022-05-10-14:03:07.123");
}

TEST_F(LogTest, BothOutputsWriteTheSameFieldsOnlyTheConsoleColours) {
  configure(Level::Debug);
  ASSERT_TRUE(start(base::Now()));
  base::Timestamp before = base::Now();
  // The macros capture the __LINE__ of their own call, so the expected line is the next one and
  // the INFO call is one line further.
  int line = __LINE__ + 1;
  LOG_ERRORF("hello %v", 42);
  LOG_INFO("plain", "info");
  base::Timestamp after = base::Now();

  // The function shown is TestBody, the member that gtest generates to hold a test's body.
  std::string tail = std::string(" \xE2\x96\xB6 ERRO log_test.cpp:") + std::to_string(line) + " TestBody: hello 42\n";
  auto file = splitLines(readFile(logging::internal::LogFileName(base::Now())));
  ASSERT_EQ(file.size(), 2u);
  ASSERT_GE(file[0].size(), 23u);
  EXPECT_EQ(file[0].substr(23), tail);
  // The time is the record's local time, to the millisecond.
  std::string stamp = file[0].substr(0, 23);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\.\d{3})"))) << stamp;
  // Comparing the time texts as strings is valid because the layout is fixed-width with the
  // largest field first.
  EXPECT_GE(stamp, logging::internal::FormatLine(Level::Info, {"f", 1, "f"}, before, "", false).substr(0, 23));
  EXPECT_LE(stamp, logging::internal::FormatLine(Level::Info, {"f", 1, "f"}, after, "", false).substr(0, 23));
  EXPECT_EQ(file[1].substr(23),
            " \xE2\x96\xB6 INFO log_test.cpp:" + std::to_string(line + 1) + " TestBody: plain info\n");
  // Nothing in the file carries a colour sequence, not even the Error line.
  EXPECT_EQ(readFile(logging::internal::LogFileName(base::Now())).find('\x1b'), std::string::npos);

  auto con = splitLines(console());
  ASSERT_EQ(con.size(), 2u);
  EXPECT_EQ(con[0], "\x1b[31m" + file[0]);
  // INFO on the console: no colour sequence at all.
  EXPECT_EQ(con[1], file[1]);
  EXPECT_EQ(con[1].find('\x1b'), std::string::npos);
}

TEST_F(LogTest, FormatEndingInNewlineGivesExactlyOneNewline) {
  configure(Level::Error);
  ASSERT_TRUE(start(base::Now()));
  base::Error err{"record not found"};
  // The format ends with a newline of its own, and the writer does not add a second one.
  LOG_ERRORF("数据库获取展品失败: %v\n", err);
  std::string text = readFile(logging::internal::LogFileName(base::Now()));
  const std::string want = "数据库获取展品失败: record not found\n";
  ASSERT_GE(text.size(), want.size());
  EXPECT_EQ(text.substr(text.size() - want.size()), want);
  EXPECT_EQ(splitLines(text).size(), 1u);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  std::string con = console();
  EXPECT_EQ(con.substr(con.size() - want.size()), want);
  EXPECT_EQ(con.find("\n\n"), std::string::npos);
}

TEST_F(LogTest, PartsAreJoinedWithSingleBlanks) {
  configure(Level::Error);
  ASSERT_TRUE(start(base::Now()));
  // Parts are joined with one blank each and are not trimmed. A first part that ends in a blank
  // therefore gives two blanks before the error text, and numbers are written plainly.
  LOG_ERROR("open db failed: ", base::Error{"dial tcp 127.0.0.1:3306: connection refused"});
  LOG_ERROR("Read request body failed:", "/exhibit/detail", 413);
  auto lines = splitLines(readFile(logging::internal::LogFileName(base::Now())));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("TestBody: open db failed:  dial tcp 127.0.0.1:3306: connection refused\n"),
            std::string::npos);
  EXPECT_NE(lines[1].find("TestBody: Read request body failed: /exhibit/detail 413\n"), std::string::npos);
}

// ---------------------------------------------------------------- texts

TEST(LogText, Formats) {
  using logging::Sprintf;
  // %v, %s and %d each take the next argument, whatever its type, and %% writes one percent sign.
  EXPECT_EQ(Sprintf("a %v b %s c %d", 1, "x", 7), "a 1 b x c 7");
  EXPECT_EQ(Sprintf("100%% sure %v", true), "100% sure true");
  EXPECT_EQ(Sprintf("err: %v", base::Error{"boom"}), "err: boom");
  EXPECT_EQ(Sprintf("%s", base::Error{"boom"}), "boom");
  // RuntimeFormat defers the argument count to run time, so a mismatch shows in the text. A verb
  // without an argument gives %!v(MISSING), and arguments left over are listed in %!(EXTRA ...).
  EXPECT_EQ(Sprintf(logging::RuntimeFormat{"%v and %v"}, 1), "1 and %!v(MISSING)");
  EXPECT_EQ(Sprintf(logging::RuntimeFormat{"%d"}, 1, 2, "x"), "1%!(EXTRA 2, x)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
  EXPECT_EQ(Sprintf("no verbs"), "no verbs");
  EXPECT_EQ(Sprintf("验证码: %v, 用户: %s", 123456, std::string("a@b.c")), "验证码: 123456, 用户: a@b.c");
  EXPECT_EQ(logging::FormatTexts("%v%v", {"a", "b"}), "ab");
}

// The count that a log call is checked against when compiled is exactly what the writer
// takes: with that many arguments nothing is missing or left over, with one fewer a verb is.
TEST(LogText, CountedVerbsAreTheArgumentsTaken) {
  // Flags, width and precision belong to their verb and %% takes no argument, so this format
  // counts 3.
  static_assert(logging::FormatArguments("%v %s, %%, %-5.2d") == 3);
  // For each format, the counted number of arguments leaves nothing missing or extra, and one
  // argument fewer leaves a verb MISSING.
  for (std::string_view format : {"plain", "%v", "%s and %d\n", "100%%", "%-5.2v|%05d", "%é", "end %", "%%%v"}) {
    SCOPED_TRACE(format);
    size_t count = logging::FormatArguments(format);
    std::string full = logging::FormatTexts(format, std::vector<std::string>(count, "x"));
    EXPECT_EQ(full.find("(MISSING)"), std::string::npos) << full;
    EXPECT_EQ(full.find("%!(EXTRA"), std::string::npos) << full;
    if (count > 0) {
      EXPECT_NE(logging::FormatTexts(format, std::vector<std::string>(count - 1, "x")).find("(MISSING)"),
                std::string::npos);
    }
  }
}

TEST(LogText, Values) {
  using logging::Text;
  EXPECT_EQ(Text(true), "true");
  EXPECT_EQ(Text(false), "false");
  EXPECT_EQ(Text(0), "0");
  EXPECT_EQ(Text(-42), "-42");
  EXPECT_EQ(Text(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Text(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Text(static_cast<unsigned short>(7)), "7");
  EXPECT_EQ(Text(0.5), "0.5");
  EXPECT_EQ(Text(3.0), "3");
  EXPECT_EQ(Text(-2.25), "-2.25");
  EXPECT_EQ(Text(100000.0), "100000");
  // Doubles get the shortest digits. 100000 stays plain while 1e6 and 1234567 take an exponent,
  // and 0.0001 stays plain while 0.00001 takes one. The exponent has at least two digits.
  EXPECT_EQ(Text(1e6), "1e+06");
  EXPECT_EQ(Text(1234567.0), "1.234567e+06");
  EXPECT_EQ(Text(1e21), "1e+21");
  EXPECT_EQ(Text(0.0001), "0.0001");
  EXPECT_EQ(Text(0.00001), "1e-05");
  EXPECT_EQ(Text(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(Text(1e100), "1e+100");
  EXPECT_EQ(Text(0.0), "0");
  // Infinities and NaN are written as words, with a sign on both infinities.
  EXPECT_EQ(Text(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(Text(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(Text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(Text(0.1f), "0.1");
  EXPECT_EQ(Text(base::Error{"e"}), "e");
  EXPECT_EQ(Text(std::vector<int>{1, 2, 3}), "[1 2 3]");
  // An empty optional prints as <nil>, a full one as its value.
  EXPECT_EQ(Text(std::optional<int>{}), "<nil>");
  EXPECT_EQ(Text(std::optional<int>{5}), "5");
  {
    ScopedTz tz(kShanghai);
    base::Timestamp t = local(2022, 5, 1, 9, 30, 0, 123);
    EXPECT_EQ(Text(t), base::LogText(t));
    // A Timestamp prints with the date, the time to the millisecond, the numeric offset and the
    // zone abbreviation, the same text as base::LogText.
    EXPECT_EQ(Text(t), "2022-05-01 09:30:00.123 +0800 CST");
  }
  EXPECT_EQ(logging::Sprint("a", 1, true, 0.5), "a 1 true 0.5");
  EXPECT_EQ(logging::Sprint("only"), "only");
}

// ---------------------------------------------------------------- concurrency

TEST_F(LogTest, ConcurrentLongLinesStayWhole) {
  configure(Level::Info);
  ASSERT_TRUE(start(base::Now()));
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  constexpr size_t kLength = 8000;  // longer than PIPE_BUF and a page
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string body(kLength, static_cast<char>('a' + t));
      // Each record holds the thread, the index and 8000 copies of the thread's own letter, so a
      // line that mixes in another write fails the body check.
      for (int i = 0; i < kRecords; ++i) LOG_INFOF("%v|%v|%v", t, i, body);
    });
  }
  for (auto& th : threads) th.join();

  auto check = [&](const std::string& text, const char* what) {
    auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords)) << what;
    std::vector<int> counts(kThreads, 0);
    // Checks the text up to the last bar against the layout. The function shows as operator()
    // because the call sits inside the lambda.
    std::regex shape(
        R"(^\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\.\d{3} \S+ INFO log_test\.cpp:\d+ operator\(\): (\d)\|(\d+)\|$)");
    for (const auto& line : lines) {
      ASSERT_EQ(line.back(), '\n') << what;
      size_t bar = line.rfind('|');
      ASSERT_NE(bar, std::string::npos) << what;
      std::string head = line.substr(0, bar + 1);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(head, m, shape)) << what << ": " << head;
      int t = std::stoi(m[1]);
      // The body lies between the last bar and the final newline, and it must be the thread's
      // letter, whole and of full length.
      std::string body = line.substr(bar + 1, line.size() - bar - 2);
      ASSERT_EQ(body, std::string(kLength, static_cast<char>('a' + t))) << what;
      ++counts[t];
    }
    // Every thread's records arrive in both outputs, none lost and none doubled.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kRecords) << what;
  };
  check(readFile(logging::internal::LogFileName(base::Now())), "file");
  check(console(), "console");
}

TEST_F(LogTest, RecordsDuringARotationGoWhollyToOneFile) {
  ScopedTz tz("UTC0");
  configure(Level::Info);
  // Logging starts in the file of 1 January 2030. The main thread then opens the files of 2 to 6
  // January while the writers run.
  ASSERT_TRUE(start(local(2030, 1, 1, 10, 0, 0, 0)));
  constexpr int kThreads = 4;
  constexpr int kRecords = 500;
  // Writers spin until go is set, so they run during the switches rather than before them.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) LOG_INFO(t, i, body);
    });
  }
  go = true;
  for (int d = 2; d <= 6; ++d) {
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(start(local(2030, 1, d, 0, 0, 0, 0)));  // the file of the next day, as a rotation does
  }
  for (auto& th : threads) th.join();

  size_t total = 0;
  for (int d = 1; d <= 6; ++d) {
    // Each day's file is named from a noon timestamp of that day, since the name carries only the
    // date.
    std::string text = readFile(logging::internal::LogFileName(local(2030, 1, d, 12, 0, 0, 0)));
    for (const auto& line : splitLines(text)) {
      ASSERT_EQ(line.back(), '\n');
      EXPECT_NE(line.find(" INFO log_test.cpp:"), std::string::npos);
      ++total;
    }
  }
  // Across the six files the lines add up to every record written and each line ends whole. Which
  // file a record landed in is not checked.
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kRecords));
  EXPECT_EQ(splitLines(console()).size(), static_cast<size_t>(kThreads * kRecords));
}

// ---------------------------------------------------------------- rotation moment

TEST(LogRotation, MondayMorningRotatesAtNextMondayMidnight) {
  ScopedTz tz(kShanghai);
  base::Timestamp now = local(2022, 5, 9, 10, 0, 0, 0);  // a Monday
  // The target is the local midnight of the day one period after now. Monday 10:00 plus 7 days is
  // 16 May 10:00, whose midnight is 10 hours earlier, so the span is 6 days 14 hours.
  auto span = logging::calculateTimeSpan(logging::kRotationPeriod, now);
  EXPECT_EQ(now.ms + span.count(), local(2022, 5, 16, 0, 0, 0, 0).ms);
  EXPECT_EQ(span.count(), 6 * kDay + 14 * kHour);
}

TEST(LogRotation, JustBeforeMidnightRotatesAtTheDayOneWeekLater) {
  ScopedTz tz(kShanghai);
  base::Timestamp now = local(2022, 5, 9, 23, 59, 59, 999);
  auto span = logging::calculateTimeSpan(logging::kRotationPeriod, now);
  EXPECT_EQ(now.ms + span.count(), local(2022, 5, 16, 0, 0, 0, 0).ms);
  // 23:59:59.999 plus 7 days is still 16 May, and that day's midnight lies 6 days and 1 ms ahead.
  EXPECT_EQ(span.count(), 6 * kDay + 1);
}

TEST(LogRotation, AtMidnightTheNextRotationIsSevenDaysAway) {
  ScopedTz tz(kShanghai);
  base::Timestamp now = local(2022, 5, 16, 0, 0, 0, 0);
  // At midnight, now plus 7 days is itself a midnight, so the span is the full 7 days. A wake-up 5
  // ms late gets 5 ms less, landing on the same midnight.
  EXPECT_EQ(logging::calculateTimeSpan(logging::kRotationPeriod, now).count(), 7 * kDay);
  base::Timestamp late = local(2022, 5, 16, 0, 0, 0, 5);  // a timer that fired a little late
  EXPECT_EQ(logging::calculateTimeSpan(logging::kRotationPeriod, late).count(), 7 * kDay - 5);
}

TEST(LogRotation, UtcAndTheSpanForOtherPeriods) {
  ScopedTz tz("UTC0");
  base::Timestamp now = local(2022, 12, 29, 18, 30, 0, 0);
  auto span = logging::calculateTimeSpan(logging::kRotationPeriod, now);
  EXPECT_EQ(now.ms + span.count(), local(2023, 1, 5, 0, 0, 0, 0).ms);
  // The rule is the same for a 24-hour period. 29 December 18:30 plus a day is 30 December, whose
  // midnight is 5 h 30 min after now, and the weekly target crosses into the new year.
  EXPECT_EQ(logging::calculateTimeSpan(std::chrono::hours(24), now).count(), 5 * kHour + 30 * 60 * 1000);
}

TEST(LogRotation, SpringForwardWeekInBerlin) {
  ScopedTz tz(kBerlin);
  // Monday 2022-03-21 10:00 CET; clocks go from 02:00 to 03:00 on Sunday 27 March.
  base::Timestamp now = local(2022, 3, 21, 10, 0, 0, 0);
  EXPECT_EQ(base::ToLocal(now).gmtOffset, 3600);
  // The span is real elapsed time, so the week that loses an hour runs from 10:00 CET to midnight
  // CEST in 6 days 13 hours.
  auto span = logging::calculateTimeSpan(logging::kRotationPeriod, now);
  base::Timestamp at = base::Timestamp{now.ms + span.count()};
  base::LocalTime l = base::ToLocal(at);
  EXPECT_EQ(l.year * 10000 + l.month * 100 + l.day, 20220328);
  EXPECT_EQ(l.hour * 10000 + l.minute * 100 + l.second, 0);
  EXPECT_EQ(l.millisecond, 0);
  EXPECT_EQ(l.gmtOffset, 7200);
  EXPECT_EQ(span.count(), 6 * kDay + 13 * kHour);  // one hour shorter
}

TEST(LogRotation, FallBackWeekInBerlin) {
  ScopedTz tz(kBerlin);
  // Monday 2022-10-24 10:00 CEST; clocks go from 03:00 back to 02:00 on Sunday 30 October.
  base::Timestamp now = local(2022, 10, 24, 10, 0, 0, 0);
  // Across the autumn change the target is still local hour 0. It lies 6 days 15 hours away
  // because the week gains an hour.
  auto span = logging::calculateTimeSpan(logging::kRotationPeriod, now);
  EXPECT_EQ(now.ms + span.count(), local(2022, 10, 31, 0, 0, 0, 0).ms);
  EXPECT_EQ(base::ToLocal(base::Timestamp{now.ms + span.count()}).hour, 0);
  EXPECT_EQ(span.count(), 6 * kDay + 15 * kHour);  // one hour longer
}

TEST(LogRotation, SevenDaysAreAddedAsElapsedTimeBeforeTheDateIsTaken) {
  ScopedTz tz(kBerlin);
  // Saturday 23:30 CET before the spring change: 168 hours later it is Sunday 00:30 CEST
  // a week later, so the rotation falls on that Sunday's midnight (now + howOften first,
  // then the local date).
  base::Timestamp now = local(2022, 3, 26, 23, 30, 0, 0);
  auto span = logging::calculateTimeSpan(logging::kRotationPeriod, now);
  EXPECT_EQ(now.ms + span.count(), local(2022, 4, 3, 0, 0, 0, 0).ms);
}

// ---------------------------------------------------------------- rotation task

// Drives RotateLoop with a clock of its own: each wait jumps to the rotation moment plus a
// few milliseconds, after writing one record that must land in the file still current.
TEST_F(LogTest, RotationOpensTheFileOfTheNewDateAndMovesRecordsThere) {
  ScopedTz tz(kBerlin);
  configure(Level::Info);
  base::Timestamp fake = local(2022, 3, 23, 10, 0, 0, 0);  // a Wednesday, the week of the change
  auto first = start(fake);
  ASSERT_TRUE(first);

  // Reads the links in /proc/self/fd and returns the names of files open in this process whose
  // directory is logs.
  auto openLogFiles = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      fs::path target = fs::read_symlink(e.path(), ec);
      if (!ec && target.parent_path() == fs::canonical(dir_ / "logs")) names.push_back(target.filename().string());
    }
    return names;
  };

  std::vector<base::Timestamp> targets;
  std::vector<std::vector<std::string>> openAtWait;
  logging::internal::RotationClock clock;
  // The fake clock returns the variable fake. Each wait first lists the open files, writes a
  // record into the still-current file and stores the target. It then moves fake 3 ms past the
  // target, or returns false on the third wait.
  clock.now = [&] { return fake; };
  clock.waitUntil = [&](base::Timestamp target) {
    openAtWait.push_back(openLogFiles());
    LOG_INFO("before rotation", targets.size() + 1);
    targets.push_back(target);
    if (targets.size() > 2) return false;
    fake = base::Timestamp{target.ms + 3};
    return true;
  };
  // RotateLoop takes the first file and returns the last one it opened. That is the file of 6
  // April, since the third wait returned false before another was opened.
  auto last = logging::internal::RotateLoop(logging::kRotationPeriod, std::move(first), clock);
  ASSERT_TRUE(last);
  LOG_INFO("after the rotations");

  ASSERT_EQ(targets.size(), 3u);
  // Wednesday 23 March 10:00 plus 7 days gives 30 March, already in summer time, and each later
  // target is a week on.
  EXPECT_EQ(targets[0].ms, local(2022, 3, 30, 0, 0, 0, 0).ms);  // CEST by then
  EXPECT_EQ(targets[1].ms, local(2022, 4, 6, 0, 0, 0, 0).ms);
  EXPECT_EQ(targets[2].ms, local(2022, 4, 13, 0, 0, 0, 0).ms);
  EXPECT_EQ(targets[1].ms - targets[0].ms, 7 * kDay);  // re-armed 3 ms after midnight: 7 days less 3 ms
  EXPECT_EQ(last->path, "logs/log_2022-04-06.log");

  // At every wait exactly one log file is open: the previous one was closed.
  ASSERT_EQ(openAtWait.size(), 3u);
  EXPECT_EQ(openAtWait[0], std::vector<std::string>{"log_2022-03-23.log"});
  EXPECT_EQ(openAtWait[1], std::vector<std::string>{"log_2022-03-30.log"});
  EXPECT_EQ(openAtWait[2], std::vector<std::string>{"log_2022-04-06.log"});

  auto lines = [](const char* name) { return splitLines(readFile(fs::path("logs") / name)); };
  auto a = lines("log_2022-03-23.log");
  auto b = lines("log_2022-03-30.log");
  auto c = lines("log_2022-04-06.log");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_NE(a[0].find("before rotation 1\n"), std::string::npos);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(b[0].find("before rotation 2\n"), std::string::npos);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NE(c[0].find("before rotation 3\n"), std::string::npos);
  EXPECT_NE(c[1].find("after the rotations\n"), std::string::npos);
  // The console got the same four records as the three files together.
  EXPECT_EQ(splitLines(console()).size(), 4u);
}

TEST(LogRotation, SystemClockWaitsUntilTheWallClockReachesTheTarget) {
  // SystemClock waits on the real wall clock, and the 30 ms target keeps the wait short.
  auto clock = logging::internal::SystemClock();
  base::Timestamp target{base::Now().ms + 30};
  EXPECT_TRUE(clock.waitUntil(target));
  EXPECT_GE(base::Now().ms, target.ms);
  EXPECT_TRUE(clock.waitUntil(base::Timestamp{0}));  // a moment already past returns at once
}

TEST_F(LogTest, RestartOnTheSameDayAppendsToThatDaysFile) {
  ScopedTz tz(kShanghai);
  configure(Level::Info);
  base::Timestamp morning = local(2022, 5, 10, 8, 0, 0, 0);
  {
    auto file = start(morning);
    ASSERT_TRUE(file);
    LOG_INFO("first run");
  }
  logging::internal::ResetToDefault();  // the process ends
  logging::internal::SetLoggerConfig(Level::Info, consoleFd());
  {
    auto file = start(local(2022, 5, 10, 21, 0, 0, 0));  // and starts again the same day
    ASSERT_TRUE(file);
    LOG_INFO("second run");
  }
  // The second start on the same date opens that date's file for appending, so the first run's
  // line is kept in front.
  auto lines = splitLines(readFile("logs/log_2022-05-10.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("first run\n"), std::string::npos);
  EXPECT_NE(lines[1].find("second run\n"), std::string::npos);
}

// ---------------------------------------------------------------- Init and the ends of the process

TEST_F(LogTest, InitCreatesLogsAndRestartsAppend) {
  for (const char* run : {"first run", "second run"}) {
    // Each run is a child process made by EXPECT_EXIT. umask 0 lets the checks below see the modes
    // the logger requests. The pattern checks that the record also reached standard error.
    EXPECT_EXIT(
        {
          ::umask(0);
          logging::Init("info");
          LOG_INFO(run);
          LOG_DEBUG("dropped");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "first run|second run");
  }
  std::string name = logging::internal::LogFileName(base::Now());
  ASSERT_TRUE(fs::exists(name)) << name;
  auto lines = splitLines(readFile(name));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO log_test.cpp:"), std::string::npos);
  EXPECT_NE(lines[0].find("first run\n"), std::string::npos);
  EXPECT_NE(lines[1].find("second run\n"), std::string::npos);
  EXPECT_EQ(fs::status("logs").permissions(), fs::perms::all);
  EXPECT_EQ(fs::status(name).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::group_write | fs::perms::others_read |
                                                fs::perms::others_write);
}

TEST_F(LogTest, InitEndsTheProcessWhenTheFileCannotBeOpened) {
  // A directory in the file's place fails the open even for root.
  fs::create_directories(logging::internal::LogFileName(base::Now()));
  // Init reports the date, the time and "error opening file: open <path>: <reason>" on a single
  // line, then exits with status 1.
  EXPECT_EXIT(logging::Init("info"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} error opening file: "
              "open logs/log_[0-9]{4}-[0-9]{2}-[0-9]{2}\\.log: is a directory\n$");
}

TEST_F(LogTest, RotationEndsTheProcessWhenTheNewFileCannotBeOpened) {
  ScopedTz tz("UTC0");
  configure(Level::Info);
  base::Timestamp fake = local(2022, 5, 9, 10, 0, 0, 0);
  auto first = start(fake);
  ASSERT_TRUE(first);
  // A directory in the place of next Monday's file makes the open at rotation fail. The fake wait
  // jumps straight to the target.
  fs::create_directories("logs/log_2022-05-16.log");
  logging::internal::RotationClock clock;
  clock.now = [&] { return fake; };
  clock.waitUntil = [&](base::Timestamp target) {
    fake = target;
    return true;
  };
  EXPECT_EXIT(logging::internal::RotateLoop(logging::kRotationPeriod, first, clock), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} error opening file: "
              "open logs/log_2022-05-16\\.log: is a directory\n$");
}

TEST(LogEnd, OpenErrorTextIsGoLike) {
  // An errno value becomes a lowercase reason after "open" and the path.
  EXPECT_EQ(logging::internal::OpenErrorText("logs/log_2022-05-10.log", EACCES),
            "open logs/log_2022-05-10.log: permission denied");
  EXPECT_EQ(logging::internal::OpenErrorText("logs/x.log", ENOENT), "open logs/x.log: no such file or directory");
}

TEST_F(LogTest, FatalWritesCriticalAndExitsWithStatusOne) {
  // Fatal writes a Critical line, coloured on the console, with its parts joined by a blank, then
  // exits with status 1.
  EXPECT_EXIT(LOG_FATAL("启动失败:", base::Error{"bad"}), ::testing::ExitedWithCode(1),
              "\x1b\\[35m[0-9-]+:[0-9:.]+ .* CRIT log_test\\.cpp:[0-9]+ TestBody: 启动失败: bad\n$");
  EXPECT_EXIT(LOG_FATALF("加载失败: %v", 3), ::testing::ExitedWithCode(1), "CRIT .*加载失败: 3\n$");
}

TEST_F(LogTest, PanicWritesCriticalThenPanics) {
  // Panic writes the Critical line, then a "panic:" line with the same message, and the process
  // ends with status 2.
  EXPECT_EXIT(LOG_PANICF("创建OSS客户端失败: %v", base::Error{"no key"}), ::testing::ExitedWithCode(2),
              "CRIT .*创建OSS客户端失败: no key\npanic: 创建OSS客户端失败: no key\n$");
}

TEST(LogEnd, PlainFatalWritesDateTimeAndMessage) {
  // PlainFatal writes only the date, the time and the message, with no level or source, then exits
  // with status 1.
  EXPECT_EXIT(logging::PlainFatal("加载配置文件失败: open ./config/config.json: no such file or directory"),
              ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 加载配置文件失败: open "
              "\\./config/config\\.json: no such file or directory\n$");
}

}  // namespace
