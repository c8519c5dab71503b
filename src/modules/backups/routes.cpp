/*
 * Turns the HTTP operations below /vms/{id}/backups into backup work. Registration adds the
 * schemas first, then a table of operations that refer to those schemas by name. Listing backups
 * and reading or setting a schedule happen inside the handler, which answers 200 with the result.
 * The other operations do no backup work themselves: they pack the path's id and timestamp into a
 * BackupRequest and submit it as a job. Handlers keep a reference to the dependencies, not a copy,
 * and read the engine and the queue from it on each request.
 */
#include "modules/backups/routes.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/docs.h"
#include "api/errors.h"
#include "api/job_submit.h"
#include "api/json_io.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "model/json.h"
#include "model/types.h"
#include "modules/backups/actions.h"
#include "modules/backups/backups.h"
#include "modules/backups/payloads.h"
#include "modules/backups/schedules.h"

namespace kiln::modules::backups {

namespace {

using OrderedJson = nlohmann::ordered_json;
using api::Access;
using api::Request;
using api::Response;
namespace docs = api::docs;
namespace fields = jobs::fields;

using api::kMayBlock;

// The setBackupSchedule documentation quotes this text by hand, so a change here needs the same
// change there. The restore text below is built into its documentation from the constant.
constexpr std::string_view kInvalidSchedule = "invalid schedule settings";
constexpr std::string_view kInvalidRestore = "invalid restore settings";

// What the routes that read a VM answer when it cannot be read.
std::vector<api::ErrorNote> vmErrors(std::vector<api::ErrorNote> more = {}) {
  std::vector<api::ErrorNote> out = {
      {404, "No VM has this id or name."},
      {409, "The VM's manifest file does not load; the error says which file and why."}};
  // The caller's notes go in front of the shared ones: setBackupSchedule passes a 400 and
  // documents 400, 404, 409 in that order.
  out.insert(out.begin(), more.begin(), more.end());
  return out;
}

// The names given here are the ones the operation table uses in its request and response fields,
// such as "[BackupInfo]" for an array. Renaming a schema means changing the table too.
Status registerSchemas(api::Operations& ops) {
  using docs::boolean;
  using docs::integer;
  using docs::object;
  using docs::str;
  using docs::strList;
  using docs::with;
  KILN_TRY(docs::addRecord<model::BackupSchedule>(ops));
  // The last list names the keys that are there for every backup. The five verification keys stay
  // out of it, since a backup nobody verified has none of them.
  KILN_TRY(ops.addSchema(
      "BackupInfo",
      object("A backup. The verify_ keys are there once the backup was verified.",
             {{"timestamp", str("Backup id: its creation time in UTC and a UUID.")},
              {"vm_name", str("The VM's name when the backup was taken.")},
              {"disks", strList("The disk files backed up.")},
              {"live", boolean("Taken while the VM ran.")},
              {"consistent", boolean("The guest's file systems were frozen for the copy.")},
              {"size_bytes", integer("Size in bytes.")},
              {"created_at", str("Creation time (RFC 3339, UTC); empty when unknown.")},
              {"verified_at", str("When the last verification ended (RFC 3339, UTC).")},
              {"verify_ok", boolean("The last verification saw the backup boot.")},
              {"verify_method", str("How the booted guest was seen: guest-agent or serial-console.")},
              {"verify_ms", integer("How long the guest took to answer, in milliseconds.")},
              {"verify_error", str("Why the last verification failed.")}},
             {"timestamp", "vm_name", "disks", "live", "consistent", "size_bytes", "created_at"})));
  // The minimum for interval_hours is 0 although an enabled schedule needs 1, because the bound
  // depends on another key; SetSchedule makes that check. The keys must match the list in
  // scheduleFrom, which turns away a key it does not name.
  KILN_TRY(ops.addSchema(
      "ScheduleParams",
      object("Backup schedule settings; a left-out key is false or 0.",
             {{"enabled", boolean("Scheduled backups on.")},
              {"interval_hours", with(integer("Hours between backups; at least 1 when enabled, 0 keeps 24."),
                                      {{"minimum", 0}})},
              {"keep_last", with(integer("Newest backups kept; 0 disables the rule."), {{"minimum", 0}})},
              {"keep_daily", with(integer("Days whose newest backup is kept; 0 disables the rule."), {{"minimum", 0}})},
              {"keep_weekly", with(integer("ISO weeks whose newest backup is kept; 0 disables the rule."),
                                   {{"minimum", 0}})},
              {"keep_monthly", with(integer("Months whose newest backup is kept; 0 disables the rule."),
                                    {{"minimum", 0}})},
              {"keep_yearly", with(integer("Years whose newest backup is kept; 0 disables the rule."),
                                   {{"minimum", 0}})}})));
  KILN_TRY(ops.addSchema("RestoreRequest", object("Restore options.", {{"as_new", boolean("Restore as a new VM.")}})));
  return {};
}

// Schedule settings from a request body; nullopt when unreadable (unknown
// keys and values of the wrong type included).
std::optional<ScheduleParams> scheduleFrom(const Request& req) {
  // These are the accepted keys. A new setting has to be named here and also read into `p` below:
  // named only here, it would be accepted and then ignored.
  auto body = api::readJSON(
      req, {"enabled", "interval_hours", "keep_last", "keep_daily", "keep_weekly", "keep_monthly", "keep_yearly"});
  if (!body) return std::nullopt;
  const jobs::Fields j(*body);
  ScheduleParams p;
  // The values land in `p` while the braced list is built, so all seven are read before the loop
  // tests the first status. A left-out key keeps the initial value of `p`: {"enabled": true,
  // "interval_hours": 6, "keep_last": 3} gives 6 hours, 3 newest and 0 for the other limits.
  // Whether the numbers make sense is left to SetSchedule.
  for (auto st : {fields::get(j, "enabled", p.enabled), fields::get(j, "interval_hours", p.interval_hours),
                  fields::get(j, "keep_last", p.keep_last), fields::get(j, "keep_daily", p.keep_daily),
                  fields::get(j, "keep_weekly", p.keep_weekly), fields::get(j, "keep_monthly", p.keep_monthly),
                  fields::get(j, "keep_yearly", p.keep_yearly)}) {
    if (!st) return std::nullopt;
  }
  return p;
}

// The restore options; without a body, the defaults. nullopt when a body
// is there but unreadable.
std::optional<bool> asNewFrom(const Request& req) {
  // The result has three states: true, false and unreadable. Callers must test the optional itself
  // before its value, or a plain restore in place (false) would be taken for a bad body.
  if (!req.hasBody()) return false;
  auto body = api::readJSON(req, {"as_new"});
  if (!body) return std::nullopt;
  bool asNew = false;
  if (!fields::get(jobs::Fields(*body), "as_new", asNew)) return std::nullopt;
  return asNew;
}

// Neither the VM nor the backup is looked up here; the id and timestamp travel in the job as the
// path gave them. `action` is copied into a string of the job's own.
Response submit(const api::ResourceDeps& deps, const Request& req, std::string_view action,
                const BackupRequest& payload) {
  return api::submitJob(deps.queue.get(), req,
                        jobs::request(std::string(action), req.decodedParam("id"), payload));
}

// Suits the job operations that take no request body. restoreBackup has an optional one and so
// spells out its documentation in the table.
api::OperationDoc backupJob(std::string description, std::vector<api::ErrorNote> errors = {}) {
  return {.tag = "vms", .description = std::move(description), .status = 202, .response = "Job",
          .errors = std::move(errors)};
}

}  // namespace

Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps) {
  KILN_TRY(registerSchemas(ops));
  // A job over the backup the path names.
  auto onBackup = [&deps](std::string_view action) {
    // The inner lambda outlives this function. Its `deps` refers to the caller's object, not to
    // the local `onBackup`, so it stays valid. `action` is only a view, so pass text that lasts as
    // long as the handlers, as kVerify and kDelete do.
    return api::Handler([&deps, action](Request& req) {
      return submit(deps, req, action, BackupRequest{.timestamp = req.decodedParam("timestamp")});
    });
  };
  // The two GET operations are open to Access::User; everything that changes or queues something
  // needs Access::Admin. kMayBlock marks the three operations whose handlers call the engine or
  // the database themselves, while those that only submit a job go without it.
  const std::vector<api::Operation> list = {
      {{"GET", "/vms/{id}/backups", "listBackups", Access::User, kMayBlock},
       {.tag = "vms",
        .description = "Lists a VM's backups, newest first. List them after createBackup to verify that a backup "
                       "exists.",
        .response = "[BackupInfo]",
        .errors = vmErrors()},
       [&deps](Request& req) {
         auto list = ListBackups(*deps.engine, req.decodedParam("id"));
         if (!list) return api::errorResponse(req, list.error());
         // Made as an array from the start so that a VM without backups answers [] and not null.
         // The loop keeps the order of ListBackups, newest first.
         OrderedJson out = OrderedJson::array();
         for (const auto& b : *list) out.push_back(toJSON(b));
         return api::writeOrderedJSON(200, out);
       }},
      {{"POST", "/vms/{id}/backups", "createBackup", Access::Admin},
       backupJob("Backs up a VM's disks and manifest (live while it runs, with the guest's file systems frozen "
                 "when its guest agent answers). Verify the result with listBackups."),
       [&deps](Request& req) { return submit(deps, req, kBackup, BackupRequest{}); }},
      {{"GET", "/vms/{id}/backups/schedule", "getBackupSchedule", Access::User, kMayBlock},
       {.tag = "vms",
        .description = "Returns a VM's backup schedule and retention rules (the default, disabled, when none was "
                       "set).",
        .response = "BackupSchedule",
        .errors = vmErrors()},
       [&deps](Request& req) {
         // A VM that never had a schedule is no error: it answers 200 with the disabled default of
         // 24 hours. An error here means that the VM could not be resolved or the database could
         // not be read.
         auto s = GetSchedule(req.ctx, *deps.engine, req.decodedParam("id"));
         if (!s) return api::errorResponse(req, s.error());
         return api::writeOrderedJSON(200, model::toJSON(*s));
       }},
      {{"PUT", "/vms/{id}/backups/schedule", "setBackupSchedule", Access::Admin, kMayBlock},
       {.tag = "vms",
        .description = "Sets a VM's backup schedule and retention rules; every key left out is false or 0.",
        .request = "ScheduleParams",
        .response = "BackupSchedule",
        .errors = vmErrors({{400, "\"invalid schedule settings\" for an unreadable body; \"interval must be at "
                                  "least 1 hour\", \"retention limits cannot be negative\""}})},
       [&deps](Request& req) {
         // The body is judged before the VM is looked up, so an unreadable body for an unknown VM
         // answers 400, not 404.
         auto p = scheduleFrom(req);
         if (!p) return api::errorResponse(400, kInvalidSchedule);
         // The answer is the schedule as stored, which can differ from the request: a disabled
         // schedule sent with interval_hours 0 comes back with 24.
         auto s = SetSchedule(req.ctx, *deps.engine, req.decodedParam("id"), *p);
         if (!s) return api::errorResponse(req, s.error());
         return api::writeOrderedJSON(200, model::toJSON(*s));
       }},
      {{"POST", "/vms/{id}/backups/prune", "pruneBackups", Access::Admin},
       backupJob("Deletes the backups of a VM that its retention rules no longer keep."),
       [&deps](Request& req) { return submit(deps, req, kPrune, BackupRequest{}); }},
      {{"POST", "/vms/{id}/backups/{timestamp}/restore", "restoreBackup", Access::Admin},
       {.tag = "vms",
        .description = "Restores a VM from a backup: in place (the VM must be stopped; its disks and manifest "
                       "are replaced), or as a new VM (as_new). The job's result is the restored VM's id.",
        .request = "RestoreRequest",
        .requestOptional = true,
        .status = 202,
        .response = "Job",
        .errors = {{400, std::string(kInvalidRestore)}}},
       [&deps](Request& req) {
         // Checked before submitting, so an unreadable body queues no job. The test is on the
         // optional: a readable false goes on to a restore in place.
         auto asNew = asNewFrom(req);
         if (!asNew) return api::errorResponse(400, kInvalidRestore);
         return submit(deps, req, kRestore,
                       BackupRequest{.timestamp = req.decodedParam("timestamp"), .as_new = *asNew});
       }},
      {{"POST", "/vms/{id}/backups/{timestamp}/verify", "verifyBackup", Access::Admin},
       backupJob("Verifies that a backup boots: a throw-away VM runs from copies over the backup's disks (the "
                 "backup and its VM are not changed) until its guest answers, then goes. The job fails with the "
                 "reason when the backup does not boot; the outcome shows in listBackups (verify_ keys)."),
       onBackup(kVerify)},
      {{"DELETE", "/vms/{id}/backups/{timestamp}", "deleteBackup", Access::Admin},
       backupJob("Deletes one backup of a VM."), onBackup(kDelete)},
  };
  // Stops at the first operation that is refused and returns its error; the guidance is added only
  // once the whole table is in.
  for (const auto& op : list) KILN_TRY(ops.add(op));
  ops.addGuidance("Verify backups by listing them; verifyBackup proves that one boots.");
  return {};
}

}  // namespace kiln::modules::backups
