// The media module's API handlers: listMedia, createMedia, deleteMedia,
// the uploads uploadISO and uploadImage (multipart bodies streamed to
// disk), updateMedia (a VM's ISOs and boot order) and listImages (the image
// keys VMs are made from). Every one answers at once, none queues a job.
#pragma once

#include "api/http.h"
#include "core/error.h"

namespace kiln::api {
class Domains;
class Operations;
struct ResourceDeps;
}  // namespace kiln::api

namespace kiln::modules::media {

class Library;

// The operations with their documentation and handlers over a library of
// `deps.engine` (made on first use); `deps` outlives them.
Status registerRoutes(api::Operations& ops, const api::ResourceDeps& deps);
// "media": the listing listMedia answers.
Status registerDomains(api::Domains& domains, const api::ResourceDeps& deps);

// The upload handlers over `lib`: the body read from `req.bodyStream`, or
// from `req.body` when the transport collected it.
api::Response uploadISO(Library& lib, api::Request& req);
api::Response uploadImage(Library& lib, api::Request& req);

}  // namespace kiln::modules::media
