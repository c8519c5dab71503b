// The job service over a real database file and a real Engine on a
// temporary data directory. No QEMU runs: the actions used either need no
// VM running or fail cleanly.
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/service_support.h"
#include "support/capture_sink.h"

namespace kiln::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// The service is left unstarted at first, so the job cannot leave "pending" before its fresh state
// has been checked; Start then runs what is already in the queue.
TEST_F(ServiceTest, SubmitRunsJobToSuccessWithResult) {
  auto svc = make();
  Job pending = submit(*svc, createVM("web", kImage));
  EXPECT_EQ(pending.State, "pending");
  EXPECT_EQ(pending.Label, "Create virtual machine");
  EXPECT_EQ(pending.Target, "web");
  EXPECT_EQ(pending.ID.size(), 36u);
  EXPECT_TRUE(pending.Logs.empty());
  // Row and message were written together.
  auto got = svc->Get(ctx_, pending.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->State, "pending");
  EXPECT_EQ(got->CreatedAt, pending.CreatedAt);

  ASSERT_TRUE(svc->Start(ctx_));
  Job done = waitFinished(*svc, pending.ID);
  ASSERT_EQ(done.State, "succeeded") << done.Error;
  EXPECT_EQ(done.Error, "");
  ASSERT_TRUE(done.StartedAt && done.FinishedAt);
  // Nothing moves the manual clock in this test, so creation, start and finish may carry the same
  // millisecond. The order is therefore checked with less-or-equal.
  EXPECT_LE(done.CreatedAt, *done.StartedAt);
  EXPECT_LE(*done.StartedAt, *done.FinishedAt);
  // The result is the new VM's id; the manifest exists, nothing was
  // downloaded.
  EXPECT_EQ(done.Result.size(), 36u);
  EXPECT_TRUE(fs::exists(paths_.ManifestPath(done.Result)));
  EXPECT_FALSE(fs::exists(paths_.VMDiskDir(done.Result) + "/disk.qcow2"));
  EXPECT_THAT(messages(done), ElementsAre("Starting vm.create web", "Completed successfully"));

  // The finished message leaves the queue (the runner deletes it right
  // after recording the outcome).
  int64_t queued = -1;
  EXPECT_TRUE(eventually([&] {
    auto count = database().Conn(ctx_);
    EXPECT_TRUE(count);
    // Returning true when the query fails ends the wait at once instead of after five seconds. The
    // count then keeps its last value, -1 if none was read, and the check after the wait fails.
    if (!count) return true;
    auto st = (*count)->prepare("SELECT count(*) FROM job_queue");
    const bool row = st && *st->step();
    EXPECT_TRUE(row);
    if (!row) return true;
    queued = st->int64(0);
    return queued == 0;
  })) << queued << " messages left";
  EXPECT_EQ(queued, 0);
}

TEST_F(ServiceTest, FailedJobsKeepErrorAndResult) {
  // What the engine says about an unknown image, taken from the engine.
  engine::Engine direct(paths_);
  auto refused = direct.CreateVM(ctx_, createParams("bad", "no-such-image"), {});
  ASSERT_FALSE(refused);

  struct Case {
    Request p;
    std::string error;   // exact text, or empty to only require one
    std::string result;
  };
  const std::vector<Case> cases = {
      {createVM("bad", "no-such-image"), refused.error().message(), ""},
      {payload(std::string(kTestFail), "x"), std::string(kTestFailure), ""},
      {payload("vm.start", "ghost"), "", "ghost"},  // the engine's "vm not found"
      {payload("vm.screenshot", "ghost"), "", "ghost"},
  };
  auto svc = started();
  for (const auto& tc : cases) {
    Job j = submit(*svc, tc.p);
    Job done = waitFinished(*svc, j.ID);
    EXPECT_EQ(done.State, "failed") << tc.p.action;
    if (tc.error.empty()) {
      EXPECT_NE(done.Error, "") << tc.p.action;
    } else {
      EXPECT_EQ(done.Error, tc.error) << tc.p.action;
    }
    EXPECT_EQ(done.Result, tc.result) << tc.p.action;
    EXPECT_EQ(done.Label, actions_->label(tc.p.action));
    ASSERT_FALSE(done.Logs.empty());
    EXPECT_EQ(stripTime(done.Logs.front()), "Starting " + tc.p.action + " " + tc.p.target);
    EXPECT_EQ(stripTime(done.Logs.back()), "Failed: " + done.Error);
  }
  EXPECT_TRUE(direct.VMStore().List()->records.empty()) << "failed creations leave nothing behind";
}

