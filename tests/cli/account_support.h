// Accounts added beside a running daemon, straight into its database (the
// daemon itself only ever creates the first administrator).
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "auth/accounts.h"
#include "core/context.h"
#include "db/db.h"
#include "support/testsupport.h"

namespace kiln::test {

inline void addUser(const TempDir& tmp, const std::string& name, const std::string& password,
                    const std::string& role) {
  auto database = db::Shared(Context::background(), tmp.join("data") + "/web.db");
  ASSERT_TRUE(database) << database.error().message();
  auth::Accounts accounts(*database);
  auto user = accounts.AddUser(Context::background(), name, password, role);
  ASSERT_TRUE(user) << user.error().message();
}

}  // namespace kiln::test
