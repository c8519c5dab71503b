// A network namespace of the test's own: tests that create, change and
// destroy interfaces do it here, never among the host's own interfaces.
//
// NetNamespace::enter creates a namespace with a unique name (`ip netns
// add`) and moves the calling thread into it, so everything that thread
// does or starts afterwards (getifaddrs, child processes such as `ip`, the
// code under test) sees only the namespace's interfaces: a loopback that is
// down, and whatever the test adds. Destruction moves the thread back to the
// namespace it came from and deletes the namespace (`ip netns del`), which
// also removes every interface still in it.
//
// The namespace belongs to one thread: destroy it on the thread that
// entered it, and start no threads that should see it before entering.
// Needs root (CAP_SYS_ADMIN); without it enter() fails with the reason, and
// tests skip with that text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace kiln::test {

class NetNamespace {
 public:
  // Creates and enters a namespace named "<prefix>-<pid>-<n>".
  static Result<std::unique_ptr<NetNamespace>> enter(const std::string& prefix = "kiln-test");

  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }

  // Runs `ip` with `args` on the calling thread (inside the namespace while
  // it is entered), independently of any code under test: for setting up
  // and checking interfaces. Returns the combined output; failure:
  // "ip <args>: <status>: <output>".
  Result<std::string> ip(const std::vector<std::string>& args) const;

 private:
  NetNamespace(std::string name, int savedFd) : name_(std::move(name)), savedFd_(savedFd) {}

  std::string name_;
  int savedFd_ = -1;  // the thread's namespace before entering
};

}  // namespace kiln::test