// Submit asks the action table first: what it refuses is never queued.
TEST_F(ServiceTest, SubmitRefusesWhatTheActionTableRefuses) {
  // With no runner started, a request that was queued by mistake would stay in the list and be
  // found by the check at the end.
  auto svc = make();
  struct Case {
    std::string name;
    Request r;
    ErrorId id;
    std::string error;
  };
  // Built with request() because payload() takes the type from the action table and so could not
  // produce a mismatch for a known action.
  Request wrongType = request("vm.reboot", "web", NoPayload{});
  // Here the payload type matches, so the refusal has to come from decoding the string "yes" in
  // the field "force".
  Request badFields = payload("vm.reboot", "web");
  badFields.fields["force"] = "yes";
  const std::vector<Case> cases = {
      {"unknown action", payload("no.such", "x"), &kUnknownAction, "unknown action \"no.such\""},
      {"payload of another type", wrongType, &kBadPayload, "action \"vm.reboot\" takes another payload"},
      {"fields that do not decode", badFields, &kBadPayload, "json: cannot decode field \"force\""},
  };
  for (const auto& tc : cases) {
    auto j = svc->Submit(ctx_, tc.r);
    ASSERT_FALSE(j) << tc.name;
    // The error's identity is checked apart from its text: the last two cases share kBadPayload
    // but differ in their message.
    EXPECT_TRUE(j.error().is(tc.id)) << tc.name;
    EXPECT_EQ(j.error().message(), tc.error) << tc.name;
  }
  auto list = svc->List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty()) << "nothing was queued";
}

// A queued message the table cannot run (written by another version of
// kiln, or damaged) fails its job with the reason instead of running.
TEST_F(ServiceTest, QueuedMessagesTheTableCannotRunFailTheirJob) {
  // Starting waits until all messages have been swapped; a running service could take the valid
  // message before it is replaced.
  auto svc = make();
  struct Case {
    std::string body;  // the queued message; {id} is the job's
    std::string error, result;
  };
  const std::vector<Case> cases = {
      {R"({"id":"{id}","action":"vm.gone","target":"web"})", "unknown action \"vm.gone\"", ""},
      {R"({"id":"{id}","action":"vm.reboot","target":"web","force":"yes"})",
       "decode payload: json: cannot decode field \"force\"", "web"},
      {R"({"id":"{id}","action":"vm.create","target":"web","vm":[]})",
       "decode payload: json: cannot decode field \"vm\"", "web"},
  };
  std::vector<std::string> ids;
  db::DB d = database();
  // A second handle on the service's own queue, with the same name and clock, so that what it
  // sends is visible to the runner.
  Queue q(d, std::string(kQueueName), 30s, clock_);
  for (const auto& tc : cases) {
    // Submit would refuse these bodies, so a valid vm.reboot job is queued to get a real row and
    // only its message is exchanged afterwards.
    Job j = submit(*svc, payload("vm.reboot", "web"));
    ids.push_back(j.ID);
    // Its message is replaced by the one under test.
    auto c = d.Conn(ctx_);
    ASSERT_TRUE(c);
    auto gone = (*c)->execRows("DELETE FROM job_queue WHERE id = (SELECT message_id FROM jobs WHERE id = ?)", j.ID);
    ASSERT_TRUE(gone && *gone == 1);
    std::string body = tc.body;
    // The id inside the body ties the new message to the job: the row's message_id still names the
    // deleted message. The 4 is the length of "{id}".
    body.replace(body.find("{id}"), 4, j.ID);
    ASSERT_TRUE(q.Send(ctx_, d.queries(), kJobName, body));
  }
  ASSERT_TRUE(svc->Start(ctx_));
  for (size_t i = 0; i < cases.size(); ++i) {
    Job done = waitFinished(*svc, ids[i]);
    EXPECT_EQ(done.State, "failed") << cases[i].body;
    EXPECT_EQ(done.Error, cases[i].error) << cases[i].body;
    // The result stays empty for an unknown action but is the target "web" once the action is
    // known. In the third case the row says vm.reboot and the message vm.create; the complaint
    // about "vm" shows that the message decides which payload is decoded.
    EXPECT_EQ(done.Result, cases[i].result) << cases[i].body;
  }
}

// ElementsAre demands exactly these lines, so the action's own line must fall between the
// service's opening and closing lines, with nothing lost, repeated or added.
TEST_F(ServiceTest, EngineLogLinesGoToTheJobLogInOrder) {
  auto svc = started();
  Job j = submit(*svc, payload("boot.reconcile", "host"));
  Job done = waitFinished(*svc, j.ID);
  ASSERT_EQ(done.State, "succeeded") << done.Error;
  EXPECT_EQ(done.Result, "host");
  EXPECT_THAT(messages(done), ElementsAre("Starting boot.reconcile host", "Applying network configuration",
                                          "Completed successfully"));
}

TEST_F(ServiceTest, BootReconcileQueuesAutostartVMs) {
  std::vector<std::string> ids;
  for (const char* name : {"a1", "a2", "manual"}) {
    engine::CreateVMParams p = createParams(name, kImage);
    // "manual" is the control: its VM exists as well, but its id is not collected, so a start
    // queued for it would make the lists differ.
    p.autostart = std::string(name) != "manual";
    auto m = engine_->CreateVM(ctx_, p, {});
    ASSERT_TRUE(m) << m.error().message();
    if (p.autostart) ids.push_back(m->ID);
  }
  auto svc = make();  // not started: the queued starts stay pending
  const ActionDef* reconcile = actions_->find("boot.reconcile");
  ASSERT_NE(reconcile, nullptr);
  // The action is run directly on the test's thread with the service as the place to submit to,
  // which leaves the jobs it queues as the sole entries in the list.
  RunEnv env{ctx_, "host", *svc};
  Outcome out = reconcile->run(env, AnyPayload::of(NoPayload{}));
  EXPECT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.result, "host");
  auto list = svc->List(ctx_);
  ASSERT_TRUE(list);
  std::vector<std::string> targets;
  for (const auto& j : *list) {
    EXPECT_EQ(j.Action, "vm.start");
    EXPECT_EQ(j.State, "pending");
    targets.push_back(j.Target);
  }
  // The clock stands still, so the two jobs share a creation time and their order in the list
  // means nothing here. Both sides are sorted; the targets are VM ids, not names.
  std::sort(targets.begin(), targets.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(targets, ids);
}

