// What the modules' API handlers, domains and streams work with: the
// daemon's Engine, its job service (reads and the change feed), the job
// queue they submit to, the accounts, the live event hub and the streams'
// machinery and the certificate provider. Every member must outlive what is built from it. A server
// built only for its document has none of them and never runs a handler:
// handlers and domains look at them when they run, never when they are
// made.
#pragma once

#include <memory>

namespace kiln::engine {
class Engine;
}
namespace kiln::jobs {
class Service;
}
namespace kiln::auth {
class Accounts;
}

namespace kiln::api {

class CertificateProvider;
class JobQueue;
class ResourceHub;
struct StreamDeps;

struct ResourceDeps {
  engine::Engine* engine = nullptr;
  const jobs::Service* jobService = nullptr;       // job reads and feeds; absent: 503 / 404
  std::shared_ptr<JobQueue> queue;                 // job submission; absent: 503
  std::shared_ptr<const auth::Accounts> accounts;  // sign-in, the caller's keys
  ResourceHub* hub = nullptr;                      // the event stream's notices
  std::shared_ptr<const StreamDeps> streams;       // live streams
  std::shared_ptr<CertificateProvider> certificates;  // HTTPS; absent: plain HTTP
};

}  // namespace kiln::api
