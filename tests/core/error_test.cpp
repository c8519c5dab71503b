#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kiln {
namespace {

const ErrorTag kNotFound{"not found"};
const ErrorTag kBusy{"busy"};

TEST(ErrorTest, WrapPutsContextInFrontAndKeepsIdentityAndErrno) {
  Error base = Error::fromErrno(ENOENT, "open /data/vms/web.yml");
  EXPECT_EQ(base.message(), "open /data/vms/web.yml: no such file or directory");
  EXPECT_EQ(base.sysErrno(), ENOENT);

  Error found = Error(base).withId(&kNotFound);
  Error wrapped = found.wrap("read manifest").wrap("start vm web");
  EXPECT_EQ(wrapped.message(), "start vm web: read manifest: open /data/vms/web.yml: no such file or directory");
  EXPECT_STREQ(wrapped.what(), wrapped.message().c_str());
  EXPECT_TRUE(wrapped.is(&kNotFound));
  EXPECT_FALSE(wrapped.is(&kBusy));
  EXPECT_FALSE(wrapped.is(nullptr));
  EXPECT_EQ(wrapped.sysErrno(), ENOENT);
  // Wrapping a copy leaves the original as it was.
  EXPECT_EQ(found.message(), "open /data/vms/web.yml: no such file or directory");
}

TEST(ErrorTest, IdentityFromConstructorAndWithId) {
  Error e("vm web not found", &kNotFound);
  EXPECT_TRUE(e.is(&kNotFound));
  EXPECT_EQ(e.sysErrno(), 0);
  Error both = Error(e).withId(&kBusy).withId(&kNotFound);
  EXPECT_TRUE(both.is(&kNotFound));
  EXPECT_TRUE(both.is(&kBusy));
  EXPECT_FALSE(Error("plain").is(&kNotFound));
  EXPECT_EQ(Error::fromErrno(EACCES).message(), "permission denied");
}

TEST(ErrorTest, JoinListsOneErrorPerLineAndKeepsEveryIdentity) {
  Error joined = Error::join({
      Error("stop vm a: timeout"),
      Error("vm b not found", &kNotFound).wrap("stop vm b"),
      Error::fromErrno(EBUSY, "stop vm c").withId(&kBusy),
  });
  EXPECT_EQ(joined.message(), "stop vm a: timeout\nstop vm b: vm b not found\nstop vm c: device or resource busy");
  EXPECT_TRUE(joined.is(&kNotFound));
  EXPECT_TRUE(joined.is(&kBusy));
  EXPECT_EQ(joined.sysErrno(), EBUSY);

  Error outer = joined.wrap("stop all");
  EXPECT_EQ(outer.message().rfind("stop all: stop vm a: timeout\n", 0), 0u);
  EXPECT_TRUE(outer.is(&kNotFound));
  EXPECT_TRUE(outer.is(&kBusy));

  EXPECT_EQ(Error::join({Error("only")}).message(), "only");
  EXPECT_EQ(Error::join({}).message(), "");
}

Result<int> parsePositive(int v) {
  if (v <= 0) return failf("value {} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  int x = KILN_TRY(parsePositive(v));
  return x * 2;
}

Result<int> doubledWithContext(int v) {
  int x = KILN_TRY_WRAP(parsePositive(v), "read count");
  return x * 2;
}

Status checkBoth(int a, int b) {
  KILN_TRY(parsePositive(a));
  KILN_TRY_WRAP(parsePositive(b), "second");
  return {};
}

TEST(ErrorTest, TryMacrosPropagateFailuresAndYieldValues) {
  EXPECT_EQ(doubled(21).value(), 42);
  EXPECT_EQ(doubled(-1).error().message(), "value -1 is not positive");
  EXPECT_EQ(doubledWithContext(4).value(), 8);
  EXPECT_EQ(doubledWithContext(0).error().message(), "read count: value 0 is not positive");
  EXPECT_TRUE(checkBoth(1, 2));
  EXPECT_EQ(checkBoth(-1, -2).error().message(), "value -1 is not positive");
  EXPECT_EQ(checkBoth(1, -2).error().message(), "second: value -2 is not positive");
}

TEST(ErrorTest, ResultHelpers) {
  EXPECT_EQ(wrap(Result<int>(5), "ctx").value(), 5);
  Result<int> failed = fail("boom", &kBusy);
  auto w = wrap(failed, "ctx");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "ctx: boom");
  EXPECT_TRUE(w.error().is(&kBusy));
  Status st = failErrno(ENOSPC, "write f");
  EXPECT_EQ(st.error().message(), "write f: no space left on device");
  EXPECT_EQ(st.error().sysErrno(), ENOSPC);
}

}  // namespace
}  // namespace kiln
