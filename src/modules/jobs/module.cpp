#include "modules/jobs/module.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "api/docs.h"
#include "api/json_io.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "core/text.h"
#include "engine/engine.h"
#include "jobs/job.h"
#include "jobs/service.h"
#include "modules/jobs/streams.h"

namespace kiln::modules::jobs {

namespace {

using nlohmann::json;
using api::Access;
using api::Request;
using api::Response;
using api::ResourceDeps;
namespace docs = api::docs;

constexpr std::array<std::string_view, 8> kJobStates = {"",        "all",     "active",    "completed",
                                                        "pending", "running", "succeeded", "failed"};

// The IDs of the VMs whose names contain `search` (in any letter case):
// their jobs name them by ID, and a search by name finds those too. A
// store that cannot be listed adds none.
std::vector<std::string> vmsNamed(engine::Engine& e, std::string_view search) {
  const std::string want = asciiLower(trimSpace(search));
  std::vector<std::string> ids;
  auto listing = e.VMStore().List();
  if (!listing) return ids;
  auto consider = [&](const std::string& id, const std::string& name) {
    if (asciiLower(name).find(want) != std::string::npos) ids.push_back(id);
  };
  for (const auto& m : listing->records) consider(m.ID, m.Name);
  for (const auto& b : listing->broken) {
    if (b.decoded) consider(b.id, b.decoded->Name);
  }
  return ids;
}

Response listJobs(const ResourceDeps& deps, Request& req) {
  kiln::jobs::PageOptions opts;
  opts.State = req.queryValue("state").value_or("");
  if (std::ranges::find(kJobStates, std::string_view(opts.State)) == kJobStates.end()) {
    return api::errorResponse(400, "invalid job state");
  }
  opts.Search = req.queryValue("search").value_or("");
  opts.Focus = req.queryValue("focus").value_or("");
  if (deps.engine && !trimSpace(opts.Search).empty()) opts.Targets = vmsNamed(*deps.engine, opts.Search);
  auto params = api::pageParams(req);
  if (!params) return api::errorResponse(400, params.error().message());
  opts.Page = static_cast<int>(params->page);
  opts.PageSize = static_cast<int>(params->pageSize);
  if (!deps.jobService) return api::errorResponse(503, "job store unavailable");
  auto page = deps.jobService->PublicPage(req.ctx, opts);
  if (!page) {
    // The job list is served from its own store, which may be busy with
    // the job runner: any failure to read it is one to retry, whatever its
    // kind, and its details stay in the log.
    req.ctx.logger().error("list jobs", {{"error", page.error()}});
    return api::errorResponse(503, "job store unavailable");
  }
  json items = json::array();
  for (const auto& job : page->Items) items.push_back(json::parse(kiln::jobs::toJSON(job)));
  return api::writeJSON(200, json{{"items", std::move(items)},
                                  {"page", page->PageNo},
                                  {"page_size", page->PageSize},
                                  {"total", page->Total},
                                  {"total_pages", page->TotalPages}});
}

Response getJob(const ResourceDeps& deps, Request& req) {
  if (!deps.jobService) return api::errorResponse(404, "job unavailable");
  auto job = deps.jobService->Get(req.ctx, req.decodedParam("id"));
  // One answer for a missing job, a private one and any failure to read it,
  // so that the answer never tells whether an internal job exists.
  if (!job || job->Private()) return api::errorResponse(404, "job unavailable");
  return api::jsonResponse(200, kiln::jobs::toJSON(*job));
}

// The wait stream's answer: events whose data lines are jobs.
nlohmann::ordered_json waitAnswer() {
  nlohmann::ordered_json events = nlohmann::ordered_json::object();
  events["update"] = {{"description", "The job changed while it runs (the first event is its state when the "
                                      "wait began)."},
                      {"schema", docs::ref("Job")}};
  events["done"] = {{"description", "The job ended; the last event of the stream, with the job's logs."},
                    {"schema", docs::ref("Job")}};
  return {{"200",
           {{"description",
             "Server-sent events: each is an \"event:\" line (\"update\" or \"done\") and one \"data:\" line holding "
             "the Job as JSON, ended by an empty line. Lines starting with \":\" (\": ping\") keep the connection "
             "alive and carry nothing. The stream ends after \"done\"."},
            {"content",
             {{"text/event-stream",
               {{"schema", {{"type", "string"}, {"description", "The event stream."}}},
                {"x-kiln-events", events}}}}}}}};
}

std::vector<api::QueryParameter> listQuery() {
  return {
      {"page", {{"type", "integer"}, {"minimum", 1}, {"default", 1}}, "Page number."},
      {"page_size", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 25}}, "Items per page."},
      {"state",
       {{"type", "string"}, {"enum", {"", "all", "active", "completed", "pending", "running", "succeeded", "failed"}}},
       "State filter."},
      {"search",
       {{"type", "string"}},
       "Search text, in any letter case: part of a job's action, label, target, id or result. A VM's name also "
       "finds the jobs that name the VM by its id."},
      {"focus", {{"type", "string"}}, "A job id whose page is wanted."},
  };
}

