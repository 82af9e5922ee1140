// The live view's access decisions: the token, where it may come from, and the WebSocket's origin.
#include "serve_access.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace cli {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// sameToken gives true only for an exact match: a change at the first or last digit, a 63-digit
// prefix, a 65-digit extension and an empty string are all refused.
TEST(ServeAccess, TokensAreCompared) {
  const struct {
    std::string given;
    bool same;
  } cases[] = {
      {std::string(kToken), true},
      {std::string(kToken.substr(0, 63)) + "0", false},  // last digit differs
      {"1" + std::string(kToken.substr(1)), false},      // first digit differs
      {std::string(kToken.substr(0, 63)), false},        // a prefix
      {std::string(kToken) + "0", false},                // longer
      {"", false},
  };
  // Each case prints the given token on failure, so a wrong result shows which variation got
  // through.
  for (const auto& c : cases) EXPECT_EQ(sameToken(c.given, kToken), c.same) << c.given;
  EXPECT_FALSE(sameToken("", "")) << "an empty expected token admits nobody";
}

// Only the digits 0-9 and lowercase a-f pass the find_first_not_of check, so a token with
// uppercase digits fails here.
TEST(ServeAccess, NewTokensAre64RandomHexDigits) {
  const std::string a = newAccessToken();
  const std::string b = newAccessToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // Two tokens that differ is the only randomness this test checks; a generator that repeats
  // itself would fail it.
  EXPECT_NE(a, b);
}

// The query key must be exactly "token" ("xtoken" is refused), and an empty value admits nobody.
// The cookie is named after the port, so 8361's cookie is not read by 8360's server. Spaces around
// the name, the '=' and the ';' are tolerated. Either source alone is enough: a wrong query token
// does not cancel a right cookie.
TEST(ServeAccess, TheTokenComesFromTheQueryOrThisPortsCookie) {
  const std::string name = tokenCookieName(8360);
  const std::string t(kToken);
  const struct {
    std::optional<std::string> query;
    std::optional<std::string> cookie;
    bool admitted;
  } cases[] = {
      {"token=" + t, std::nullopt, true},
      {"a=1&token=" + t + "&b=2", std::nullopt, true},
      {"token=" + t.substr(1), std::nullopt, false},
      {"xtoken=" + t, std::nullopt, false},
      {"token=", std::nullopt, false},
      {std::nullopt, "other=1; " + name + "=" + t, true},
      {std::nullopt, name + " = " + t + " ;other=1", true},
      {std::nullopt, tokenCookieName(8361) + "=" + t, false},  // another server's cookie
      {std::nullopt, name + "=wrong", false},
      {"token=wrong", name + "=" + t, true},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // tokenPresented takes optional views; they point into the cases array, which outlives each
    // call.
    const auto q = c.query ? std::optional<std::string_view>(*c.query) : std::nullopt;
    const auto k = c.cookie ? std::optional<std::string_view>(*c.cookie) : std::nullopt;
    EXPECT_EQ(tokenPresented(q, k, name, kToken), c.admitted)
        << "query " << c.query.value_or("(none)") << ", cookie " << c.cookie.value_or("(none)");
  }
}

// The scheme (http only, any case), the host (any case) and the port must match the Host header
// exactly. "null", a look-alike that only starts with the right host and port, and a missing Host
// are all refused. A missing Origin is allowed.
TEST(ServeAccess, WebSocketsOnlyFromThePagesOwnOrigin) {
  const struct {
    std::optional<std::string_view> origin;
    std::optional<std::string_view> host;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8360", "127.0.0.1:8360", true},
      {"HTTP://LabPC:8360", "labpc:8360", true},
      {"http://evil.example", "127.0.0.1:8360", false},
      {"http://127.0.0.1:8361", "127.0.0.1:8360", false},
      {"https://127.0.0.1:8360", "127.0.0.1:8360", false},
      {"null", "127.0.0.1:8360", false},
      {"http://127.0.0.1:8360.evil.example", "127.0.0.1:8360", false},
      {"http://127.0.0.1:8360", std::nullopt, false},
      {std::nullopt, "127.0.0.1:8360", true},  // not a browser: the token alone decides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(originAllowed(c.origin, c.host), c.allowed) << c.origin.value_or("(none)") << " vs "
                                                           << c.host.value_or("(none)");
  }
}

TEST(ServeAccess, ListenAddresses) {
  const struct {
    std::string_view text;
    std::optional<std::string> address;
    int port;
  } cases[] = {
      {"127.0.0.1:8360", "127.0.0.1", 8360},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"192.168.1.20:65535", "192.168.1.20", 65535},
      {"localhost:80", "127.0.0.1", 80},
      {"127.0.0.1:65536", std::nullopt, 0},
      {"127.0.0.1:", std::nullopt, 0},
      {"127.0.0.1:08", std::nullopt, 0},
      {"8360", std::nullopt, 0},
      {":8360", std::nullopt, 0},
      {"256.0.0.1:80", std::nullopt, 0},
      {"1.2.3:80", std::nullopt, 0},
      {"1.2.3.4.5:80", std::nullopt, 0},
      {"labpc:80", std::nullopt, 0},
      {"127.0.0.1:80 ", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const std::optional<ListenAddress> got = parseListenAddress(c.text);
    // ASSERT stops at the first case whose presence is wrong, so got is never read when the
    // expected address is absent.
    ASSERT_EQ(got.has_value(), c.address.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->address, *c.address) << c.text;
      EXPECT_EQ(got->port, c.port) << c.text;
    }
  }
  EXPECT_TRUE(loopbackAddress("127.0.0.1"));
  EXPECT_FALSE(loopbackAddress("0.0.0.0"));
}

}  // namespace
}  // namespace cli
