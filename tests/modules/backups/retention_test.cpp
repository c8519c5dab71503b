// The retention rules as one table of cases over fixed instants: the five
// rules alone and together, periods already kept by an earlier rule, ties
// within a day, a week, a month and a year, ISO weeks across the turn of
// the year (week 53 included), and time zones that move a backup to
// another local day, week or year. Then the prune that deletes what the
// rules give up, over real backups.
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/db.h"
#include "modules/backups/backups_fixture.h"
#include "modules/backups/retention.h"
#include "modules/backups/schedules.h"

namespace kiln::modules::backups::test {
namespace {

// Sets TZ (and the C library's idea of it) for the guard's lifetime.
class ScopedTZ {
 public:
  // Swaps TZ for the whole process and calls tzset, so that local time conversions use the new
  // zone at once. Guards must therefore nest, and no other thread should be reading the
  // environment while one is set up or torn down.
  explicit ScopedTZ(const std::string& tz) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may refer to storage that setenv changes.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz.c_str(), 1);
    ::tzset();
  }
  // Puts back what the constructor found and calls tzset again, so that the next case does not
  // inherit this one's zone.
  ~ScopedTZ() {
    // Unset and empty are different states: with TZ unset the C library takes the system's zone,
    // while an empty value means UTC. Writing back an empty string for an unset TZ could change
    // the zone for later tests.
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore TZ a second time, at the end of its own lifetime, perhaps in the middle
  // of another guard's.
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  // Has no value when TZ was not set at construction, which the destructor answers with unsetenv.
  std::optional<std::string> saved_;
};

// A listed backup: its identifier and its created_at.
BackupInfo at(const std::string& id, const std::string& createdAt) {
  // An empty or unreadable createdAt is passed on as it is, for the cases that date a backup by
  // its identifier or not at all.
  return BackupInfo{.timestamp = id, .created_at = createdAt};
}

// One backup a day at noon UTC, newest first: day10 (2025-03-10) down to
// day01 (2025-03-01).
std::vector<BackupInfo> tenDays() {
  std::vector<BackupInfo> out;
  // The day is padded to two digits in both strings, so d = 3 gives day03 at 2025-03-03T12:00:00Z.
  // Counting down yields the order, newest first, that the table's lists have.
  for (int d = 10; d >= 1; --d) out.push_back(at(fmt::format("day{:02}", d), fmt::format("2025-03-{:02}T12:00:00Z", d)));
  return out;
}

// Each row names exactly what must go. A period already represented by a kept backup takes no
// place under a later rule. With last 2 and daily 3 over tenDays, last keeps day10 and day09,
// daily passes over those two days and keeps day08, day07 and day06, and day05 to day01 expire.
TEST(Retention, TableOfRulesPeriodsAndTimeZones) {
  using model::BackupRetention;
  struct Case {
    std::string name;
    std::string tz;
    // A limit left at 0, or below it, turns its rule off. With all rules off nothing expires,
    // rather than everything.
    BackupRetention keep;
    std::vector<BackupInfo> backups;  // newest first
    // Compared as a whole vector, so the order counts too: the identifiers stand in the order of
    // backups, newest first.
    std::vector<std::string> expired;
  };
  // An example with weeks and years: 2021-01-03 lies in ISO week 53 of 2020, so weekly 1 keeps it,
  // and by that it covers the calendar year 2021. Yearly 1 then gives its place to 2020-12-31, the
  // newest of 2020, and 2020-06-01 expires. The year rule goes by the calendar year, not by the
  // year the ISO week belongs to.
  const std::vector<Case> cases = {
      {"all rules off: nothing expires", "UTC", {}, tenDays(), {}},
      {"negative limits are off too", "UTC", {.KeepLast = -1, .KeepDaily = -3}, tenDays(), {}},
      {"last 3", "UTC", {.KeepLast = 3}, tenDays(), {"day07", "day06", "day05", "day04", "day03", "day02", "day01"}},
      {"last 2 then daily 3 keep the five newest days",
       "UTC",
       {.KeepLast = 2, .KeepDaily = 3},
       tenDays(),
       {"day05", "day04", "day03", "day02", "day01"}},
      {"two on one day, daily 1: the newer stays",
       "UTC",
       {.KeepDaily = 1},
       {at("b", "2025-03-02T18:00:00Z"), at("a", "2025-03-02T06:00:00Z")},
       {"a"}},
      {"last 1 covers its day; daily 1 keeps the previous day's newest",
       "UTC",
       {.KeepLast = 1, .KeepDaily = 1},
       {at("d3-noon", "2025-03-03T12:00:00Z"), at("d3-morning", "2025-03-03T08:00:00Z"),
        at("d2-evening", "2025-03-02T20:00:00Z"), at("d2-morning", "2025-03-02T10:00:00Z"),
        at("d1", "2025-03-01T10:00:00Z")},
       {"d3-morning", "d2-morning", "d1"}},
      {"a period an earlier rule keeps does not count against the limit",
       "UTC",
       {.KeepLast = 2, .KeepDaily = 1},
       {at("d2-late", "2025-03-02T12:00:00Z"), at("d2-early", "2025-03-02T11:00:00Z"),
        at("d1", "2025-03-01T10:00:00Z"), at("d0", "2025-02-28T10:00:00Z")},
       {"d0"}},
      {"weekly: Monday to Sunday is one ISO week",
       "UTC",
       {.KeepWeekly = 2},
       {at("sun", "2025-03-09T23:00:00Z"), at("mon", "2025-03-03T00:30:00Z"), at("prev-sun", "2025-03-02T23:59:59Z"),
        at("prev-mon", "2025-02-24T08:00:00Z")},
       {"mon", "prev-mon"}},
      {"ISO week 1 of 2025 begins on 2024-12-30",
       "UTC",
       {.KeepWeekly = 1},
       {at("tue", "2024-12-31T12:00:00Z"), at("mon", "2024-12-30T12:00:00Z"), at("sun", "2024-12-29T12:00:00Z")},
       {"mon", "sun"}},
      {"2024-12-29 is still week 52 of 2024",
       "UTC",
       {.KeepWeekly = 2},
       {at("mon", "2024-12-30T12:00:00Z"), at("sun", "2024-12-29T12:00:00Z"), at("sat", "2024-12-28T12:00:00Z")},
       {"sat"}},
      {"week 53 of 2020 spans the turn of the year",
       "UTC",
       {.KeepWeekly = 1},
       {at("2021-01-04", "2021-01-04T12:00:00Z"), at("2021-01-03", "2021-01-03T12:00:00Z"),
        at("2020-12-31", "2020-12-31T12:00:00Z"), at("2020-12-27", "2020-12-27T12:00:00Z")},
       {"2021-01-03", "2020-12-31", "2020-12-27"}},
      {"week 53 with weekly 2 keeps its newest only",
       "UTC",
       {.KeepWeekly = 2},
       {at("2021-01-03", "2021-01-03T12:00:00Z"), at("2020-12-28", "2020-12-28T00:00:00Z"),
        at("2020-12-27", "2020-12-27T12:00:00Z")},
       {"2020-12-28"}},
      {"weekly then yearly: the year a week covers is represented",
       "UTC",
       {.KeepWeekly = 1, .KeepYearly = 1},
       {at("2021-01-03", "2021-01-03T12:00:00Z"), at("2020-12-31", "2020-12-31T12:00:00Z"),
        at("2020-06-01", "2020-06-01T12:00:00Z")},
       {"2020-06-01"}},
      {"monthly 2 across a month boundary",
       "UTC",
       {.KeepMonthly = 2},
       {at("mar-01", "2025-03-01T00:00:00Z"), at("feb-28", "2025-02-28T23:59:59Z"), at("feb-01", "2025-02-01T00:00:00Z"),
        at("jan-31", "2025-01-31T23:00:00Z"), at("jan-15", "2025-01-15T00:00:00Z")},
       {"feb-01", "jan-31", "jan-15"}},
      {"yearly 2 across the turn of the year",
       "UTC",
       {.KeepYearly = 2},
       {at("2025-01-01", "2025-01-01T00:00:00Z"), at("2024-12-31", "2024-12-31T23:59:59Z"),
        at("2024-01-01", "2024-01-01T00:00:00Z"), at("2023-12-31", "2023-12-31T00:00:00Z")},
       {"2024-01-01", "2023-12-31"}},
      {"the walk stops once the limit is reached",
       "UTC",
       {.KeepDaily = 2},
       {at("d3", "2025-03-03T12:00:00Z"), at("d2", "2025-03-02T12:00:00Z"), at("d2-early", "2025-03-02T01:00:00Z"),
        at("d1", "2025-03-01T12:00:00Z")},
       {"d2-early", "d1"}},
      {"created_at with an offset counts by its instant",
       "UTC",
       {.KeepDaily = 1},
       {at("late", "2025-03-02T01:00:00+05:00"), at("early", "2025-03-01T10:00:00Z")},
       {"early"}},
      // The same instants on both sides of a local day boundary.
      {"two UTC days, one New York day: UTC keeps both",
       "UTC",
       {.KeepDaily = 2},
       {at("b", "2025-01-02T03:00:00Z"), at("a", "2025-01-01T23:00:00Z"), at("z", "2024-12-31T12:00:00Z")},
       {"z"}},
      {"two UTC days, one New York day: New York keeps the newer",
       "America/New_York",
       {.KeepDaily = 2},
       {at("b", "2025-01-02T03:00:00Z"), at("a", "2025-01-01T23:00:00Z"), at("z", "2024-12-31T12:00:00Z")},
       {"a"}},
      {"a UTC Sunday is a Monday in Tokyo: one ISO week there",
       "Asia/Tokyo",
       {.KeepWeekly = 2},
       {at("mon", "2024-12-30T10:00:00Z"), at("sun-utc", "2024-12-29T16:00:00Z"), at("older", "2024-12-20T10:00:00Z")},
       {"sun-utc"}},
      {"a UTC Sunday is a Monday in Tokyo: two weeks in UTC",
       "UTC",
       {.KeepWeekly = 2},
       {at("mon", "2024-12-30T10:00:00Z"), at("sun-utc", "2024-12-29T16:00:00Z"), at("older", "2024-12-20T10:00:00Z")},
       {"older"}},
      {"New Year in UTC is still the old year in New York",
       "America/New_York",
       {.KeepYearly = 2},
       {at("new", "2025-01-01T03:00:00Z"), at("old", "2024-12-31T12:00:00Z"), at("older", "2023-06-01T12:00:00Z")},
       {"old"}},
      {"New Year in UTC: UTC has two years",
       "UTC",
       {.KeepYearly = 2},
       {at("new", "2025-01-01T03:00:00Z"), at("old", "2024-12-31T12:00:00Z"), at("older", "2023-06-01T12:00:00Z")},
       {"older"}},
      {"the month turns earlier in Tokyo: two months there",
       "Asia/Tokyo",
       {.KeepMonthly = 2},
       {at("b", "2025-01-31T16:00:00Z"), at("a", "2025-01-31T14:00:00Z")},
       {}},
      {"the month turns earlier in Tokyo: one month in UTC",
       "UTC",
       {.KeepMonthly = 2},
       {at("b", "2025-01-31T16:00:00Z"), at("a", "2025-01-31T14:00:00Z")},
       {"a"}},
      // Dating without created_at.
      {"no created_at: the identifier's date and time (UTC) date it",
       "UTC",
       {.KeepDaily = 2},
       {at("20250302-010000.000000000-00000000-0000-4000-8000-000000000002", ""),
        at("20250301-230000.000000000-00000000-0000-4000-8000-000000000001", "not a time"),
        at("20250301-120000.000000000-00000000-0000-4000-8000-000000000000", "")},
       {"20250301-120000.000000000-00000000-0000-4000-8000-000000000000"}},
      {"identifier dates are UTC instants, taken in the local zone",
       "America/New_York",
       {.KeepDaily = 2},
       {at("20250302-010000.000000000-00000000-0000-4000-8000-000000000002", ""),
        at("20250301-230000.000000000-00000000-0000-4000-8000-000000000001", ""),
        at("20250228-120000.000000000-00000000-0000-4000-8000-000000000000", "")},
       {"20250301-230000.000000000-00000000-0000-4000-8000-000000000001"}},
      {"identifier dates in UTC",
       "UTC",
       {.KeepDaily = 2},
       {at("20250302-010000.000000000-00000000-0000-4000-8000-000000000002", ""),
        at("20250301-230000.000000000-00000000-0000-4000-8000-000000000001", ""),
        at("20250228-120000.000000000-00000000-0000-4000-8000-000000000000", "")},
       {"20250228-120000.000000000-00000000-0000-4000-8000-000000000000"}},
      {"undated backups never expire and take no place",
       "UTC",
       {.KeepLast = 1},
       {at("zz-no-date", ""), at("b", "2025-03-02T12:00:00Z"), at("20251301-000000.bad", ""),
        at("a", "2025-03-01T12:00:00Z")},
       {"a"}},
  };
  for (const auto& c : cases) {
    // The zone is part of the trace because several cases share their instants and limits and
    // differ only in TZ.
    SCOPED_TRACE(c.name + " (TZ=" + c.tz + ")");
    // The guard needs a name, as an unnamed temporary would restore TZ before the call below. In
    // New York 2025-01-02T03:00:00Z is 22:00 on 1 January and 2025-01-01T23:00:00Z is 18:00 on the
    // same day, so daily 2 keeps the first, drops the second and still has a place for 31
    // December.
    ScopedTZ zone(c.tz);
    EXPECT_EQ(expiredBackups(c.backups, c.keep), c.expired);
  }
}

// Runs PruneBackups over backups that BackupVM has made, so that its report can be compared with
// what ListBackups still finds.
class Prune : public BackupsFixture {
 protected:
  // Reduces the answer of SetSchedule to a Status, since these tests need the success or the error
  // and not the stored schedule.
  Status setKeep(const std::string& vm, ScheduleParams p) {
    auto s = SetSchedule(ctx_, e(), vm, p);
    if (!s) return fail(std::move(s).error());
    return {};
  }
};

TEST_F(Prune, DeletesWhatTheScheduleNoLongerKeeps) {
  auto m = vmWithDisks("web", "WEB");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto r = BackupVM(ctx_, e(), "web");
    ASSERT_TRUE(r) << r.error().message();
    // ids runs from oldest to newest, the reverse of the listing: ids[3] is the newest backup and
    // comes first there.
    ids.push_back(r->timestamp);
  }
  // Without a schedule (and with one whose limits are all 0) nothing goes.
  PruneOutcome pruned = PruneBackups(ctx_, e(), "web");
  // The status and the deletions are separate parts of the outcome, because a prune can fail after
  // it has already deleted something.
  ASSERT_TRUE(pruned.status) << pruned.status.error().message();
  EXPECT_TRUE(pruned.deleted.empty());
  ASSERT_TRUE(setKeep("web", {.enabled = false}));
  pruned = PruneBackups(ctx_, e(), "web");
  EXPECT_TRUE(pruned.status && pruned.deleted.empty());

