// Wall-clock time as stored in records, manifests and the database, and
// the TimeSource that components holding expiries, leases and ages read it
// through, so that tests can move time instead of waiting for it. (Clock,
// in core/context.h, names the monotonic clock itself.)
#pragma once

#include <chrono>
#include <ctime>
#include <cstdint>
#include <memory>
#include <mutex>
#include <cstdio>
#include <string>

namespace kiln {

// Now, in whole Unix seconds.
inline std::int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Now, in Unix milliseconds.
inline std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A time in Unix milliseconds as a calendar time (UTC or local) and the
// milliseconds after its whole second (0..999): whole seconds are rounded
// towards the past, also before 1970.
struct CalendarTime {
  std::tm tm{};
  int millis = 0;
};
inline CalendarTime calendarTime(std::int64_t unixMillis, bool local) {
  std::int64_t secs = unixMillis / 1000;
  std::int64_t ms = unixMillis % 1000;
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  CalendarTime out;
  out.millis = static_cast<int>(ms);
  const std::time_t t = static_cast<std::time_t>(secs);
  if (local) {
    ::localtime_r(&t, &out.tm);
  } else {
    ::gmtime_r(&t, &out.tm);
  }
  return out;
}

// A time in whole Unix seconds as RFC 3339 in UTC ("2025-01-02T03:04:05Z"),
// always with four digits of year.
inline std::string rfc3339FromUnix(std::int64_t unixSeconds) {
  const std::tm tm = calendarTime(unixSeconds * 1000, false).tm;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A source of time: the wall clock (for what is stored or compared with
// stored times) and a monotonic clock (for intervals measured in this
// process only). Safe for concurrent use.
class TimeSource {
 public:
  using Steady = std::chrono::steady_clock;

  virtual ~TimeSource() = default;
  // Now, in Unix milliseconds.
  virtual std::int64_t millis() const = 0;
  // Now on the monotonic clock; only differences mean anything.
  virtual Steady::time_point steady() const = 0;

  // Now, in whole Unix seconds (rounded down).
  std::int64_t seconds() const {
    const std::int64_t ms = millis();
    return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  }
};

// The host's clocks.
class SystemClock final : public TimeSource {
 public:
  std::int64_t millis() const override { return unixMillis(); }
  Steady::time_point steady() const override { return Steady::now(); }
};

// The one SystemClock, shared by everyone who was given no other source.
inline std::shared_ptr<const TimeSource> systemClock() {
  static const std::shared_ptr<const TimeSource> clock = std::make_shared<const SystemClock>();
  return clock;
}

// A clock that stands still until a test moves it.
class ManualClock final : public TimeSource {
 public:
  // Starts at `unixMillis` on the wall; the monotonic time starts at the
  // host's current one.
  explicit ManualClock(std::int64_t unixMillis) : millis_(unixMillis), steady_(Steady::now()) {}

  std::int64_t millis() const override {
    std::lock_guard lk(mu_);
    return millis_;
  }
  Steady::time_point steady() const override {
    std::lock_guard lk(mu_);
    return steady_;
  }

  // Moves both clocks forward by `d`.
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    millis_ += d.count();
    steady_ += d;
  }
  // Sets the wall clock (as a host whose clock is corrected); the
  // monotonic one does not move.
  void set(std::int64_t unixMillis) {
    std::lock_guard lk(mu_);
    millis_ = unixMillis;
  }

 private:
  mutable std::mutex mu_;
  std::int64_t millis_;
  Steady::time_point steady_;
};

}  // namespace kiln
