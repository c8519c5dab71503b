// Everything of the auth module in one include.
#pragma once

#include "auth/accounts.h"
#include "auth/apikey.h"
#include "auth/login_guard.h"
#include "auth/password.h"
#include "auth/secret.h"
#include "auth/token.h"
#include "auth/validate.h"
