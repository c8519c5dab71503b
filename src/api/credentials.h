// The server's checks of credentials over the accounts: the bearer check
// that turns an API key or session token into the request's Principal, and
// the session-token check of the WebSocket routes. Their refusals are of
// kind Unauthenticated (401); any other failure means the check could not
// be made (503).
#pragma once

#include <memory>

#include "api/server.h"
#include "api/streams.h"

namespace kiln::auth {
class Accounts;
}

namespace kiln::api {

// The claims of an API key or a session token become the Principal (user
// id, name, stored role).
Authenticator accountsAuthenticator(std::shared_ptr<const auth::Accounts> accounts);
// The session-token check of the WebSocket routes (API keys are refused).
SessionCheck sessionChecker(std::shared_ptr<const auth::Accounts> accounts);

}  // namespace kiln::api
