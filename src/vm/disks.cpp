// Disk hot-plug: attaching a data disk to a running VM and growing an
// attached disk, over QMP.
//
// Each operation opens its own QMP connection and closes it at its end
// (QEMU serves one client at a time), and the whole exchange shares one
// deadline. Neither takes the VM's lock: the caller holds it. Once QEMU has
// been asked to change something the operation runs to its end without
// looking at the caller's context, since an interrupted command leaves its
// outcome unknown; the deadline bounds it instead.
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "qemu/launch.h"
#include "qemu/qmp.h"
#include "storage/storage.h"
#include "vm/driver.h"

namespace kiln::vm {

const ErrorTag kDiskBackendOpen{"disk backend remains open", ErrorKind::OutcomeUnknown};

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The connection's dial and then every command of one operation together.
constexpr auto kDiskQMP = 5s;
constexpr int64_t kGiB = int64_t{1} << 30;

// QEMU's rule for device IDs, applied to what follows "device-": letters,
// digits, '-', '.' and '_'. Checked before anything is sent, so a bad ID
// never reaches device_add, whose refusal would read as a missing SCSI
// controller.
bool validDiskID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A command whose outcome QEMU did not report: the stream failed after the
// command may have been sent. Every other failure (QEMU's refusal, or
// arguments that could not be encoded and were never sent) changed nothing.
bool outcomeUnknown(const Error& e) { return e.is(&qemu::kQMPUnknown); }

Error backendOpen(std::string_view detail) {
  return Error(fmt::format("{}: {}", kDiskBackendOpen.name, detail), &kDiskBackendOpen);
}

kiln::Status notRunning(const std::string& id) {
  return fail(fmt::format("vm {} is not running", id), &kinds::kConflict);
}

Result<qemu::QMPClient> dialDisks(const std::string& socket) { return qemu::QMPClient::dial(socket, kDiskQMP, kDiskQMP); }

}  // namespace

kiln::Status Driver::AttachDisk(const Context& ctx, const std::string& id, const std::string& diskID,
                                const std::string& path) {
  KILN_TRY(storage::ValidateID(id));
  if (!validDiskID(diskID)) return fail(fmt::format("invalid disk ID {}", quote(diskID)), &kinds::kInvalidArgument);
  KILN_TRY(ctx.check());
  if (!Status(id).running()) return notRunning(id);
  auto client = KILN_TRY_WRAP(dialDisks(qmpPath(id)), "attach disk");

  const std::string node = qemu::diskNodeName(diskID);
  auto result = [&]() -> kiln::Status {
    const json backend = {{"driver", "qcow2"}, {"node-name", node}, {"file", {{"driver", "file"}, {"filename", path}}}};
    if (auto added = client.execute("blockdev-add", backend); !added) {
      if (outcomeUnknown(added.error()))
        return fail(backendOpen("blockdev-add outcome unknown: " + added.error().message()));
      return fail(std::move(added).error().wrap("attach disk"));
    }

    json device = json::object();
    for (const auto& [key, value] : qemu::dataDiskDevice(diskID)) device[key] = value;
    auto plugged = client.execute("device_add", device);
    if (plugged) return {};
    const Error& refused = plugged.error();
    if (outcomeUnknown(refused)) return fail(backendOpen("device_add outcome unknown: " + refused.message()));
    // Nothing uses the new node; it goes again so that the disk file is free.
    if (auto closed = client.execute("blockdev-del", json{{"node-name", node}}); !closed) {
      return fail(backendOpen(
          fmt::format("attach disk: {}; close backend: {}", refused.message(), closed.error().message())));
    }
    return fail(refused.wrap("attach disk (restart older VMs to enable the SCSI controller)"));
  }();
  client.close();
  if (!result && result.error().is(&kDiskBackendOpen)) {
    ctx.logger().warn("disk backend remains open",
                      {{"vm", id}, {"disk", diskID}, {"error", result.error().message()}});
  }
  return result;
}

kiln::Status Driver::GrowDisk(const Context& ctx, const std::string& id, const std::string& path, int64_t sizeGiB) {
  KILN_TRY(storage::ValidateID(id));
  KILN_TRY(ctx.check());
  if (!Status(id).running()) return notRunning(id);
  if (sizeGiB > std::numeric_limits<int64_t>::max() / kGiB)
    return fail(fmt::format("disk size of {} GiB is too large", sizeGiB), &kinds::kInvalidArgument);
  auto client = KILN_TRY_WRAP(dialDisks(qmpPath(id)), "grow disk");

  auto result = [&]() -> kiln::Status {
    const auto devices = KILN_TRY_WRAP(client.queryBlock(), "query-block");
    const qemu::QMPBlockDevice* disk = nullptr;
    for (const auto& dev : devices) {
      if (dev.inserted && dev.filename == path) {
        disk = &dev;
        break;
      }
    }
    if (disk == nullptr) return fail("attached disk not found", &kinds::kNotFound);
    // QEMU itself would shrink the image, and the guest's data with it.
    if (sizeGiB <= 0 || static_cast<uint64_t>(sizeGiB * kGiB) < disk->virtualSize)
      return fail("disk shrinking is not supported", &kinds::kInvalidArgument);
    const int64_t size = sizeGiB * kGiB;
    KILN_TRY_WRAP(client.execute("block_resize", json{{"node-name", disk->nodeName}, {"size", size}}),
                  "resize disk");
    return {};
  }();
  client.close();
  return result;
}

}  // namespace kiln::vm
