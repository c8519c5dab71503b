// A log sink for tests: keeps every record so a test can check what was
// logged, with which level and fields.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"

namespace kiln::test {

class CaptureSink : public LogSink {
 public:
  void write(const Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<Record> records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  // The messages alone.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
  }
  // "message key=value ...", or "INF message key=value ..." with the level.
  std::vector<std::string> lines(bool withLevel = false) {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      std::string line = withLevel ? std::string(levelTag(r.level)) + " " + r.message : r.message;
      for (const auto& f : r.fields) line += " " + f.key + "=" + f.value;
      out.push_back(std::move(line));
    }
    return out;
  }
  // The first record with `message` whose field `key` is `value`.
  std::optional<Record> find(const std::string& message, const std::string& key, const std::string& value) {
    for (const auto& r : records()) {
      if (r.message != message) continue;
      for (const auto& f : r.fields) {
        if (f.key == key && f.value == value) return r;
      }
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace kiln::test
