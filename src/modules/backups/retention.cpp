#include "modules/backups/retention.h"

#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "modules/backups/schedules.h"

namespace kiln::modules::backups {

namespace {

// The date and time an identifier begins with ("YYYYMMDD-HHMMSS", UTC), in
// Unix seconds; nullopt when it begins otherwise.
std::optional<int64_t> identifierTime(std::string_view id) {
  if (id.size() < 15 || id[8] != '-') return std::nullopt;
  // The RFC 3339 form of the same instant, checked by the one parser.
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && (id[i] < '0' || id[i] > '9')) return std::nullopt;
  }
  const std::string text = fmt::format("{}-{}-{}T{}:{}:{}Z", id.substr(0, 4), id.substr(4, 2), id.substr(6, 2),
                                       id.substr(9, 2), id.substr(11, 2), id.substr(13, 2));
  auto nanos = parseRFC3339(text);
  if (!nanos) return std::nullopt;
  return *nanos / 1000000000;
}

// When the backup was made, in Unix seconds; nullopt when nothing tells.
std::optional<int64_t> backupTime(const BackupInfo& b) {
  if (!b.created_at.empty()) {
    if (auto nanos = parseRFC3339(b.created_at)) {
      int64_t secs = *nanos / 1000000000;
      if (*nanos % 1000000000 < 0) --secs;
      return secs;
    }
  }
  return identifierTime(b.timestamp);
}

struct Dated {
  const BackupInfo* backup;
  std::tm local;
  bool kept = false;
};

std::string formatted(const std::tm& tm, const char* format) {
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

using PeriodKey = std::function<std::string(const Dated&)>;

// One rule: the newest backup of each of the `limit` most recent periods
// that no backup kept so far represents.
void keepPeriods(std::vector<Dated>& dated, int limit, const PeriodKey& key) {
  if (limit <= 0) return;
  std::set<std::string> covered;
  for (const auto& d : dated) {
    if (d.kept) covered.insert(key(d));
  }
  std::set<std::string> selected;
  for (auto& d : dated) {
    if (d.kept) continue;
    std::string period = key(d);
    if (covered.contains(period) || selected.contains(period)) continue;
    if (selected.size() >= static_cast<size_t>(limit)) break;
    selected.insert(std::move(period));
    d.kept = true;
  }
}

}  // namespace

std::vector<std::string> expiredBackups(const std::vector<BackupInfo>& backups,
                                        const model::BackupRetention& r) {
  if (r.KeepLast <= 0 && r.KeepDaily <= 0 && r.KeepWeekly <= 0 && r.KeepMonthly <= 0 && r.KeepYearly <= 0) return {};
  // Undated backups are kept as they are: only dated ones take part.
  std::vector<Dated> dated;
  for (const auto& b : backups) {
    auto secs = backupTime(b);
    if (!secs) continue;
    Dated d{.backup = &b, .local = {}};
    const std::time_t t = static_cast<std::time_t>(*secs);
    ::localtime_r(&t, &d.local);
    dated.push_back(d);
  }
  keepPeriods(dated, r.KeepLast, [](const Dated& d) { return d.backup->timestamp; });
  keepPeriods(dated, r.KeepDaily, [](const Dated& d) { return formatted(d.local, "%Y-%m-%d"); });
  keepPeriods(dated, r.KeepWeekly, [](const Dated& d) { return formatted(d.local, "%G-W%V"); });
  keepPeriods(dated, r.KeepMonthly, [](const Dated& d) { return formatted(d.local, "%Y-%m"); });
  keepPeriods(dated, r.KeepYearly, [](const Dated& d) { return formatted(d.local, "%Y"); });

  std::vector<std::string> out;
  for (const auto& d : dated) {
    if (!d.kept) out.push_back(d.backup->timestamp);
  }
  return out;
}

PruneOutcome PruneBackups(const Context& ctx, engine::Engine& e, const std::string& ref) {
  PruneOutcome out;
  auto schedule = GetSchedule(ctx, e, ref);
  if (!schedule) {
    out.status = fail(std::move(schedule).error());
    return out;
  }
  auto backups = ListBackups(e, schedule->VMID);
  if (!backups) {
    out.status = fail(std::move(backups).error());
    return out;
  }
  for (const auto& id : expiredBackups(*backups, schedule->Retention())) {
    if (auto st = DeleteBackup(e, schedule->VMID, id); !st) {
      out.status = std::move(st);
      return out;
    }
    out.deleted.push_back(id);
  }
  return out;
}

}  // namespace kiln::modules::backups
