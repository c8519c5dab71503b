// The accounts module: sign-in, the caller's own profile and password, the
// caller's API keys and SSH keys, and the `user` commands. (Checking a
// credential on every request is the API server's: api/credentials.h.)
#pragma once

#include "modules/module.h"

namespace kiln::modules::accounts {

// How long a client refused by the sign-in guard is asked to wait, in
// seconds (one token of an address's bucket).
inline constexpr int kLoginRetryAfterSeconds = 12;

const Module& module();

}  // namespace kiln::modules::accounts