TEST_F(ServiceTest, FeedDeliversEveryChangeInOrder) {
  auto svc = started();
  // The subscription comes before the first Submit because a subscriber does not receive events
  // from before it joined, as the late one below shows.
  auto sub = svc->Subscribe(ctx_);
  ASSERT_TRUE(sub) << sub.error().message();
  Job a = submit(*svc, payload(std::string(kTestFail), "a"));
  Job b = submit(*svc, payload("boot.reconcile", "host"));
  waitFinished(*svc, a.ID);
  waitFinished(*svc, b.ID);

  std::vector<std::pair<std::string, std::string>> seen;  // (id, state)
  std::int64_t last = 0;
  // Two jobs with three states each make six events. Receiving exactly that many leaves the later
  // check for silence to catch a seventh.
  while (seen.size() < 6) {
    auto e = (*sub)->Receive(2s);
    ASSERT_TRUE(e) << "after " << seen.size() << " events";
    EXPECT_GT(e->ID, last);
    last = e->ID;
    Json j = Json::parse(e->Payload);
    seen.emplace_back(j["id"], j["state"]);
    EXPECT_TRUE(j["logs"].is_array());
  }
  // Each job: pending, running, final; jobs one after the other.
  // b may be submitted before or after a starts running.
  auto bPending = std::find(seen.begin(), seen.end(), std::make_pair(b.ID, std::string("pending")));
  ASSERT_NE(bPending, seen.end());
  std::vector<std::pair<std::string, std::string>> withoutB = seen;
  // Taking out b's "pending" event removes the one position that depends on timing; the five
  // events left have a fixed order.
  withoutB.erase(withoutB.begin() + (bPending - seen.begin()));
  EXPECT_EQ(withoutB, (std::vector<std::pair<std::string, std::string>>{
                          {a.ID, "pending"}, {a.ID, "running"}, {a.ID, "failed"},
                          {b.ID, "running"}, {b.ID, "succeeded"}}));
  // The event can sit at index 1, 2 or 3, depending on whether a was pending, running or failed
  // when it arrived. Index 4 would put it behind b's own "running".
  EXPECT_LT(bPending - seen.begin(), 4) << "b was queued before a finished or right after";
  // At a feed period of 20 ms, 100 ms gives the poller about five more rounds in which to deliver
  // a surplus event.
  EXPECT_FALSE((*sub)->Receive(100ms)) << "nothing more";

  // A subscriber created afterwards sees none of it.
  auto late = svc->Subscribe(ctx_);
  ASSERT_TRUE(late);
  EXPECT_FALSE((*late)->Receive(150ms));
  (*late)->Close();
  EXPECT_TRUE((*late)->Closed());
}

TEST_F(ServiceTest, SlowSubscriberLosesOnlyItsOwnEventsAndIsTold) {
  // Without a runner a job stays pending and yields a single event, so the number of submissions
  // decides how far the slow queue overflows.
  auto svc = make();
  auto slow = svc->Subscribe(ctx_);
  ASSERT_TRUE(slow);
  // Twenty events more than one subscription can hold, and nobody reads the slow one while they
  // arrive.
  const size_t n = Subscription::kCapacity + 20;
  for (size_t i = 0; i < n; ++i) submit(*svc, payload(std::string(kTestFail), fmt::format("t{}", i)));
  auto fresh = svc->Subscribe(ctx_);
  ASSERT_TRUE(fresh);
  Job extra = submit(*svc, payload(std::string(kTestFail), "extra"));
  auto e = (*fresh)->Receive(2s);
  ASSERT_TRUE(e) << "a full queue elsewhere does not hold this one up";
  EXPECT_EQ(Json::parse(e->Payload)["id"], extra.ID);
  // The overrun mark belongs to one subscription: the fresh one joined after the flood and lost
  // nothing, though the feed is shared.
  EXPECT_FALSE((*fresh)->TakeOverrun());

  // The slow one holds the newest events, in order, and is told once that
  // it missed some (so that it reloads).
  std::vector<std::string> targets;
  while (auto ev = (*slow)->Receive(500ms)) targets.push_back(Json::parse(ev->Payload)["target"]);
  EXPECT_TRUE((*slow)->TakeOverrun());
  // Taking the mark also clears it, so a reader reloads once for a gap and not again on every
  // check.
  EXPECT_FALSE((*slow)->TakeOverrun());
  ASSERT_FALSE(targets.empty());
  EXPECT_LE(targets.size(), Subscription::kCapacity);
  EXPECT_EQ(targets.back(), "extra");
  // The bound leaves out the last entry, "extra", whose tail is not a number and would make stoi
  // throw. The others are compared as numbers because "t10" sorts before "t9" as text.
  for (size_t i = 1; i + 1 < targets.size(); ++i) {
    EXPECT_LT(std::stoi(targets[i - 1].substr(1)), std::stoi(targets[i].substr(1))) << i;
  }
  (*slow)->Close();
}

