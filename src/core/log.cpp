#include "core/log.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "core/fd.h"
#include "core/text.h"

namespace kiln {

namespace {
std::atomic<int> gGlobalLevel{static_cast<int>(Level::Info)};
}

Result<Level> parseLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"fatal", Level::Fatal},
      {"panic", Level::Panic}, {"disabled", Level::Disabled},
  };
  for (const auto& [n, l] : kLevels) {
    if (n == name) return l;
  }
  return failf("unknown log level {} (use debug, info, warn or error)", quote(name));
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
    case Level::Disabled: return "disabled";
  }
  return "???";
}

std::string_view levelTag(Level level) {
  switch (level) {
    case Level::Trace: return "TRC";
    case Level::Debug: return "DBG";
    case Level::Info: return "INF";
    case Level::Warn: return "WRN";
    case Level::Error: return "ERR";
    case Level::Fatal: return "FTL";
    case Level::Panic: return "PNC";
    case Level::Disabled: return "???";
  }
  return "???";
}

std::string Field::formatDuration(std::chrono::nanoseconds d) { return kiln::formatDuration(d); }

std::string ConsoleSink::format(const Record& record) {
  auto t = std::chrono::system_clock::to_time_t(record.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:02}:{:02}:{:02} {} {}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 levelTag(record.level), record.message);
  for (const auto& f : record.fields) {
    line += ' ';
    line += f.key;
    line += '=';
    // Values that would be ambiguous on a line (spaces, quotes, control
    // characters, empty) are quoted so a field always reads as one token.
    line += needsQuoting(f.value) ? quote(f.value) : f.value;
  }
  line += '\n';
  return line;
}

void ConsoleSink::write(const Record& record) {
  std::string line = format(record);
  // One write() of a short line is never interleaved with another thread's
  // (pipes up to PIPE_BUF, regular files, terminals), so the usual line
  // takes no lock and busy threads do not queue behind each other's
  // writes. Long lines, and the rest of a line that did not go out whole,
  // are written under the lock.
  if (line.size() <= PIPE_BUF) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) return;
    if (n > 0) line.erase(0, static_cast<size_t>(n));
  }
  std::lock_guard lock(mu_);
  (void)writeAll(fd_, line);  // nowhere to report a failing log stream
}

Logger::Logger() : Logger(global()) {}

Logger::Logger(std::shared_ptr<LogSink> sink, Level level) : sink_(std::move(sink)), level_(level) {}

Logger& Logger::global() {
  static Logger* g = new Logger(std::make_shared<ConsoleSink>(2), Level::Trace);
  return *g;
}

void Logger::setGlobalLevel(Level level) { gGlobalLevel.store(static_cast<int>(level)); }
Level Logger::globalLevel() { return static_cast<Level>(gGlobalLevel.load()); }

Logger Logger::withLevel(Level level) const {
  Logger l = *this;
  l.level_ = level;
  return l;
}

Logger Logger::with(std::initializer_list<Field> fields) const {
  Logger l = *this;
  l.fields_.insert(l.fields_.end(), fields.begin(), fields.end());
  return l;
}

Logger Logger::withSink(std::shared_ptr<LogSink> sink) const {
  Logger l = *this;
  l.sink_ = std::move(sink);
  return l;
}

bool Logger::enabled(Level level) const {
  if (level == Level::Disabled || !sink_) return false;
  return level >= level_ && level >= globalLevel();
}

void Logger::log(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  if (!enabled(level)) return;
  log(level, message, Fields(fields));
}

void Logger::log(Level level, std::string_view message, Fields fields) const {
  if (!enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(message), fields_};
  r.fields.insert(r.fields.end(), std::make_move_iterator(fields.begin()),
                  std::make_move_iterator(fields.end()));
  sink_->write(r);
}

}  // namespace kiln
