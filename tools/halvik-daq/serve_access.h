// Who may use the live view of `halvik-daq serve`: every request carries the access token (in
// the query of the address the tool prints, or in the cookie the first page sets), and a
// WebSocket is accepted only from the page's own origin. Decisions only: the server applies them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cli {

// Random bytes from the operating system's generator (getrandom on Linux). Throws
// std::runtime_error when it cannot give them.
void fillRandom(std::span<std::uint8_t> out);

// A new token: 32 random bytes as 64 lowercase hex digits.
std::string newAccessToken();

// Equal texts, compared in a time that does not depend on where they differ.
bool sameToken(std::string_view given, std::string_view expected);

// The value of `name` in a query string ("a=1&token=ab"), as written (no percent decoding: a
// token is hex digits only); none when absent.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name);

// The value of cookie `name` in a Cookie header ("a=1; halvik_token_8360=ab"); none when absent.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name);

// The cookie that carries the token, one per server port: two servers on one host keep apart.
std::string tokenCookieName(int port);

// The token is presented by the query or the cookie (either suffices, each compared in
// constant time).
bool tokenPresented(std::optional<std::string_view> query, std::optional<std::string_view> cookieHeader,
                    std::string_view cookieName, std::string_view token);

// A WebSocket's Origin is the page's own, "http://" + the Host it asked for. A client that sends
// no Origin is not a browser page (browsers always send it) and still needs the token.
bool originAllowed(std::optional<std::string_view> origin, std::optional<std::string_view> host);

struct ListenAddress {
  std::string address;  // IPv4, dotted
  int port = 0;         // 0: any free port
};

// "ADDR:PORT" with an IPv4 address (0.0.0.0: every interface) and a port from 0 to 65535, or
// "localhost:PORT"; none when it is not of that form.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

// The address is this machine's own (127.0.0.0/8): only its users can reach the server.
bool loopbackAddress(std::string_view address);

}  // namespace cli