// A subscriber too far behind to send skips: it is neither handed nor
// told of each event until it takes the overrun, then hears the next ones.
TEST_F(ServiceTest, ASkippingSubscriberHearsNothingUntilItTakesTheOverrun) {
  auto svc = make();
  auto sub = svc->Subscribe(ctx_);
  auto other = svc->Subscribe(ctx_);
  ASSERT_TRUE(sub && other);
  std::atomic<int> notified{0};
  (*sub)->SetNotify([&notified] { ++notified; });
  submit(*svc, payload(std::string(kTestFail), "before"));
  ASSERT_TRUE((*other)->Receive(2s));
  (*sub)->Skip();  // what was queued goes too
  const int seen = notified.load();
  Job skipped = submit(*svc, payload(std::string(kTestFail), "skipped"));
  while (auto ev = (*other)->Receive(1s)) {
    if (Json::parse(ev->Payload)["id"] == skipped.ID && Json::parse(ev->Payload)["state"] == "failed") break;
  }
  EXPECT_FALSE((*sub)->TryReceive());
  EXPECT_EQ(notified.load(), seen);
  EXPECT_TRUE((*sub)->TakeOverrun());
  Job after = submit(*svc, payload(std::string(kTestFail), "after"));
  auto ev = (*sub)->Receive(2s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(Json::parse(ev->Payload)["id"], after.ID);
  EXPECT_FALSE((*sub)->TakeOverrun());
}

TEST_F(ServiceTest, OnePollerServesEverySubscriberAndNotifies) {
  auto svc = make();
  // Linux lists one directory entry per thread of the process here, so the number of entries is
  // the number of threads.
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  std::vector<std::unique_ptr<Subscription>> subs;
  std::atomic<int> notified{0};
  // Taken before the count so that the feed's poller is already part of the baseline; otherwise
  // the first subscription in the loop could add a thread and spoil the comparison.
  auto first = svc->Subscribe(ctx_);
  ASSERT_TRUE(first);
  auto before = threads();
  for (int i = 0; i < 100; ++i) {
    auto sub = svc->Subscribe(ctx_);
    ASSERT_TRUE(sub);
    (*sub)->SetNotify([&notified] { ++notified; });
    subs.push_back(std::move(*sub));
  }
  EXPECT_EQ(threads(), before) << "subscribers share the feed's one poller";

  Job j = submit(*svc, payload(std::string(kTestFail), "x"));
  for (auto& sub : subs) {
    auto ev = sub->Receive(2s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(Json::parse(ev->Payload)["id"], j.ID);
  }
  // One event for 100 subscriptions with a callback gives at least 100 calls. The very first
  // subscription has no callback and does not count.
  EXPECT_GE(notified.load(), 100);
  // A closed subscription hears nothing more.
  subs.front()->Close();
  int seen = notified.load();
  submit(*svc, payload(std::string(kTestFail), "y"));
  // Waiting for "y" on an open subscription shows that the feed has passed it on, so silence on
  // the closed one is not merely a feed that has not polled yet.
  ASSERT_TRUE(subs.back()->Receive(2s));
  EXPECT_FALSE(subs.front()->Receive(100ms));
  // With one closed, 99 callbacks remain: one call from each stays below 100, and a further call
  // from the closed one would reach it.
  EXPECT_LT(notified.load() - seen, 100);
}

TEST_F(ServiceTest, SubmitWakesTheRunnerAtOnce) {
  Options o = fast();
  o.pollInterval = 30s;  // only the wake-up can start the job quickly
  auto svc = started(o);
  std::this_thread::sleep_for(50ms);  // let the runner go idle
  auto t0 = Clock::now();
  Job j = submit(*svc, payload(std::string(kTestFail), "x"));
  // The limit of 5 s is far below the poll interval of 30 s. If the wake-up were lost, the job
  // would come back still pending and the state check would fail.
  Job done = waitFinished(*svc, j.ID, 5s);
  EXPECT_EQ(done.State, "failed");
  EXPECT_LT(Clock::now() - t0, 5s);
}

// Two services share one database file and just one of them is started, so the job can finish only
// if that runner finds the message in the database by itself.
TEST_F(ServiceTest, JobQueuedByAnotherServiceIsPickedUpByThePoll) {
  auto runner = started();
  auto other = make();  // another process: its Submit cannot wake `runner`
  Job j = submit(*other, payload("boot.reconcile", "host"));
  Job done = waitFinished(*runner, j.ID);
  EXPECT_EQ(done.State, "succeeded") << done.Error;
}

TEST_F(ServiceTest, QueuedJobsRunAfterRestart) {
  std::vector<std::string> ids;
  {
    auto svc = started();
    svc->Close();  // the daemon stops
    for (const char* name : {"one", "two"}) ids.push_back(submit(*svc, createVM(name, kImage)).ID);
  }
  auto svc = started();
  for (const auto& id : ids) {
    Job done = waitFinished(*svc, id);
    EXPECT_EQ(done.State, "succeeded") << done.Error;
  }
  auto vms = engine_->VMStore().List();
  ASSERT_TRUE(vms);
  EXPECT_EQ(vms->records.size(), 2u);
}

// Plays three deaths of a runner and checks that the next service fails the job with the right
// reason instead of running it again. The cases share one database, so each closes its service
// before the next begins.
TEST_F(ServiceTest, JobsOfADeadRunnerAreFailedAsInterrupted) {
  struct Case {
    std::string name;
    bool started;
    // A negative value puts the deadline in the past at the moment of receipt, so the message is
    // overdue from the start.
    std::chrono::milliseconds visibility;  // left on the message at death
    std::string error;
  };
  const std::vector<Case> cases = {
      {"running, timeout passed", true, -1s, std::string(kInterruptedError)},
      // Died just now: failed once the deadline it can no longer extend passes.
      {"running, timeout ahead", true, 300ms, std::string(kInterruptedError)},
      {"received, not started", false, -1s, "job was interrupted before it started"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Job j;
    {
      auto svc = make();
      j = submit(*svc, payload("boot.reconcile", "host"));
      // abandon takes whatever message the queue hands out. This one is meant because the service
      // was never started and the earlier rounds have finished their jobs.
      abandon(j, tc.started, tc.visibility);
    }
    auto svc = started();
    // Once another job has run, the runner has made its first check; the
    // next is due a visibility timeout later, by which time the dead
    // runner's deadline has passed in every case.
    EXPECT_EQ(waitFinished(*svc, submit(*svc, payload(std::string(kTestFail), "probe")).ID).State, "failed");
    // The step is 600 ms for the overdue cases and 300 + 600 = 900 ms for the one with time left.
    // That passes the dead runner's deadline and also makes the next orphan check due.
    clock_->advance(std::max(tc.visibility, 0ms) + fast().visibilityTimeout);
    Job done = waitFinished(*svc, j.ID, 5s);
    EXPECT_EQ(done.State, "failed");
    EXPECT_EQ(done.Error, tc.error);
    EXPECT_TRUE(done.FinishedAt);
    ASSERT_FALSE(done.Logs.empty());
    EXPECT_EQ(stripTime(done.Logs.back()), "Failed: " + tc.error);
    svc->Close();
  }
}

TEST_F(ServiceTest, StartedJobSeenAgainIsFailedAsInterrupted) {
  auto svc = make();
  Job j = submit(*svc, payload("boot.reconcile", "host"));
  // The deadline of 30 s never passes because the clock is not moved, so the orphan check cannot
  // be what fails this job; the second message must do it.
  abandon(j, true, 30s);
  // Its message comes round a second time (queued again by hand).
  db::DB d = database();
  Envelope again{j.ID, "boot.reconcile", "host"};
  Queue q(d, std::string(kQueueName), 30s, clock_);
  ASSERT_TRUE(q.Send(ctx_, d.queries(), kJobName, encodeEnvelope(again)));
  ASSERT_TRUE(svc->Start(ctx_));
  Job done = waitFinished(*svc, j.ID, 5s);
  EXPECT_EQ(done.State, "failed");
  EXPECT_EQ(done.Error, kInterruptedError);
  // A single log line means there is no "Starting" entry, which a job that is really run writes
  // first.
  EXPECT_THAT(messages(done), ElementsAre("Failed: " + std::string(kInterruptedError)))
      << "the action did not run a second time";
}

TEST_F(ServiceTest, RunningJobKeepsItsMessageAliveAndCloseCancelsIt) {
  auto m = engine_->CreateVM(ctx_, createParams("held", kImage), {});
  ASSERT_TRUE(m) << m.error().message();
  // With the VM's lifecycle lock held here, "vm.start" waits for it until
  // its context ends.
  auto lock = engine_->Runtime().LockContext(ctx_, m->ID);
  ASSERT_TRUE(lock) << lock.error().message();

  Options o = fast();
  o.extendInterval = 20ms;
  auto svc = started(o);
  Job j = submit(*svc, payload("vm.start", m->ID));
  ASSERT_TRUE(eventually([&] { return svc->Get(ctx_, j.ID)->State == "running"; }));

  // Several visibility timeouts later the message is still kept invisible
  // (each step is shorter than the timeout; the runner extends the
  // deadline from the new now): nobody takes the job for an orphan.
  for (int step = 0; step < 5; ++step) {
    // Five steps of 400 ms add up to 2000 ms, more than three timeouts of 600 ms, yet no single
    // step reaches the deadline before the runner can renew it.
    clock_->advance(400ms);
    // Computed after the step. The runner extends in real time but reads the manual clock, so
    // repeated extensions give the same deadline until the next step and an exact comparison can
    // settle.
    const std::string want = queueTimeFromNow(o.visibilityTimeout);
    EXPECT_TRUE(eventually([&] { return messageTimeout(j.ID) == want; }))
        << "step " << step << ": " << messageTimeout(j.ID) << ", want " << want;
  }
  auto orphans = database().queries().ListOrphanJobs(ctx_, INT64_MAX, clock_->millis());
  ASSERT_TRUE(orphans);
  EXPECT_TRUE(orphans->empty());
  // A second service on the same database looks for orphans, as another process would, and must
  // leave a job alone whose message is still being extended.
  auto other = make();
  auto failed = other->failOrphans(ctx_, INT64_MAX, kInterruptedError);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, 0);
  EXPECT_EQ(svc->Get(ctx_, j.ID)->State, "running");

  // Close cancels the action; the job is finished as failed.
  svc->Close();
  // Read without waiting: Close returns after the cancelled action has ended and its outcome has
  // been saved.
  Job done = *svc->Get(ctx_, j.ID);
  EXPECT_EQ(done.State, "failed");
  EXPECT_THAT(done.Error, HasSubstr("context canceled"));
  EXPECT_EQ(done.Result, m->ID);
}

TEST_F(ServiceTest, VisibilityKeeperExtendsUntilDestroyed) {
  db::DB d = database();
  Queue q(d, std::string(kQueueName), 1000ms, clock_);
  auto id = q.Send(ctx_, d.queries(), kJobName, "body");
  ASSERT_TRUE(id);
  auto msg = q.Receive(ctx_);
  ASSERT_TRUE(msg && *msg);
  EXPECT_EQ((*msg)->Job, kJobName);
  EXPECT_EQ((*msg)->Body, "body");
  auto deadline = [&] {
    auto c = d.Conn(ctx_);
    auto st = (*c)->prepare("SELECT timeout FROM job_queue WHERE id = ?", *id);
    EXPECT_TRUE(st && *st->step());
    return st->text(0);
  };
  // Queue times are compared as text, which works because their format sorts in time order. A
  // deadline equal to now already counts as visible.
  auto visible = [&] { return deadline() <= queueTimeFromNow(0ms); };
  EXPECT_EQ(deadline(), queueTimeFromNow(1000ms)) << "received: hidden for the timeout";
  {
    VisibilityKeeper keep(q, 20ms);
    keep.hold(*id);
    // Longer in total than one visibility timeout; each step shorter.
    for (int i = 0; i < 8; ++i) {
      clock_->advance(300ms);
      // Holds even before the keeper reacts: the last deadline was 1000 ms ahead and the clock
      // moved by 300 ms, which leaves 700 ms.
      EXPECT_FALSE(visible()) << "tick " << i;
      const std::string want = queueTimeFromNow(1000ms);
      // The wait keeps clock and keeper in step. Without it, four quick advances would move the
      // clock by 1200 ms and overtake the deadline.
      EXPECT_TRUE(eventually([&] { return deadline() == want; })) << "tick " << i << ": extended from the new now";
    }
  }
  // The last deadline stands: visible exactly when it passes.
  clock_->advance(999ms);
  EXPECT_FALSE(visible());
  // The keeper's last deadline is 1000 ms after its final tick: 999 ms falls just short of it and
  // one more millisecond reaches it exactly.
  clock_->advance(1ms);
  EXPECT_TRUE(visible()) << "no longer extended";
  // Receive succeeds but returns no message: one that has been received is not handed out again,
  // even after its deadline. This is why jobs of a dead runner are failed rather than retried.
  auto again = q.Receive(ctx_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "handed out only once";
}

TEST_F(ServiceTest, HistoryCapKeepsNewestPublicAndEveryActiveJob) {
  Options o = fast();
  o.historyCap = 3;
  // An old job that another runner holds (pending, message received).
  Job held;
  {
    auto svc = make(o);
    held = submit(*svc, payload("boot.reconcile", "host"));
    // The clock moves by a few milliseconds in this test, so the 30 s deadline stays ahead and the
    // runner neither runs this job nor fails it as an orphan.
    abandon(held, false, 30s);
  }
  auto svc = started(o);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    Job j = submit(*svc, payload(std::string(kTestFail), fmt::format("t{}", i)));
    waitFinished(*svc, j.ID);
    ids.push_back(j.ID);
    clock_->advance(1ms);  // distinct creation times
  }
  // A private job is neither counted nor removed.
  Job shot = submit(*svc, payload("vm.screenshot", "ghost"));
  waitFinished(*svc, shot.ID);

  auto pub = svc->PublicList(ctx_);
  ASSERT_TRUE(pub);
  std::vector<std::string> got;
  for (const auto& j : *pub) got.push_back(j.ID);
  // Five finished jobs against a cap of 3 drop ids[0] and ids[1]. The held job is active, so it is
  // kept beyond the cap and makes a fourth entry.
  EXPECT_EQ(got, (std::vector<std::string>{ids[4], ids[3], ids[2], held.ID}));
  EXPECT_TRUE(svc->Get(ctx_, shot.ID)) << "private jobs are not trimmed";
  auto gone = svc->Get(ctx_, ids[0]);
  ASSERT_FALSE(gone);
  // The trimmed job's row is really deleted, not just hidden from the list.
  EXPECT_TRUE(gone.error().is(&db::kNoRows));
}

TEST_F(ServiceTest, ListsHidePrivateJobs) {
  // Not started, so both jobs remain active; that shows the public views leave out a private job
  // even while it is pending.
  auto svc = make();
  Job pub = submit(*svc, payload("vm.start", "a"));
  clock_->advance(1ms);  // distinct creation times
  Job shot = submit(*svc, payload("vm.screenshot", "a"));
  auto all = svc->List(ctx_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, shot.ID) << "newest first; active private jobs included";
  auto pubList = svc->PublicList(ctx_);
  ASSERT_TRUE(pubList);
  ASSERT_EQ(pubList->size(), 1u);
  EXPECT_EQ((*pubList)[0].ID, pub.ID);
  auto page = svc->PublicPage(ctx_, {});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].ID, pub.ID);
}

