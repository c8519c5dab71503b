// The TLS module: the certificate the daemon serves (self-signed, files
// or ACME), its settings over the API and `kiln tls status`. Until it is
// built, its operations answer 501 and its command says so after checking
// the settings file.
#pragma once

#include "modules/module.h"

namespace kiln::modules::tls {

const Module& module();

}  // namespace kiln::modules::tls
