/*
 * Builds a small module whose parts meet in the job queue and in one counter. The POST handler and
 * the background task both submit a "ping" job; running that job adds one to the counter and
 * answers the payload's message. The GET handler and the "pings" domain read the counter, so they
 * show jobs run and not requests received. The command stands apart and touches neither. Nothing
 * happens until the callbacks in the module record are called.
 */
#include "ping/ping.h"

#include <atomic>

#include <fmt/format.h>

#include "api/docs.h"
#include "api/domains.h"
#include "api/job_submit.h"
#include "api/json_io.h"
#include "api/operations.h"
#include "api/resource_deps.h"
#include "cli/root.h"
#include "cli/tree.h"
#include "jobs/action.h"
#include "jobs/submitter.h"

namespace kiln::test::ping {

namespace {

namespace docs = api::docs;

// The "ping" action's payload: what the job answers.
struct Ping {
  // A POST without a body queues this default, since the route then skips fromFields.
  std::string message = "pong";
  // An empty string in the fields replaces the default and is then refused, so {"message":""} is
  // an error while a request with no body is not. An error from get is passed on as it is.
  static Result<Ping> fromFields(const jobs::Fields& f) {
    Ping p;
    KILN_TRY(jobs::fields::get(f, "message", p.message));
    if (p.message.empty()) return fail("message must not be empty");
    return p;
  }
  // Writes the key that fromFields reads; the two must change together.
  void toFields(jobs::Fields& f) const { f["message"] = message; }
};

// The same name appears in the action's invalidates and as the domain in module(), so renaming it
// means changing all three.
constexpr std::string_view kPingsChanged[] = {"pings"};

// Pings answered by this process: the "pings" domain's value.
std::atomic<int> answered{0};

// The schemas are added before the operations that name them. The first failure returns at once
// and leaves what was already added in ops. The POST handler keeps a reference to deps, so deps
// must outlive the registered operations.
Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps) {
  KILN_TRY(ops.addSchema("PingStatus", docs::object("What the ping module says.",
                                                    {{"pong", docs::boolean("Always true.")},
                                                     {"answered", docs::with(docs::integer("Pings answered."),
                                                                             {{"minimum", 0}})}},
                                                    {"pong", "answered"})));
  KILN_TRY(ops.addSchema("PingRequest",
                         docs::object("A ping.", {{"message", docs::with(docs::str("What the job answers."),
                                                                         {{"minLength", 1}})}})));
  KILN_TRY(ops.add({{"GET", "/ping", "getPing", api::Access::User},
                    {.tag = "host", .description = "Says whether the ping module answers.", .response = "PingStatus"},
                    [](api::Request&) {
                      return api::writeJSON(200, {{"pong", true}, {"answered", answered.load()}});
                    }}));
  KILN_TRY(ops.add({{"POST", "/ping", "ping", api::Access::Admin, false, kPingsChanged},
                    {.tag = "host",
                     .description = "Queues a ping; the job answers the message.",
                     .request = "PingRequest",
                     .requestOptional = true,
                     .status = 202,
                     .response = "Job",
                     .errors = {{400, "an empty message"}}},
                    [&deps](api::Request& req) {
                      Ping p;
                      if (req.hasBody()) {
                        auto body = api::readJSON(req, {"message"});
                        if (!body) return api::errorResponse(400, body.error().message());
                        // The payload's check runs here, before anything is submitted, so a bad
                        // message is answered with 400 and no job is created.
                        auto read = Ping::fromFields(jobs::Fields(*body));
                        if (!read) return api::errorResponse(400, read.error().message());
                        p = *read;
                      }
                      // The queue is looked up in deps on each request, not copied at
                      // registration.
                      return api::submitJob(deps.queue.get(), req, jobs::request("ping", "host", p));
                    }}));
  return {};
}

}  // namespace

const modules::Module& module() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const modules::Module m{
      .name = "ping",
      .actions =
          [](jobs::ActionTable& t, engine::Engine&) {
            return t.add(jobs::Action<Ping>{.name = "ping",
                                            .label = "Ping the host",
                                            .invalidates = {"pings"},
                                            .run = [](jobs::RunEnv&, const Ping& p) {
                                              // Jobs may run while a handler or the domain reads
                                              // the counter, hence the atomic. The background
                                              // task's job is counted too.
                                              ++answered;
                                              return jobs::Outcome{p.message, {}};
                                            }});
          },
      .routes = registerRoutes,
      .commands =
          [](cli::Command& root, cli::CLIConfig&) {
            cli::leaf(root, "ping", "answer pong", cli::ArgRule::none(), [](cli::Invocation& inv) -> Status {
              fmt::print(inv.out, "pong\n");
              return {};
            });
          },
      .domains = [](api::Domains& domains, const api::ResourceDeps&) -> Status {
        // The value is the counter as text, "0" before the first job and "1" after it, so a job
        // that ran shows as a changed value.
        return domains.add({"pings", [](const Context&, api::ResourceHub&) -> Result<std::string> {
                              return std::to_string(answered.load());
                            }});
      },
      .background =
          [](const Context& ctx, const modules::Background& bg) {
            auto job = bg.jobs.Submit(ctx, jobs::request("ping", "host", Ping{kBackgroundMessage}));
            // A failed submission is logged and not retried; the task goes on to its sleep.
            if (!job) ctx.logger().error("queue background ping", {{"error", job.error()}});
            // There is nothing left to do after the one submission, so the task waits instead of
            // returning at once.
            ctx.sleepFor(std::chrono::hours(24));
          },
  };
  return m;
}

}  // namespace kiln::test::ping
