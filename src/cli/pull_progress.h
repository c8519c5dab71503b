// Download progress of `kiln image pull`.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/log.h"

namespace kiln::cli {

// Download progress of `kiln image pull`: one rewritten line on a terminal,
// an occasional log line otherwise. Log records end a pending progress line
// first so the two never share a line.
class PullProgress : public LogSink {
 public:
  PullProgress(std::FILE* out, std::string name, Logger logger)
      : out_(out), terminal_(::isatty(::fileno(out)) != 0), name_(std::move(name)), logger_(std::move(logger)) {}

  bool terminal() const { return terminal_; }

  void write(const Record& record) override {
    std::lock_guard lock(mu_);
    endLineLocked();
    console_.write(record);
  }

  void update(uint64_t received, uint64_t total) {
    const auto now = Clock::now();
    std::unique_lock lock(mu_);
    if (!started_) {
      started_ = true;
      start_ = now;
      last_ = now - std::chrono::hours(1);
    }
    const bool finished = total > 0 && received >= total;
    const auto every = terminal_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000);
    if (!finished && now - last_ < every) return;
    last_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    const double rate = secs > 0 ? static_cast<double>(received) / secs : 0;
    std::string percent = total > 0 ? fmt::format("{}%", received * 100 / total) : "?%";
    if (terminal_) {
      std::string totalText = total > 0 ? mib(total) : "?";
      fmt::print(out_, "\r\033[K{}  {} / {}  {}/s  {}", name_, mib(received), totalText, mib(rate), percent);
      std::fflush(out_);
      lineOpen_ = true;
      if (finished) endLineLocked();
      return;
    }
    // Plain log lines go through the context's own logger.
    lock.unlock();
    logger_.info("download progress", {{"image", name_},
                                       {"bytes", received},
                                       {"total", total},
                                       {"rate", mib(rate) + "/s"},
                                       {"percent", percent}});
  }

  // Ends a pending progress line.
  void finish() {
    std::lock_guard lock(mu_);
    endLineLocked();
  }

 private:
  void endLineLocked() {
    if (!lineOpen_) return;
    fmt::print(out_, "\n");
    std::fflush(out_);
    lineOpen_ = false;
  }

  static std::string mib(double bytes) { return fmt::format("{:.1f} MiB", bytes / (1024.0 * 1024.0)); }

  std::FILE* out_;
  bool terminal_;
  std::string name_;
  Logger logger_;
  ConsoleSink console_{2};
  std::mutex mu_;
  bool started_ = false, lineOpen_ = false;
  Clock::time_point start_, last_;
};

}  // namespace kiln::cli
