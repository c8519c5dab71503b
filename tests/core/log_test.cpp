/*
 * Checks the logger from level names and field rendering up to the bytes a console sink writes. A
 * record has to pass two level filters, the process-wide one and the logger's own, before it
 * reaches a sink. The tests then look at it either in memory, through CaptureSink, or as text read
 * back from a pipe. Loggers derived with `with`, `withLevel` or `withSink` leave the one they came
 * from unchanged, which the tests check by logging through both. The global level outlives a test,
 * so the fixture saves and restores it.
 */
#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/capture_sink.h"

namespace kiln {
namespace {

using kiln::test::CaptureSink;

using namespace std::chrono_literals;

// Restores the process-wide level that a test changes.
class LogTest : public ::testing::Test {
 protected:
  // gtest calls this even after a failed ASSERT has left the test body early, so a changed level
  // can't leak into the next test.
  void TearDown() override { Logger::setGlobalLevel(saved_); }
  // Read while the fixture is being constructed, which gtest does anew for each test, so it holds
  // the level from before the body's first setGlobalLevel.
  Level saved_ = Logger::globalLevel();
};

// A time whose local wall clock reads hh:mm:ss.
std::chrono::system_clock::time_point localTime(int h, int m, int s) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so the date is 1 June 2024.
  tm.tm_year = 124;
  tm.tm_mon = 5;
  tm.tm_mday = 1;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // Lets mktime work out whether summer time applies on that date; a fixed 0 would shift the hour
  // in zones that observe it in June.
  tm.tm_isdst = -1;
  // The extra 250ms shows that the console format drops fractions of a second: the expected text
  // still ends its time at :05.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 250ms;
}

TEST_F(LogTest, ConsoleFormat) {
  struct Case {
    const char* name;
    Level level;
    std::string message;
    Fields fields;
    std::string want;
  };
  // A value is quoted when it is empty or holds a space, an equals sign or a newline. The newline
  // comes out as a backslash and an n, so a record stays on one line.
  const Case cases[] = {
      {"no fields", Level::Info, "starting web server", {}, "15:04:05 INF starting web server\n"},
      {"plain fields", Level::Warn, "vm stopped", {{"vm", "web-1"}, {"pid", 4242}, {"ok", false}},
       "15:04:05 WRN vm stopped vm=web-1 pid=4242 ok=false\n"},
      {"values that need quotes", Level::Error, "job failed",
       {{"path", "/Library/Application Support/kiln"}, {"err", ""}, {"expr", "a=b"}, {"text", "two\nlines"}},
       "15:04:05 ERR job failed path=\"/Library/Application Support/kiln\" err=\"\" expr=\"a=b\" "
       "text=\"two\\nlines\"\n"},
      {"durations and errors", Level::Debug, "took",
       {{"took", 1500ms}, {"error", Error("open x: permission denied")}},
       "15:04:05 DBG took took=1.5s error=\"open x: permission denied\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r{localTime(15, 4, 5), c.level, c.message, c.fields};
    EXPECT_EQ(ConsoleSink::format(r), c.want);
  }
  // Single digits are padded to two, and an empty field list leaves no space before the newline.
  EXPECT_EQ(ConsoleSink::format(Record{localTime(9, 0, 7), Level::Info, "x", {}}), "09:00:07 INF x\n");
}

TEST_F(LogTest, ConsoleSinkWritesOneLinePerRecord) {
  int p[2];
  // Everything is written before the first read, so the output has to fit in the pipe's buffer;
  // two short lines do. The read loop ends only when the write end is closed.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    // The logger itself lets everything through, so it is the global Info level that drops the
    // debug line.
    Logger logger(std::make_shared<ConsoleSink>(p[1]), Level::Trace);
    Logger::setGlobalLevel(Level::Info);
    logger.with({{"vm", "web"}}).info("vm created", {{"id", 7}});
    logger.debug("hidden");
    logger.error("disk full", {{"path", "/a b"}});
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  // These records carry the real time of the call, so only its shape is checked and the rest of
  // the line is captured for comparison.
  const std::regex line(R"(\d\d:\d\d:\d\d (.*))");
  const std::string want[] = {"INF vm created vm=web id=7", "ERR disk full path=\"/a b\""};
  ASSERT_EQ(out.back(), '\n');
  // The final newline is cut off first because split would return an empty third piece after it.
  auto lines = split(out.substr(0, out.size() - 1), '\n');
  ASSERT_EQ(lines.size(), 2u) << out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    EXPECT_EQ(m[1], want[i]);
  }
}

TEST_F(LogTest, GlobalAndPerLoggerLevelsBothFilter) {
  auto sink = std::make_shared<CaptureSink>();
  Logger logger(sink, Level::Trace);

  // With the logger at Trace, the global level alone decides here: d1 and i1 are dropped, w1 and
  // e1 pass.
  Logger::setGlobalLevel(Level::Warn);
  logger.debug("d1");
  logger.info("i1");
  logger.warn("w1");
  logger.error("e1");
  EXPECT_FALSE(logger.enabled(Level::Info));
  EXPECT_TRUE(logger.enabled(Level::Warn));

  Logger::setGlobalLevel(Level::Debug);
  // Now the logger's own level is the stricter one: i2 and w2 pass the global Debug but not
  // quiet's Error.
  Logger quiet = logger.withLevel(Level::Error);
  quiet.info("i2");
  quiet.warn("w2");
  quiet.error("e2");
  logger.debug("d2");  // the original keeps its own level
  logger.log(Level::Trace, "t1");  // below the global level
  logger.log(Level::Disabled, "never");

  // quiet writes to the same sink as logger, so e2 stands between the others in call order. A
  // record logged at Disabled never shows up.
  EXPECT_EQ(sink->messages(), (std::vector<std::string>{"w1", "e1", "e2", "d2"}));
  EXPECT_EQ(quiet.level(), Level::Error);
  EXPECT_EQ(logger.level(), Level::Trace);
}

TEST_F(LogTest, FieldsAndSinksAreInheritedByDerivedLoggers) {
  Logger::setGlobalLevel(Level::Debug);
  auto first = std::make_shared<CaptureSink>();
  auto second = std::make_shared<CaptureSink>();
  Logger base(first, Level::Debug);
  // Each `with` appends to the fields inherited so far, and those of the call itself come last:
  // job, action, vm.
  Logger job = base.with({{"job", "j-1"}}).with({{"action", "vm.start"}});
  job.info("job started", {{"vm", "web"}});
  base.info("unrelated");
  // Only the sink changes; job and action come along, so the one field of the next call is the
  // third.
  Logger moved = job.withSink(second);
  moved.log(Level::Warn, "into the job log", Fields{{"n", 2}});

  auto recs = first->records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, Level::Info);
  ASSERT_EQ(recs[0].fields.size(), 3u);
  EXPECT_EQ(recs[0].fields[0].key, "job");
  EXPECT_EQ(recs[0].fields[1].key, "action");
  EXPECT_EQ(recs[0].fields[2].key, "vm");
  EXPECT_TRUE(recs[1].fields.empty());
  auto moved_recs = second->records();
  ASSERT_EQ(moved_recs.size(), 1u);
  EXPECT_EQ(moved_recs[0].message, "into the job log");
  EXPECT_EQ(moved_recs[0].fields.size(), 3u);
  EXPECT_EQ(moved_recs[0].fields[2].value, "2");
}