TEST_F(ServiceTest, PublicPage) {
  auto svc = make();
  db::DB d = database();
  // Five jobs with distinct creation times and chosen states.
  struct Seed {
    std::string action, target, state;
  };
  const std::vector<Seed> seeds = {
      {"vm.start", "alpha", "succeeded"},  // oldest
      {"vm.stop", "beta", "failed"},
      {"vm.create", "Gamma", "pending"},
      {"catalog.download", "debian", "running"},
      {"vm.delete", "alpha", "succeeded"},  // newest
  };
  std::vector<std::string> id;
  for (const auto& s : seeds) {
    Job j = submit(*svc, s.action == "vm.create" ? createVM(s.target, kImage) : payload(s.action, s.target));
    if (s.state != "pending") {
      ASSERT_TRUE(d.queries().SaveJob(ctx_, {s.state, j.CreatedAt, std::nullopt, "", "", j.ID}));
    }
    id.push_back(j.ID);
    clock_->advance(1ms);
  }
  struct Case {
    std::string name;
    PageOptions opts;
    std::vector<std::string> items;
    int page, totalPages;
    std::int64_t total;
  };
  const std::vector<Case> cases = {
      // running, pending, then newest first
      {"all", {1, 10, "", "", ""}, {id[3], id[2], id[4], id[1], id[0]}, 1, 1, 5},
      {"all keyword", {1, 10, "all", "", ""}, {id[3], id[2], id[4], id[1], id[0]}, 1, 1, 5},
      {"active", {1, 10, "active", "", ""}, {id[3], id[2]}, 1, 1, 2},
      {"completed", {1, 10, "completed", "", ""}, {id[4], id[1], id[0]}, 1, 1, 3},
      {"exact state", {1, 10, "failed", "", ""}, {id[1]}, 1, 1, 1},
      {"search target", {1, 10, "", "  ALPHA ", ""}, {id[4], id[0]}, 1, 1, 2},
      {"search label", {1, 10, "", "virtual machine", ""}, {id[2], id[4], id[1], id[0]}, 1, 1, 4},
      {"search id", {1, 10, "", id[1], ""}, {id[1]}, 1, 1, 1},
      {"focus first", {1, 2, "", "", id[0]}, {id[0], id[3]}, 1, 3, 5},
      {"second page", {2, 2, "", "", ""}, {id[4], id[1]}, 2, 3, 5},
      {"page past the end", {7, 2, "", "", ""}, {id[0]}, 3, 3, 5},
      {"no match", {1, 10, "", "nothing-like-this", ""}, {}, 1, 1, 0},
  };
  for (const auto& tc : cases) {
    auto page = svc->PublicPage(ctx_, tc.opts);
    ASSERT_TRUE(page) << tc.name << ": " << page.error().message();
    std::vector<std::string> got;
    for (const auto& j : page->Items) got.push_back(j.ID);
    EXPECT_EQ(got, tc.items) << tc.name;
    EXPECT_EQ(page->PageNo, tc.page) << tc.name;
    EXPECT_EQ(page->TotalPages, tc.totalPages) << tc.name;
    EXPECT_EQ(page->Total, tc.total) << tc.name;
    EXPECT_EQ(page->PageSize, tc.opts.PageSize) << tc.name;
  }
  for (PageOptions bad : {PageOptions{0, 10}, PageOptions{1, 0}, PageOptions{1, 101}}) {
    auto page = svc->PublicPage(ctx_, bad);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message(), "invalid pagination options");
  }
}

