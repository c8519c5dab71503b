// The accounts module: sign-in and sign-out, the caller's own profile and
// password, the caller's API keys and SSH keys, the `user` commands, and
// the purge of expired session revocations. (Checking a credential on
// every request is the API server's: api/credentials.h.)
#pragma once

#include <chrono>

#include "modules/module.h"

namespace kiln::modules::accounts {

// How long a client refused by the sign-in guard is asked to wait, in
// seconds (one token of an address's bucket).
inline constexpr int kLoginRetryAfterSeconds = 12;

// How often the daemon forgets the revocations of sessions that have
// expired by themselves.
inline constexpr std::chrono::milliseconds kRevocationPurgePeriod = std::chrono::hours(1);

// The accounts module's background task: forgets the revocations of expired
// sessions at once and then every `period`, until `ctx` ends.
void purgeRevokedSessions(const Context& ctx, engine::Engine& engine, std::chrono::milliseconds period);

const Module& module();

}  // namespace kiln::modules::accounts
