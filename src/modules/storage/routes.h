// The storage module's API handlers: the disk changes addDisk, growDisk,
// removeDisk, wipeDisk and replaceDisk (each queues a job), and the reads
// listDisks (one page of the disk files) and diskStorage (the disk store's
// space), which answer at once.
#pragma once

#include "core/error.h"

namespace kiln::api {
class Domains;
class Operations;
struct ResourceDeps;
}  // namespace kiln::api

namespace kiln::modules::storage {

// The operations with their documentation and handlers over `deps.engine`
// and `deps.queue`, looked at when a handler runs; `deps` outlives them.
Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps);
// "disks" (the whole disk listing) and "storage" (the store's figures).
Status registerDomains(api::Domains& domains, const api::ResourceDeps& deps);

}  // namespace kiln::modules::storage