  // The schedule stays disabled, since no interval is given and an enabled one would be refused
  // without it. Its limits still hold for a prune that is asked for directly.
  ASSERT_TRUE(setKeep("web", {.keep_last = 2}));
  // The VM is given by its ID here and by its name elsewhere; both lead to the same backups.
  pruned = PruneBackups(ctx_, e(), m.ID);
  ASSERT_TRUE(pruned.status) << pruned.status.error().message();
  // Newest first the four are ids[3], ids[2], ids[1], ids[0]. Last 2 keeps the first two, so
  // ids[1] goes and then ids[0].
  EXPECT_EQ(pruned.deleted, (std::vector<std::string>{ids[1], ids[0]})) << "oldest last, in list order";
  auto left = ListBackups(e(), "web");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].timestamp, ids[3]);
  EXPECT_EQ((*left)[1].timestamp, ids[2]);

  // A backup that cannot be deleted stops the prune; what went before is
  // reported deleted.
  // Wrongly named directories are listed too; one whose name is no
  // identifier cannot be deleted.
  fs::create_directories(paths_.VMBackupDir(m.ID) + "/20240101-000000-manual");
  // With last 1 the newest, ids[3], holds the one place. Both ids[2] and the new directory expire,
  // and the directory, dated 2024-01-01 by its name, comes after ids[2]. That order lets one
  // deletion succeed before the other fails.
  ASSERT_TRUE(setKeep("web", {.keep_last = 1}));
  pruned = PruneBackups(ctx_, e(), "web");
  ASSERT_FALSE(pruned.status);
  EXPECT_EQ(pruned.status.error().message(), "invalid backup id");
  // The outcome keeps the deletions made before the error, so a caller can still tell what is
  // gone.
  EXPECT_EQ(pruned.deleted, std::vector<std::string>{ids[2]});

  // A VM that cannot be found is an error, not a prune with nothing to do.
  EXPECT_FALSE(PruneBackups(ctx_, e(), "ghost").status);
}

}  // namespace
}  // namespace kiln::modules::backups::test
