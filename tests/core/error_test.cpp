/*
 * Checks the Error type and the Result and Status helpers built on it. An error carries a message,
 * an errno value and a set of tags; wrapping puts text in front of the message and leaves the rest
 * in place, and joining combines several errors into one. Callers ask is() for a particular tag
 * and kind() for the broad category that the tags imply. The last tests pass such errors through
 * the KILN_TRY macros and the wrap and fail functions, to show that nothing is lost on the way up.
 */
#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kiln {
namespace {

// The first two tags have no kind and the next two do; the kind tests below rely on that
// difference.
const ErrorTag kNotFound{"not found"};
const ErrorTag kBusy{"busy"};
const ErrorTag kGone{"gone", ErrorKind::NotFound};
const ErrorTag kLocked{"locked", ErrorKind::Conflict};

TEST(ErrorTest, WrapPutsContextInFrontAndKeepsIdentityAndErrno) {
  Error base = Error::fromErrno(ENOENT, "open /data/vms/web.yml");
  EXPECT_EQ(base.message(), "open /data/vms/web.yml: no such file or directory");
  EXPECT_EQ(base.sysErrno(), ENOENT);

  // Tags a copy, so base itself is left alone.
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
  // Without context text, the message is the system's description alone, with no leading colon.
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
  // Just the third error has an errno, and the joined error takes it over.
  EXPECT_EQ(joined.sysErrno(), EBUSY);

  Error outer = joined.wrap("stop all");
  // The context goes in front of the first line once; it is not repeated for each joined line.
  EXPECT_EQ(outer.message().rfind("stop all: stop vm a: timeout\n", 0), 0u);
  EXPECT_TRUE(outer.is(&kNotFound));
  EXPECT_TRUE(outer.is(&kBusy));

  EXPECT_EQ(Error::join({Error("only")}).message(), "only");
  // Joining nothing gives an empty message.
  EXPECT_EQ(Error::join({}).message(), "");
}

TEST(ErrorTest, KindIsThatOfTheFirstIdentityThatHasOne) {
  struct Case {
    const char* name;
    Error error;
    ErrorKind kind;
  };
  // An errno alone does not choose a kind, so ENOENT stays Internal. Tags are looked at in the
  // order they were added: kBusy then kGone gives NotFound, since kBusy has no kind, and kGone
  // then kLocked gives NotFound because it comes first. An explicit Internal gives way to a later
  // kind. Joined errors are searched in list order by the same rule.
  const Case cases[] = {
      {"untagged", Error("boom"), ErrorKind::Internal},
      {"errno", Error::fromErrno(ENOENT, "open f"), ErrorKind::Internal},
      {"empty", Error(), ErrorKind::Internal},
      {"tag without a kind", Error("busy", &kBusy), ErrorKind::Internal},
      {"own tag", Error("vm web is gone", &kGone), ErrorKind::NotFound},
      {"kind tag", Error("bad name", &kinds::kInvalidArgument), ErrorKind::InvalidArgument},
      {"wrapped", Error("gone", &kGone).wrap("read").wrap("start"), ErrorKind::NotFound},
      {"wrapped copy",
       [] {
         // Being const, this error must be copied by wrap, and the copy has to keep the tag.
         const Error locked("locked", &kLocked);
         return locked.wrap("resize");
       }(),
       ErrorKind::Conflict},
      {"added to an untagged error", Error::fromErrno(EBUSY).withId(&kLocked), ErrorKind::Conflict},
      {"after a tag without one", Error("busy", &kBusy).withId(&kGone), ErrorKind::NotFound},
      {"first of two", Error("gone", &kGone).withId(&kLocked), ErrorKind::NotFound},
      {"explicit internal defers", Error("x", &kinds::kInternal).withId(&kinds::kUnavailable),
       ErrorKind::Unavailable},
      {"joined after an untagged one", Error::join({Error("a"), Error("b", &kLocked).wrap("stop b")}),
       ErrorKind::Conflict},
      {"joined: first kind in order", Error::join({Error("a", &kLocked), Error("b", &kGone)}), ErrorKind::Conflict},
      {"joined, none tagged", Error::join({Error("a"), Error("b", &kBusy)}), ErrorKind::Internal},
      {"joined then wrapped", Error::join({Error("a", &kinds::kNotImplemented)}).wrap("all"),
       ErrorKind::NotImplemented},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.kind(), c.kind) << c.name;
}

TEST(ErrorTest, EveryKindHasATagOfItsOwn) {
  const std::pair<const ErrorTag*, ErrorKind> tags[] = {
      {&kinds::kInternal, ErrorKind::Internal},
      {&kinds::kNotFound, ErrorKind::NotFound},
      {&kinds::kInvalidArgument, ErrorKind::InvalidArgument},
      {&kinds::kConflict, ErrorKind::Conflict},
      {&kinds::kUnavailable, ErrorKind::Unavailable},
      {&kinds::kNotImplemented, ErrorKind::NotImplemented},
  };
  // Goes through fail and Result, so the tag is also shown to survive the conversion into a
  // result.
  for (const auto& [tag, kind] : tags) {
    Result<int> failed = fail("failed", tag);
    EXPECT_EQ(failed.error().kind(), kind) << tag->name;
    EXPECT_TRUE(failed.error().is(tag)) << tag->name;
  }
}

Result<int> parsePositive(int v) {
  // Zero is refused as well as negative values.
  if (v <= 0) return failf("value {} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  // On failure the macro returns the error from this function at once; otherwise it yields the
  // plain int.
  int x = KILN_TRY(parsePositive(v));
  return x * 2;
}

Result<int> doubledWithContext(int v) {
  // Works the same way, but puts "read count: " in front of the error it returns.
  int x = KILN_TRY_WRAP(parsePositive(v), "read count");
  return x * 2;
}

Status checkBoth(int a, int b) {
  // Used as a statement, with the value dropped. The first failure ends the function, so
  // checkBoth(-1, -2) reports -1 and does not reach the second check.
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
  // A success passes through wrap with its value unchanged; the context text matters just for
  // failures.
  EXPECT_EQ(wrap(Result<int>(5), "ctx").value(), 5);
  Result<int> failed = fail("boom", &kBusy);
  auto w = wrap(failed, "ctx");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "ctx: boom");
  EXPECT_TRUE(w.error().is(&kBusy));
  // The error number is passed in directly, so the result does not depend on the current errno.
  Status st = failErrno(ENOSPC, "write f");
  EXPECT_EQ(st.error().message(), "write f: no space left on device");
  EXPECT_EQ(st.error().sysErrno(), ENOSPC);
}

}  // namespace
}  // namespace kiln
