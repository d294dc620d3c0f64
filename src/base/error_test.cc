/*
 * Exercises Error identity, message composition and lookups through wrapping. Is follows causes by
 * identity rather than by text, Pair and Join keep every part findable, and the code, errno and
 * payload searches reach nested causes.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vantle {
namespace error_test {

TEST(ErrorTest, IdentitySurvivesWrapping) {
  Error unsafe("capability file unsafe");
  Error other("capability file unsafe");
  Error detail = Error::WithDetail(unsafe, "owner capability file must be private");
  Error wrapped = Error::Wrap("read owner capability", detail);
  EXPECT_EQ(detail.message(), "capability file unsafe: owner capability file must be private");
  EXPECT_EQ(wrapped.message(),
            "read owner capability: capability file unsafe: owner capability file must be private");
  EXPECT_TRUE(wrapped.Is(unsafe));
  EXPECT_TRUE(wrapped.Is(detail));
  // other has the same text as unsafe but its own Rep, so Is fails for it.
  EXPECT_FALSE(wrapped.Is(other)) << "same text is not the same error";
}

TEST(ErrorTest, PairAndJoinMatchEveryCause) {
  Error a("capability file unsafe");
  Error b("label must be owned by the current user");
  Error pair = Error::Pair(a, b);
  EXPECT_EQ(pair.message(), "capability file unsafe: label must be owned by the current user");
  EXPECT_TRUE(pair.Is(a));
  EXPECT_TRUE(pair.Is(b));

  Error c = Error::Errno(ENOENT, "open", "/x");
  Error joined = Error::Join({a, c});
  // Join separates the messages with a newline, and the second line is Errno's "op path: strerror"
  // form.
  EXPECT_EQ(joined.message(), "capability file unsafe\nopen /x: No such file or directory");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.IsErrno(ENOENT));
  // errno_value finds ENOENT two levels down: through the Wrap, then in the second cause of the
  // Join.
  EXPECT_EQ(Error::Wrap("outer", joined).errno_value(), ENOENT);
}

TEST(ErrorTest, CodesAreFoundThroughWrapping) {
  Error coded = Error::Coded("NOT_FOUND", "bot profile is not loaded");
  EXPECT_EQ(Error::Wrap("dispatch", coded).code(), "NOT_FOUND");
  EXPECT_EQ(Error("plain").code(), "");
  Result<int> r = Fail("empty path");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "empty path");
}

TEST(ErrorTest, PayloadsAreFoundByType) {
  struct HTTPStatus {
    int Status;
  };
  Error http = Error::WithPayload("unexpected status 409", HTTPStatus{409});
  Error wrapped = Error::Pair(Error("notification mutation response uncertain"), http);
  ASSERT_NE(wrapped.As<HTTPStatus>(), nullptr);
  EXPECT_EQ(wrapped.As<HTTPStatus>()->Status, 409);
  // As matches by exact type, so asking for int finds nothing even though a payload exists.
  EXPECT_EQ(wrapped.As<int>(), nullptr);
  EXPECT_EQ(Error("plain").As<HTTPStatus>(), nullptr);
}

TEST(ErrorTest, WithCauseShowsItsOwnTextAndUnwrapsToTheCause) {
  Error sentinel("library sync key rejected");
  Error own = Error::WithCause("the key was refused (HTTP 403)", sentinel);
  EXPECT_EQ(own.message(), "the key was refused (HTTP 403)");
  EXPECT_TRUE(own.Is(sentinel));
  EXPECT_TRUE(Error::Wrap("login", own).Is(sentinel));
  // WithCause hides the sentinel's text from the message, yet Is still reaches the sentinel, also
  // through a further Wrap, and still not an equal-text twin.
  EXPECT_FALSE(own.Is(Error("library sync key rejected")));
}

}  // namespace error_test
}  // namespace vantle
