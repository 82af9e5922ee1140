/*
 * Makes and checks the live view's access token and parses the listen address. tokenPresented
 * pulls a token from the query (queryValue) and from the named cookie (cookieValue), then compares
 * each with sameToken. originAllowed matches a WebSocket Origin against the Host. No state is
 * kept: the caller holds the token and applies the answers.
 */
#include "serve_access.h"

#include <array>
#include <cctype>
#include <charconv>

namespace cli {
namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string newAccessToken() {
  std::array<std::uint8_t, 32> bytes{};
  fillRandom(bytes);
  constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // High nibble first, so byte 0xA7 gives "a7" and 32 bytes make 64 characters.
  for (const std::uint8_t b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 0x0F];
  }
  return token;
}

bool sameToken(std::string_view given, std::string_view expected) {
  // Every byte of the expected token is looked at whatever the given text is; only the length,
  // which is no secret, decides early.
  unsigned difference = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= g ^ static_cast<unsigned char>(expected[i]);
  }
  // An empty expected token never matches, not even an empty given one.
  return difference == 0 && !expected.empty();
}

std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // A bare "token" with no '=' yields an empty value, which sameToken then refuses.
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semi = header.find(';');
    const std::string_view pair = trimmed(header.substr(0, semi));
    const std::size_t eq = pair.find('=');
    // Pieces without '=' are skipped, and the first cookie with the name wins.
    if (eq != std::string_view::npos && trimmed(pair.substr(0, eq)) == name) return trimmed(pair.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string tokenCookieName(int port) { return "halvik_token_" + std::to_string(port); }

bool tokenPresented(std::optional<std::string_view> query, std::optional<std::string_view> cookieHeader,
                    std::string_view cookieName, std::string_view token) {
  bool ok = false;
  if (query) {
    // sameToken is evaluated before ||, so both comparisons run whenever both sources are present.
    // A wrong query token does not cancel a right cookie.
    if (const auto v = queryValue(*query, "token")) ok = sameToken(*v, token) || ok;
  }
  if (cookieHeader) {
    if (const auto v = cookieValue(*cookieHeader, cookieName)) ok = sameToken(*v, token) || ok;
  }
  return ok;
}

bool originAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  if (!origin) return true;
  if (!host || host->empty()) return false;
  constexpr std::string_view kScheme = "http://";
  if (origin->size() != kScheme.size() + host->size()) return false;
  return equalIgnoringCase(origin->substr(0, kScheme.size()), kScheme) &&
         equalIgnoringCase(origin->substr(kScheme.size()), *host);
}

namespace {

// Accepts at most five digits, with no leading zero except "0" itself, so "08" fails. The whole
// text must be read and the value must not exceed max.
std::optional<unsigned> decimal(std::string_view text, unsigned max) {
  unsigned v = 0;
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

bool dottedQuad(std::string_view text) {
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.');
    const bool last = part == 3;
    // Exactly four parts: each of the first three must end at a '.', and the last must have none,
    // so "1.2.3" and "1.2.3.4.5" both fail.
    if (last != (dot == std::string_view::npos) || !decimal(text.substr(0, dot), 255)) return false;
    if (!last) text.remove_prefix(dot + 1);
  }
  return true;
}

}  // namespace

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  const std::optional<unsigned> port = decimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  if (address == "localhost") address = "127.0.0.1";
  if (!dottedQuad(address)) return std::nullopt;
  return ListenAddress{std::string(address), static_cast<int>(*port)};
}

bool loopbackAddress(std::string_view address) { return address.starts_with("127."); }

}  // namespace cli
