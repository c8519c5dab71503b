// Structured logging: short lower-case messages with named fields, written
// as "15:04:05 INF message key=value" lines. One process-wide logger writes
// to standard error; contexts carry copies (with their own level, fields or
// sink, such as a job's log).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace kiln {

enum class Level : int8_t {
  Trace = -1,
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
  Panic = 5,
  Disabled = 7,
};

// Parses a level name: trace, debug, info, warn, error, fatal, panic,
// disabled (and "" meaning no level, which logs everything).
Result<Level> parseLevel(std::string_view name);
std::string_view levelName(Level level);  // "info"
std::string_view levelTag(Level level);   // "INF"

struct Field {
  std::string key;
  std::string value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Field(std::string k, const kiln::Error& e) : key(std::move(k)), value(e.message()) {}
  template <typename T>
    requires std::is_arithmetic_v<T>
  Field(std::string k, T v) : key(std::move(k)), value(fmt::format("{}", v)) {}
  template <typename Rep, typename Period>
  Field(std::string k, std::chrono::duration<Rep, Period> d) : key(std::move(k)), value(formatDuration(d)) {}

  static std::string formatDuration(std::chrono::nanoseconds d);
};
using Fields = std::vector<Field>;

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  Fields fields;
};

// Where log records go. Implementations must be safe for concurrent use.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const Record& record) = 0;
};

// Formats records in the console format and writes each as one line to a
// file descriptor (standard error by default).
class ConsoleSink : public LogSink {
 public:
  explicit ConsoleSink(int fd = 2) : fd_(fd) {}
  void write(const Record& record) override;
  static std::string format(const Record& record);

 private:
  int fd_;
  std::mutex mu_;
};

class Logger {
 public:
  Logger();
  Logger(std::shared_ptr<LogSink> sink, Level level);

  // The process-wide logger (console on standard error, level trace so that
  // only the global minimum level filters).
  static Logger& global();
  // The process-wide minimum level, applied to every logger.
  static void setGlobalLevel(Level level);
  static Level globalLevel();

  Logger withLevel(Level level) const;
  Logger with(std::initializer_list<Field> fields) const;
  Logger withSink(std::shared_ptr<LogSink> sink) const;

  bool enabled(Level level) const;
  void log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;
  void log(Level level, std::string_view message, Fields fields) const;
  void debug(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::Debug, m, f); }
  void info(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::Info, m, f); }
  void warn(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::Warn, m, f); }
  void error(std::string_view m, std::initializer_list<Field> f = {}) const { log(Level::Error, m, f); }

  Level level() const { return level_; }

 private:
  std::shared_ptr<LogSink> sink_;
  Level level_;
  Fields fields_;
};

}  // namespace kiln
