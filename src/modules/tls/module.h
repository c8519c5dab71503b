// The TLS module: the certificates the daemon serves HTTPS with
// (self-signed, uploaded files or ACME), their settings over the API, the
// ACME loop as background work, and `kiln tls status`.
#pragma once

#include "modules/module.h"

namespace kiln::modules::tls {

const Module& module();

}  // namespace kiln::modules::tls
