// The VM console and display streams: a signed-in WebSocket bridged to the
// serial console or the VNC socket of a running VM.
#include <chrono>

#include "api/resource_deps.h"
#include "api/streams.h"
#include "engine/engine.h"
#include "modules/vm/routes.h"
#include "platform/socket.h"
#include "storage/storage.h"

namespace kiln::modules::vm {

namespace {

using namespace std::chrono_literals;
namespace ws = api::ws;

// The cut counts bytes, not lines, so a replay from a longer log can begin in the middle of a
// line.
constexpr size_t kSerialReplay = 65536;

// A VM's serial console or display.
class VMConsole final : public api::Bridge {
 public:
  VMConsole(std::shared_ptr<const api::StreamDeps> deps, bool adminOnly, api::StreamBudget::Ticket ticket,
            engine::Engine* engine, std::string ref, bool display)
      : Bridge(std::move(deps), adminOnly, std::move(ticket)),
        engine_(engine),
        ref_(std::move(ref)),
        display_(display) {}

 private:
  struct Opened {
    std::string closeReason;  // empty: opened
    uint16_t closeCode = 0;
    UniqueFd fd;
    std::string replay;
  };

  // Looking up the VM, connecting for up to 3 s and reading the log can all block, so they run on
  // the pool. The job captures copies of what it needs and never the console itself, which may be
  // gone before the job ends.
  void begin() override {
    engine::Engine* engine = engine_;
    std::string ref = ref_;
    bool display = display_;
    bool queued = api::streams::offload<std::shared_ptr<Opened>>(
        deps().pool, channel_,
        [engine, ref, display] {
          auto out = std::make_shared<Opened>();
          auto status = engine->StatusVM(ref);
          if (!status || status->phase != "running") {
            out->closeCode = ws::kPolicyViolation;
            out->closeReason = "VM is not running";
            return out;
          }
          std::string dir = engine->Runtime().vmDir(status->manifest.ID);
          // The socket is connected before the log is read, so output the console sends during the
          // read waits in the socket instead of being lost between replay and live stream.
          auto sock = platform::connectUnix(dir + (display ? "/vnc.sock" : "/console.sock"), 3s);
          if (!sock) {
            out->closeCode = ws::kInternalError;
            out->closeReason = "console unavailable";
            return out;
          }
          out->fd = std::move(*sock);
          if (!display) {
            // The end of the serial log (all of it when small); empty when
            // there is none yet.
            if (auto log = storage::ReadFile(dir + "/serial.log")) {
              std::string_view tail(*log);
              // A log of 100000 bytes loses its first 34464 and keeps the last 65536; one of
              // exactly 65536 stays whole.
              if (tail.size() > kSerialReplay) tail.remove_prefix(tail.size() - kSerialReplay);
              out->replay = std::string(tail);
            }
          }
          return out;
        },
        [weak = weakSelf<VMConsole>()](std::shared_ptr<Opened> opened) {
          // When the console no longer exists the lock fails, and the result is dropped together
          // with the connection it holds.
          if (auto self = weak.lock()) self->opened(std::move(*opened));
        });
    if (!queued) socket_->close(ws::kTryAgainLater, "server busy");
  }

  // The first message goes out before bridging starts, so the client gets it ahead of any live
  // data. A display announces itself with a JSON text message, a serial console with its replay as
  // binary, sent even when empty.
  void opened(Opened o) {
    if (socket_->closing()) return;
    if (!o.closeReason.empty()) return socket_->close(o.closeCode, o.closeReason);
    if (display_) {
      socket_->send(false, R"({"type":"ready"})", api::streams::kWriteTimeout);
    } else {
      socket_->send(true, std::move(o.replay), api::streams::kWriteTimeout);
    }
    bridge(std::move(o.fd));
  }

  std::string unavailable() const override { return "console unavailable"; }
  void onText(const std::string&) override { socket_->close(ws::kUnsupportedData, "unexpected text message"); }

  engine::Engine* engine_;
  std::string ref_;
  bool display_;
};

}  // namespace

// The handler keeps a reference to deps, not a copy, so deps must outlive it.
api::Handler consoleStream(const api::ResourceDeps& deps, bool display) {
  return [&deps, display](api::Request& req) {
    return api::upgradeTo<VMConsole>(deps.streams, req, true, deps.engine, req.decodedParam("id"), display);
  };
}

}  // namespace kiln::modules::vm
