// Network interface hot-plug: replacing, adding and removing one NIC of a
// running VM over QMP.
//
// A change is marked by network-change.json in the VM's run directory from
// before QEMU is first asked to change anything until the change has been
// committed or undone. Every outcome is a success, a definite failure (the
// VM is as it was and the journal is gone) or an uncertain one: QEMU did not
// confirm what happened, the journal stays, and further changes are refused
// until a stop/start rebuilds every NIC from the manifest.
#include <atomic>
#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/path.h"
#include "core/text.h"
#include "qemu/qmp.h"
#include "storage/storage.h"
#include "vm/driver.h"

namespace kiln::vm {

const ErrorTag kNetworkStateUncertain{"network change needs recovery; stop/start the VM to reconcile",
                                      ErrorKind::OutcomeUnknown};

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kQMPDial = 3s;
constexpr auto kCancelPoll = 20ms;
constexpr std::string_view kBusyGuest = "guest is busy (power indicator blinking)";

// Marks a failure after which QEMU's state is not known. It travels through
// the steps of a change and becomes kNetworkStateUncertain at its end.
const ErrorTag kUnconfirmed{"network change unconfirmed", ErrorKind::OutcomeUnknown};

Error unconfirmed(Error e) { return std::move(e).withId(&kUnconfirmed); }
bool isUnconfirmed(const Error& e) { return e.is(&kUnconfirmed); }

// "<first>; <what>: <second>", with the identities of `second`.
Error both(std::string_view first, std::string_view what, const Error& second) {
  return second.wrap(fmt::format("{}; {}", first, what));
}

bool refused(const Error& e) { return e.is(&qemu::kQMPRefused); }

bool isBridge(const qemu::InterfaceSpec& s) { return s.Network == model::kModeBridge; }

// The journal's form of an interface: the field names as keys, empty fields
// left out.
nlohmann::ordered_json journalSpec(const qemu::InterfaceSpec& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  put("Reference", s.Reference);
  put("ID", s.ID);
  put("MAC", s.MAC);
  put("Network", s.Network);
  put("Uplink", s.Uplink);
  put("Bridge", s.Bridge);
  put("Socket", s.Socket);
  if (s.FD != 0) j["FD"] = s.FD;
  put("Tap", s.Tap);
  put("Group", s.Group);
  return j;
}

// The QEMU major version, from "query-version".
Result<int> qemuMajor(qemu::QMPClient& client, Clock::duration timeout) {
  client.setTimeout(timeout);
  auto reply = client.execute("query-version");
  if (!reply) return fail(std::move(reply).error().wrap("qmp query-version"));
  int major = 0;
  if (reply->is_object()) {
    auto q = reply->find("qemu");
    if (q != reply->end() && q->is_object()) {
      auto m = q->find("major");
      if (m != q->end() && integerFits(*m, major) && major >= 0) return major;
    }
  }
  return fail("qmp query-version: reply without a QEMU version");
}

// Interrupts `client` when `ctx` ends, until destroyed.
class CancelWatch {
 public:
  CancelWatch(const Context& ctx, qemu::QMPClient& client)
      : thread_([this, ctx, &client] {
          while (!stop_.load()) {
            if (ctx.sleepFor(kCancelPoll)) {
              client.interrupt();
              return;
            }
          }
        }) {}
  ~CancelWatch() {
    stop_ = true;
    thread_.join();
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The QEMU side of attaching and detaching one NIC over an open connection.
// Errors marked kUnconfirmed leave QEMU in an unknown state.
class NICPlug {
 public:
  NICPlug(const Context& ctx, qemu::QMPClient& client, PortWorkers& workers, const InterfaceTimeouts& timeouts,
          std::string vmDir, int qemuMajor)
      : ctx_(ctx),
        client_(client),
        workers_(workers),
        timeouts_(timeouts),
        vmDir_(std::move(vmDir)),
        qemuMajor_(qemuMajor) {}

  Status attach(const qemu::InterfaceSpec& s) {
    json backend = KILN_TRY(networkBackend(s, qemuMajor_));
    const bool bridge = isBridge(s);
    if (bridge) {
      auto started = [&]() -> Status {
        KILN_TRY(storage::EnsurePrivateDir(dirName(s.Socket)));
        return workers_.start(dirName(s.Socket), s.Bridge);
      }();
      if (!started) {
        if (auto c = stopHelper(s); !c)
          return fail(unconfirmed(both("helper start: " + started.error().message(), "cleanup", c.error())));
        return fail(std::move(started).error());
      }
      client_.setTimeout(timeouts_.command);
      auto passed = [&]() -> Status {
        UniqueFd conn = KILN_TRY(workers_.connect(s.Socket));
        return client_.sendFile(s.ID, conn.get());  // QEMU holds its own copy now
      }();
      if (!passed) {
        if (auto c = stopHelper(s); !c)
          return fail(unconfirmed(both("pass helper socket: " + passed.error().message(), "cleanup", c.error())));
        return fail(std::move(passed).error().wrap("pass helper socket"));
      }
    }

    client_.setTimeout(timeouts_.command);
    if (auto added = client_.execute("netdev_add", backend); !added) {
      if (!refused(added.error())) return fail(unconfirmed(added.error().wrap("create network backend")));
      if (bridge) {
        if (auto c = stopHelper(s); !c)
          return fail(unconfirmed(both("create network backend: " + added.error().message(), "cleanup", c.error())));
      }
      return fail(std::move(added).error().wrap("create network backend"));
    }

    client_.setTimeout(timeouts_.command);
    auto device = client_.execute("device_add", deviceArguments(s));
    if (device) return {};
    if (!refused(device.error())) return fail(unconfirmed(device.error().wrap("attach NIC")));
    client_.setTimeout(timeouts_.command);
    if (auto del = client_.execute("netdev_del", json{{"id", s.ID}}); !del)
      return fail(unconfirmed(both("attach NIC: " + device.error().message(), "delete backend", del.error())));
    if (bridge) {
      if (auto c = stopHelper(s); !c)
        return fail(unconfirmed(both("attach NIC: " + device.error().message(), "cleanup", c.error())));
    }
    return fail(std::move(device).error().wrap("attach NIC (older VMs need a stop/start to reserve PCIe slots)"));
  }

  Status detach(const qemu::InterfaceSpec& s) {
    client_.setTimeout(timeouts_.detach);
    client_.clearEvents();
    const auto retryUntil = Clock::now() + timeouts_.busyRetry;
    constexpr std::string_view removeNIC = "remove NIC (older VMs need a stop/start to reserve PCIe slots)";
    for (;;) {
      auto del = client_.execute("device_del", json{{"id", s.ID}});
      if (del) break;
      if (!refused(del.error())) return fail(unconfirmed(del.error().wrap("remove NIC")));
      if (del.error().message().find(kBusyGuest) == std::string::npos || Clock::now() >= retryUntil)
        return fail(std::move(del).error().wrap(removeNIC));
      // The guest is still busy with an earlier hot-plug of this slot.
      if (ctx_.sleepFor(timeouts_.busyInterval)) return fail(ctx_.err().wrap(removeNIC));
    }

    // The guest answers with an event for the device: the buffered ones
    // first, then whatever arrives before the deadline.
    std::optional<bool> removed;
    for (const auto& ev : client_.events()) {
      removed = removalOutcome(ev, s.ID);
      if (removed) break;
    }
    while (!removed) {
      auto ev = client_.nextEvent();
      if (!ev) return fail(unconfirmed(ev.error().wrap("NIC removal not confirmed")));
      removed = removalOutcome(*ev, s.ID);
    }
    if (!*removed) return fail("guest rejected NIC removal");

    client_.setTimeout(timeouts_.command);
    if (auto del = client_.execute("netdev_del", json{{"id", s.ID}}); !del)
      return fail(unconfirmed(del.error().wrap("delete network backend")));
    if (isBridge(s)) {
      if (auto c = stopHelper(s); !c) return fail(unconfirmed(c.error().wrap("stop network helper")));
    }
    return {};
  }

 private:
  // True for the device's removal, false for the guest's refusal, nothing
  // for any other event.
  static std::optional<bool> removalOutcome(const json& ev, const std::string& id) {
    auto data = ev.find("data");
    if (data == ev.end() || !data->is_object()) return std::nullopt;
    auto device = data->find("device");
    if (device == data->end() || !device->is_string() || device->get<std::string>() != id) return std::nullopt;
    auto name = ev.find("event");
    if (name == ev.end() || !name->is_string()) return std::nullopt;
    if (*name == "DEVICE_DELETED") return true;
    if (*name == "DEVICE_UNPLUG_GUEST_ERROR") return false;
    return std::nullopt;
  }

  static json deviceArguments(const qemu::InterfaceSpec& s) {
    json d = {{"driver", "virtio-net-pci"}, {"id", s.ID},  {"netdev", s.ID},          {"mac", s.MAC},
              {"bus", qemu::rootPortID(s.ID)}, {"addr", "0"}, {"disable-legacy", "on"}};
    // The port worker's switch does no checksum or segmentation work.
    if (isBridge(s)) {
      for (const char* key : {"csum", "guest_csum", "gso", "guest_tso4", "guest_tso6", "guest_ecn"}) d[key] = false;
    }
    return d;
  }

  // Stops any port worker in the interface's own port directory.
  Status stopHelper(const qemu::InterfaceSpec& s) {
    return workers_.stop(joinPath(joinPath(vmDir_, "interfaces"), s.ID));
  }

  const Context& ctx_;
  qemu::QMPClient& client_;
  PortWorkers& workers_;
  const InterfaceTimeouts& timeouts_;
  std::string vmDir_;
  int qemuMajor_;
};

}  // namespace

bool validInterfaceID(std::string_view id) {
  if (id.size() < 4 || id.size() > 5 || id.substr(0, 3) != "net") return false;
  std::string_view n = id.substr(3);
  for (char c : n)
    if (c < '0' || c > '9') return false;
  if (n.size() == 1) return true;
  // Two digits: 10 to 31, no leading zero.
  return n[0] != '0' && (n[0] - '0') * 10 + (n[1] - '0') <= 31;
}

Result<json> networkBackend(const qemu::InterfaceSpec& nic, int qemuMajor) {
  if (!validInterfaceID(nic.ID)) return fail("invalid network interface ID");
  json b = {{"id", nic.ID}};
  if (nic.Network == model::kModeUser) {
    b["type"] = "user";
  } else if (nic.Network == model::kModeBridge) {
    if (nic.Bridge.empty() || nic.Socket.empty()) return fail("bridge requires a bridge and helper socket");
    if (qemuMajor < 8) {
      b["type"] = "socket";
      b["fd"] = nic.ID;
    } else {
      b["type"] = "stream";
      b["server"] = false;
      b["addr"] = {{"type", "fd"}, {"str", nic.ID}};
    }
  } else if (nic.Network == model::kModeSwitch) {
    if (nic.Group.empty()) return fail("switch requires a multicast group");
    b["type"] = "socket";
    b["mcast"] = nic.Group;
    b["localaddr"] = std::string(qemu::kSwitchLocalAddress);  // the group stays inside the host, as at launch
  } else if (nic.Network == model::kModeVmnetBridged) {
    if (nic.Uplink.empty()) return fail("vmnet-bridged requires an uplink");
    qemu::Spec host;
    host.Interfaces.push_back(nic);
    KILN_TRY(qemu::validateForHost(host));
    b["type"] = "vmnet-bridged";
    b["ifname"] = nic.Uplink;
  } else {
    return failf("unknown network mode {}", quote(nic.Network));
  }
  return b;
}

kiln::Status Driver::ChangeInterface(const Context& ctx, const std::string& id,
                                     const std::optional<qemu::InterfaceSpec>& before,
                                     const std::optional<qemu::InterfaceSpec>& after,
                                     const std::function<kiln::Status()>& commit) {
  KILN_TRY(storage::ValidateID(id));
  const std::string journal = networkChangePath(id);
  if (auto existing = storage::ReadFile(journal)) {
    return fail(Error(kNetworkStateUncertain.name, &kNetworkStateUncertain));
  } else if (existing.error().sysErrno() != ENOENT) {
    return fail(std::move(existing).error().wrap("read network change journal"));
  }
  for (const auto* s : {&before, &after}) {
    if (*s && !validInterfaceID((*s)->ID)) return fail("invalid interface ID", &kinds::kInvalidArgument);
  }
  if (!before && !after) return fail("no interface to change", &kinds::kInvalidArgument);

  KILN_TRY(ctx.check());
  auto client = KILN_TRY(qemu::QMPClient::dial(qmpPath(id), kQMPDial));
  CancelWatch watch(ctx, client);

  // The port worker connection is handed to QEMU as a different backend
  // depending on its version.
  int major = 0;
  if ((before && isBridge(*before)) || (after && isBridge(*after))) {
    major = KILN_TRY(qemuMajor(client, interfaceTimeouts_.command));
  }
  auto prepare = [&](const qemu::InterfaceSpec& s) -> Result<qemu::InterfaceSpec> {
    qemu::InterfaceSpec p = s;
    if (p.MAC.empty()) p.MAC = qemu::InterfaceMAC(macPrefix_, id, p.ID);
    if (isBridge(p)) {
      p.Socket.clear();
      if (!p.Bridge.empty()) {
        KILN_TRY_WRAP(storage::ValidateID(p.Bridge), "bridge " + quote(p.Bridge));
        p.Socket = joinPath(joinPath(joinPath(runDir_, "bridges"), p.Bridge), "network.sock");
      }
    }
    return p;
  };
  std::optional<qemu::InterfaceSpec> b, a;
  if (before) b = KILN_TRY(prepare(*before));
  if (after) {
    a = KILN_TRY(prepare(*after));
    KILN_TRY(networkBackend(*a, major));
  }

  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (b) doc["before"] = journalSpec(*b);
  if (a) doc["after"] = journalSpec(*a);
  KILN_TRY_WRAP(storage::ReplaceFile(journal, doc.dump() + "\n", 0600, ".network-change-"),
                "write network change journal");

  NICPlug plug(ctx, client, *workers_, interfaceTimeouts_, vmDir(id), major);

  // Ends the change with `e` (none: success): an unconfirmed outcome keeps
  // the journal, any other removes it.
  auto clearJournal = [&](std::optional<Error> e) -> kiln::Status {
    if (e && isUnconfirmed(*e)) return fail(std::move(*e));
    if (auto rm = storage::RemoveFile(journal); !rm) {
      if (e) return fail(unconfirmed(both(e->message(), "clear journal", rm.error())));
      return fail(unconfirmed(std::move(rm).error().wrap("clear journal")));
    }
    if (e) return fail(std::move(*e));
    return {};
  };
  // Puts the original interface back after the change failed with `cause`.
  auto rollback = [&](Error cause) -> kiln::Status {
    if (b) {
      if (auto st = plug.attach(*b); !st)
        cause = unconfirmed(both(cause.message(), "restore original interface", st.error()));
    }
    return clearJournal(std::move(cause));
  };
  auto run = [&]() -> kiln::Status {
    if (b) {
      if (auto st = plug.detach(*b); !st) return clearJournal(std::move(st).error());
    }
    if (a) {
      if (auto st = plug.attach(*a); !st) {
        if (isUnconfirmed(st.error())) return fail(std::move(st).error());
        return rollback(std::move(st).error());
      }
    }
    auto committed = commit ? commit() : kiln::Status{};
    if (committed) return clearJournal(std::nullopt);
    if (a) {
      if (auto st = plug.detach(*a); !st)
        return fail(unconfirmed(both("save manifest: " + committed.error().message(), "undo attachment", st.error())));
    }
    return rollback(std::move(committed).error());
  };

  auto result = run();
  client.close();
  if (!result && isUnconfirmed(result.error())) {
    ctx.logger().warn("network change needs recovery", {{"vm", id}, {"error", result.error().message()}});
    return fail(Error(fmt::format("{}: {}", kNetworkStateUncertain.name, result.error().message()),
                      &kNetworkStateUncertain));
  }
  return result;
}

Result<std::vector<std::string>> Driver::PendingNetworkReferences(const std::string& id) {
  KILN_TRY(storage::ValidateID(id));
  auto text = storage::ReadFile(networkChangePath(id));
  if (!text) {
    if (text.error().sysErrno() == ENOENT) return std::vector<std::string>{};
    return fail(std::move(text).error().wrap("read network change journal"));
  }
  auto doc = parseJSON(*text);
  if (!doc) return fail(std::move(doc).error().wrap("parse network change journal"));
  if (!doc->is_object()) return fail("parse network change journal: not an object");
  std::vector<std::string> refs;
  for (const char* side : {"before", "after"}) {
    auto it = doc->find(side);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_object()) return failf("parse network change journal: {} is not an interface", side);
    auto ref = it->find("Reference");
    if (ref == it->end() || ref->is_null()) continue;
    if (!ref->is_string()) return failf("parse network change journal: {} reference is not text", side);
    if (!ref->get<std::string>().empty()) refs.push_back(ref->get<std::string>());
  }
  return refs;
}

}  // namespace kiln::vm