TEST_F(LogTest, LevelNames) {
  const std::tuple<std::string, Level, std::string> cases[] = {
      {"trace", Level::Trace, "TRC"}, {"debug", Level::Debug, "DBG"}, {"info", Level::Info, "INF"},
      {"warn", Level::Warn, "WRN"},   {"error", Level::Error, "ERR"}, {"fatal", Level::Fatal, "FTL"},
      {"panic", Level::Panic, "PNC"},
  };
  for (const auto& [name, level, tag] : cases) {
    auto parsed = parseLevel(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(*parsed, level);
    EXPECT_EQ(levelName(level), name);
    EXPECT_EQ(levelTag(level), tag);
  }
  auto bad = parseLevel("verbose");
  ASSERT_FALSE(bad);
  // The message suggests four names although trace, fatal and panic parse as well.
  EXPECT_EQ(bad.error().message(), "unknown log level \"verbose\" (use debug, info, warn or error)");
  EXPECT_FALSE(parseLevel("INFO"));
}

TEST_F(LogTest, FieldValues) {
  // A field turns its value into text when it is built, so sinks need not know the original type.
  // A string literal has to stay text and not become a bool, to which a pointer converts
  // implicitly.
  EXPECT_EQ(Field("n", 42).value, "42");
  EXPECT_EQ(Field("n", -3L).value, "-3");
  EXPECT_EQ(Field("f", 1.5).value, "1.5");
  EXPECT_EQ(Field("b", true).value, "true");
  EXPECT_EQ(Field("s", "text").value, "text");
  EXPECT_EQ(Field("s", std::string("text")).value, "text");
  EXPECT_EQ(Field("s", std::string_view("view")).value, "view");
  EXPECT_EQ(Field("d", 90s).value, "1m30s");
  EXPECT_EQ(Field("d", 250ms).value, "250ms");
  EXPECT_EQ(Field("e", Error("boom")).value, "boom");
}

}  // namespace
}  // namespace kiln