Status registerRoutes(api::Operations& ops, const ResourceDeps& deps) {
  constexpr std::string_view kNoJob = "No job has this id (internal jobs are not shown).";
  KILN_TRY(ops.addSchema("JobPage", docs::page("Job", "One page of jobs.")));
  const std::vector<api::Operation> list = {
      {{"GET", "/jobs/stream", "streamJobs", Access::WebSocket},
       {.tag = "events",
        .description = "WebSocket stream of job changes: a \"snapshot\" of the job list, then one \"update\" per "
                       "changed job. The first message must be {\"token\": session token}.",
        .status = 101,
        .errors = {{503, "the job service is unavailable"}},
        .transport = api::Transport::Unsupported},
       jobStream(deps, false)},
      {{"GET", "/events", "streamEvents", Access::WebSocket},
       {.tag = "events",
        .description = "WebSocket stream of job changes plus \"invalidate\" notices naming resource lists that "
                       "changed (vms, networks, media, ...). The first message must be {\"token\": session token}.",
        .status = 101,
        .errors = {{503, "the job service is unavailable"}},
        .transport = api::Transport::Unsupported},
       jobStream(deps, true)},
      {{"GET", "/jobs", "listJobs", Access::User},
       {.tag = "jobs",
        .description = "Lists jobs, newest first, one page at a time, filtered by state or search text.",
        .response = "JobPage",
        .errors = {{400, "a state outside the listed values"}, {503, "the job store failed"}},
        .query = listQuery()},
       [&deps](Request& req) { return listJobs(deps, req); }},
      {{"GET", "/jobs/{id}", "getJob", Access::User},
       {.tag = "jobs",
        .description =
            "Returns one job with its log lines. Only the state \"succeeded\" confirms that the work was done.",
        .response = "Job",
        .errors = {{404, std::string(kNoJob)}}},
       [&deps](Request& req) { return getJob(deps, req); }},
      {{"GET", "/jobs/{id}/wait", "waitJob", Access::User},
       {.tag = "jobs",
        .description = "Follows one job as server-sent events: \"update\" events while it runs and one \"done\" "
                       "event when it ends. If the wait is interrupted, resume with getJob or waitJob; never repeat "
                       "the mutation.",
        .errors = {{404, std::string(kNoJob)}, {503, "the job service is unavailable"}},
        .transport = api::Transport::SSE,
        .responses = waitAnswer(),
        .hints = {{"stream", {{"event", "done"}, {"stateField", "state"}, {"failureValue", "failed"}}}}},
       waitStream(deps)},
  };
  for (const auto& op : list) KILN_TRY(ops.add(op));
  KILN_TRY(ops.setJobFollowUp({.wait = "waitJob", .get = "getJob"}));
  ops.addGuidance(
      "A 202 answer is a queued job: follow it with waitJob or getJob, and treat only the state \"succeeded\" as "
      "completion. Do not repeat a mutation because a wait was interrupted; look the job up instead.");
  return {};
}

}  // namespace

const Module& module() {
  static const Module m{
      .name = "jobs",
      .routes = registerRoutes,
  };
  return m;
}

}  // namespace kiln::modules::jobs
