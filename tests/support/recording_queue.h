// A job queue for tests of the routes that queue jobs: it keeps every
// request it takes and answers with a pending job, after the checks of the
// real action table when one is given (so a payload the runner would
// refuse is refused here too).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/job_submit.h"
#include "jobs/action.h"

namespace kiln::test {

class RecordingQueue : public api::JobQueue {
 public:
  explicit RecordingQueue(const jobs::ActionTable* table = nullptr) : table_(table) {}

  Result<nlohmann::json> submit(const Context&, const jobs::Request& r) override {
    if (table_ != nullptr) KILN_TRY(table_->check(r));
    taken.push_back(r);
    return nlohmann::json{{"id", "job-" + std::to_string(taken.size())},
                          {"action", r.action},
                          {"target", r.target},
                          {"state", "pending"}};
  }

  std::vector<jobs::Request> taken;  // in the order they came

 private:
  const jobs::ActionTable* table_;
};

}  // namespace kiln::test
