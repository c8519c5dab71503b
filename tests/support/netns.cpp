#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/context.h"
#include "core/text.h"
#include "platform/command.h"
#include "platform/platform.h"

namespace kiln::test {
namespace {

// iproute2's own location on merged-/usr and classic layouts alike.
constexpr const char* kIp = "/sbin/ip";
// Where `ip netns add` pins a namespace.
constexpr const char* kNetnsDir = "/var/run/netns/";

Result<std::string> runIp(const std::vector<std::string>& args) {
  auto res = platform::defaultRunner().run(Context::background(), {.program = kIp, .args = args});
  if (!res.status) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    return failf("ip {}: {}: {}", joined, res.status.error().message(), trimSpace(res.output));
  }
  return res.output;
}

#ifdef __linux__
Status enterNamespaceFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno(errno, "open " + path);
  int rc = ::setns(fd, CLONE_NEWNET);
  int err = errno;
  ::close(fd);
  if (rc != 0) return failErrno(err, "setns " + path);
  return {};
}
#endif

}  // namespace

Result<std::unique_ptr<NetNamespace>> NetNamespace::enter(const std::string& prefix) {
#ifndef __linux__
  (void)prefix;
  return fail("network namespaces need Linux");
#else
  if (!platform::isRoot()) return fail("creating a network namespace needs root");
  if (::access(kIp, X_OK) != 0) return failf("{} is not available (package iproute2)", kIp);

  static std::atomic<int> counter{0};
  std::string name = fmt::format("{}-{}-{}", prefix, ::getpid(), counter++);

  int saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved < 0) return failErrno(errno, "open the thread's network namespace");
  if (auto r = runIp({"netns", "add", name}); !r) {
    ::close(saved);
    return fail(std::move(r).error());
  }
  if (auto st = enterNamespaceFile(kNetnsDir + name); !st) {
    ::close(saved);
    (void)runIp({"netns", "del", name});
    return fail(std::move(st).error());
  }
  return std::unique_ptr<NetNamespace>(new NetNamespace(std::move(name), saved));
#endif
}

NetNamespace::~NetNamespace() {
#ifdef __linux__
  // Back first: `ip netns del` only unpins the namespace; the kernel frees
  // it (and its interfaces) once no thread is inside any more.
  if (::setns(savedFd_, CLONE_NEWNET) != 0) {
    // Staying inside a namespace that is about to vanish would leave every
    // later test of this process among no interfaces at all.
    fmt::print(stderr, "netns {}: cannot return to the original namespace: {}\n", name_,
               Error::fromErrno(errno).message());
    std::abort();
  }
  ::close(savedFd_);
  if (auto r = runIp({"netns", "del", name_}); !r) {
    fmt::print(stderr, "netns {}: {}\n", name_, r.error().message());
  }
#endif
}

Result<std::string> NetNamespace::ip(const std::vector<std::string>& args) const { return runIp(args); }

}  // namespace kiln::test
