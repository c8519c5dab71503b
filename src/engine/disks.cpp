// The disk operations every disk change shares: the media lock and growing
// a VM's disk file, live or offline.
#include "engine/engine.h"
#include "image/image.h"

namespace kiln::engine {

Result<storage::LockFile> Engine::LockMedia(const Context& ctx) const {
  return storage::Lock(ctx, paths_.Root + "/media.lock");
}

Status Engine::ResizeDisk(const Context& ctx, const std::string& vmID, const std::string& file, int64_t sizeGiB) {
  if (runtime_->Status(vmID).running()) return runtime_->GrowDisk(ctx, vmID, file, sizeGiB);
  return image::ResizeVMDisk(ctx, file, sizeGiB);
}

}  // namespace kiln::engine