// A VM's later jobs name it by ID: a search for its name finds them
// through the job that made it (its result), also once the VM is gone, and
// through the targets the caller adds (the IDs of VMs named so now).
TEST_F(ServiceTest, SearchFindsTheJobsOfWhatAJobMade) {
  auto svc = make();
  db::DB d = database();
  struct Seed {
    std::string action, target, result;
  };
  const std::vector<Seed> seeds = {
      {"vm.create", "web-a", "id-a"},  // made web-a, whose ID is id-a
      {"vm.start", "id-a", ""},
      {"vm.create", "db-b", "id-b"},
      {"vm.start", "id-b", ""},
      {"vm.delete", "id-a", ""},
      {"vm.start", "id-c", ""},  // a VM renamed since it was made
  };
  std::vector<std::string> id;
  for (const auto& s : seeds) {
    Job j = submit(*svc, s.action == "vm.create" ? createVM(s.target, kImage) : payload(s.action, s.target));
    ASSERT_TRUE(d.queries().SaveJob(ctx_, {"succeeded", j.CreatedAt, j.CreatedAt, "", s.result, j.ID}));
    id.push_back(j.ID);
    clock_->advance(1ms);
  }
  struct Case {
    std::string name, search;
    std::vector<std::string> targets;
    std::vector<std::string> items;
  };
  const std::vector<Case> cases = {
      {"the name", "web-a", {}, {id[4], id[1], id[0]}},
      {"part of it, in capitals", "WEB", {}, {id[4], id[1], id[0]}},
      {"the ID: its jobs and the job that made it", "id-a", {}, {id[4], id[1], id[0]}},
      // The action matches every creation, not the jobs on what they made.
      {"an action", "vm.create", {}, {id[2], id[0]}},
      {"a name nothing made, with the IDs named so now", "renamed", {"id-c"}, {id[5]}},
      {"added targets widen a search only", "", {"id-c"}, {id[5], id[4], id[3], id[2], id[1], id[0]}},
  };
  for (const auto& tc : cases) {
    PageOptions opts{1, 10, "", tc.search, ""};
    opts.Targets = tc.targets;
    auto page = svc->PublicPage(ctx_, opts);
    ASSERT_TRUE(page) << tc.name << ": " << page.error().message();
    std::vector<std::string> got;
    for (const auto& j : page->Items) got.push_back(j.ID);
    EXPECT_EQ(got, tc.items) << tc.name;
    EXPECT_EQ(page->Total, static_cast<std::int64_t>(tc.items.size())) << tc.name;
  }
}

