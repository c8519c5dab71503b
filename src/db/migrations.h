// The numbered schema migrations built into the executable and the runner
// that applies them, recording each applied version in its own table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace kiln::db {

struct Migration {
  int version;
  std::string_view name;  // e.g. "000004_backup_schedules"
  std::string_view up;
  std::string_view down;
};

// All migrations, in ascending version order.
std::span<const Migration> Migrations();
int LatestVersion();

// The runner's bookkeeping table: one row per applied version.
inline constexpr std::string_view kMigrationTable = "kiln_schema_migrations";

// Checks that the built-in migrations are numbered 1..n without gaps and
// each has both sections.
Status CheckMigrations(std::span<const Migration> migrations);

// Applies, in order, every migration up to and including `target` that is
// not yet recorded. Each runs in its own IMMEDIATE transaction together with
// its record, and is skipped if another process recorded it first.
Status MigrateUp(Conn& conn, int target = LatestVersion());

// Runs the down sections of every recorded migration above `target`, newest
// first, each in its own transaction, removing its record.
Status MigrateDown(Conn& conn, int target);

// The recorded versions, ascending.
Result<std::vector<int>> AppliedVersions(Conn& conn);

}  // namespace kiln::db
