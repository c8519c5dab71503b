/*
 * Builds a single module value whose three callbacks add a job action, HTTP routes and a command
 * to the tables they are handed. The POST route and the action meet in the Ping payload: the route
 * parses and checks the body, then queues a request under the action's name, and the action later
 * returns the message as its result. The GET route and the command answer directly, without a job.
 */
#include "ping/ping.h"

#include <fmt/format.h>

#include "api/job_submit.h"
#include "api/json_io.h"
#include "api/resource_handlers.h"
#include "api/server.h"
#include "cli/root.h"
#include "cli/tree.h"
#include "jobs/action.h"

namespace kiln::test::ping {

namespace {

// The "ping" action's payload: what the job answers.
struct Ping {
  std::string message = "pong";
  // Starts from the default "pong" and lets the field overwrite it. The POST route calls this
  // before queuing, so an empty message such as {"message":""} is refused there and creates no
  // job.
  static Result<Ping> fromFields(const jobs::Fields& f) {
    Ping p;
    KILN_TRY(jobs::fields::get(f, "message", p.message));
    if (p.message.empty()) return fail("message must not be empty");
    return p;
  }
  void toFields(jobs::Fields& f) const { f["message"] = message; }
};

// Static storage keeps this array alive for as long as a route may refer to it.
constexpr std::string_view kPingsChanged[] = {"pings"};

}  // namespace

const modules::Module& module() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const modules::Module m{
      .name = "ping",
      .actions =
          [](jobs::ActionTable& t, engine::Engine&) {
            return t.add(jobs::Action<Ping>{.name = "ping",
                                            .label = "Ping the host",
                                            .invalidates = {"pings"},
                                            .run = [](jobs::RunEnv&, const Ping& p) {
                                              return jobs::Outcome{p.message, {}};
                                            }});
          },
      .routes =
          [](api::Routes& r, const api::ResourceDeps& deps) -> Status {
            r.extra.push_back({api::RouteInfo{"GET", "/ping", "getPing", api::Access::User},
                               [](api::Request&) { return api::writeJSON(200, {{"pong", true}}); }});
            r.extra.push_back({api::RouteInfo{"POST", "/ping", "ping", api::Access::Admin, false, kPingsChanged},
                               [queue = deps.queue](api::Request& req) {
                                 auto body = api::readJSON(req, {"message"});
                                 if (!body) return api::errorResponse(400, "invalid request");
                                 auto p = Ping::fromFields(jobs::Fields(*body));
                                 // An unreadable body and a refused message get the same 400
                                 // reply; the reason held in p is not sent.
                                 if (!p) return api::errorResponse(400, "invalid request");
                                 // The name "ping" must match the action registered above.
                                 return api::submitJob(queue.get(), req, jobs::request("ping", "host", *p));
                               }});
            return {};
          },
      .commands =
          [](cli::Command& root, cli::CLIConfig&) {
            cli::leaf(root, "ping", "answer pong", cli::ArgRule::none(), [](cli::Invocation& inv) -> Status {
              // Writes to the invocation's own stream, which lets a caller capture the answer.
              fmt::print(inv.out, "pong\n");
              return {};
            });
          },
  };
  return m;
}

}  // namespace kiln::test::ping