TEST_F(ServiceTest, ClaimsThroughTheService) {
  auto svc = make();
  EXPECT_TRUE(*svc->claim(ctx_, "schedule:vm", "1", 60s));
  // The same key is still taken: the manual clock has not moved, so the 60 s of the first claim
  // cannot have run out.
  EXPECT_FALSE(*svc->claim(ctx_, "schedule:vm", "1", 60s));
  ASSERT_TRUE(svc->setClaim(ctx_, "preview:vm", "job", 24h));
  EXPECT_EQ(*svc->claimValue(ctx_, "preview:vm"), "job");
  // A key without a claim gives an empty string and not an error.
  EXPECT_EQ(*svc->claimValue(ctx_, "absent"), "");
}

TEST_F(ServiceTest, MaintenanceRunsFromStartUntilClose) {
  std::atomic<int> runs{0};
  std::atomic<bool> ended{false};
  Options o = fast();
  // fast() turns maintain off, yet a function set here is run all the same.
  o.maintenance = [&](const Context& c) {
    ++runs;
    // sleepFor returns true once the context has ended, so the task keeps going until Close
    // cancels it.
    while (!c.sleepFor(10ms)) {
    }
    ended = true;
  };
  auto svc = make(o);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs, 0) << "nothing runs before Start";
  ASSERT_TRUE(svc->Start(ctx_));
  EXPECT_FALSE(svc->Start(ctx_)) << "started twice";
  EXPECT_TRUE(eventually([&] { return runs > 0; }));
  // Checked after the refused second Start, so it also shows that this call did not launch another
  // task.
  EXPECT_EQ(runs, 1);
  svc->Close();
  EXPECT_TRUE(ended) << "Close waits for the task";
  svc->Close();  // a second Close is harmless
}

}  // namespace
}  // namespace kiln::jobs

namespace kiln::jobs {
namespace {

// A task that ignores cancellation does not hold Close (and the daemon's
// exit) beyond the close time-out.
TEST_F(ServiceTest, CloseGivesUpOnATaskThatDoesNotStop) {
  std::atomic<bool> release{false}, finished{false};
  Options o = fast();
  o.closeTimeout = std::chrono::milliseconds(300);
  // The context is ignored on purpose, so cancelling has no effect and the task ends when the test
  // sets the flag.
  o.maintenance = [&](const Context&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    finished = true;
  };
  auto sink = std::make_shared<test::CaptureSink>();
  auto s = make(o);
  // The logger travels in the context given to Start, which is how the service's own messages
  // reach the sink.
  ASSERT_TRUE(s->Start(Context::background().withLogger(Logger(sink, Level::Debug))));
  auto start = std::chrono::steady_clock::now();
  s->Close();
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that Close used its whole time-out before giving up; the upper one, that
  // it did not wait for the task.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(sink->messages(), std::vector<std::string>{"job runner did not stop in time"});
  // The task outlives Close; the service must outlive the task.
  release = true;
  while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The flag is set inside the task, before its thread has left the service's code. The pause
  // gives the thread time to finish before the service and the captured locals are destroyed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace kiln::jobs
