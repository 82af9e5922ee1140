#include "serve_server.h"

#include <civetweb.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "serve_access.h"
#include "serve_assets.h"
#include "serve_commands.h"
#include "serve_frames.h"
#include "serve_page_feed.h"

namespace cli {

// One page's WebSocket and its feed.
struct LiveServer::Page {
  mg_connection* conn = nullptr;
  std::unique_ptr<PageFeed> feed;
};

namespace {

constexpr std::string_view kRefused =
    "Refused: this page needs the address with its token that 'halvik-daq serve' printed when it "
    "started.\n";

std::optional<std::string_view> header(const mg_connection* conn, const char* name) {
  const char* v = mg_get_header(conn, name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// The refusal of a WebSocket handshake: civetweb's header calls send nothing on a connection it
// has marked as a WebSocket, so the answer is written as it is.
void refuseHandshake(mg_connection* conn, int status, std::string_view body) {
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + mg_get_response_code_text(conn, status) +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  mg_write(conn, head.data(), head.size());
  mg_write(conn, body.data(), body.size());
}

void respond(std::mutex& headerMutex, mg_connection* conn, int status, std::string_view type, std::string_view body,
             bool headOnly, const std::string& cookie = {}) {
  // civetweb writes the Date header with gmtime(), whose result all threads share: the headers
  // of this server's answers are made one at a time.
  std::unique_lock lock(headerMutex);
  if (mg_response_header_start(conn, status) < 0) {
    refuseHandshake(conn, status, body);
    return;
  }
  mg_response_header_add(conn, "Content-Type", std::string(type).c_str(), -1);
  mg_response_header_add(conn, "Content-Length", std::to_string(body.size()).c_str(), -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  mg_response_header_add(conn, "Keep-Alive", "timeout=5", -1);
  mg_response_header_add(conn, "X-Content-Type-Options", "nosniff", -1);
  mg_response_header_add(conn, "X-Frame-Options", "DENY", -1);
  mg_response_header_add(conn, "Referrer-Policy", "no-referrer", -1);
  mg_response_header_add(conn, "Content-Security-Policy",
                         "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'", -1);
  if (!cookie.empty()) mg_response_header_add(conn, "Set-Cookie", cookie.c_str(), -1);
  mg_response_header_send(conn);
  lock.unlock();
  if (!headOnly && !body.empty()) mg_write(conn, body.data(), body.size());
}

int silenceLog(const mg_connection*, const char*) { return 1; }

}  // namespace

LiveServer::LiveServer(std::vector<ServedInstrument*> instruments, ServerOptions options)
    : instruments_(std::move(instruments)), options_(std::move(options)) {}

LiveServer::~LiveServer() { stop(); }

std::string LiveServer::url() const {
  return "http://" + options_.address + ":" + std::to_string(port()) + "/?token=" + options_.token;
}

void LiveServer::start() {
  mg_init_library(MG_FEATURES_WEBSOCKET);
  if (mg_check_feature(MG_FEATURES_WEBSOCKET) == 0) {
    mg_exit_library();
    throw std::runtime_error("this civetweb library was built without WebSocket support");
  }
  const std::string ports = options_.address + ":" + std::to_string(options_.port);
  const std::string threads = std::to_string(options_.maxPages + 8);
  const char* config[] = {
      "listening_ports", ports.c_str(),
      "num_threads", threads.c_str(),
      // A page whose network stalls fails its writes after this long; its sender then stops.
      "request_timeout_ms", "10000",
      // Pages send requests only now and then: ping them instead of closing quiet ones.
      "websocket_timeout_ms", "30000",
      "enable_websocket_ping_pong", "yes",
      "enable_keep_alive", "yes",
      // Idle connections are kept well beyond the time the answers tell clients (Keep-Alive), so
      // that a client never sends a request on a connection the server is closing.
      "keep_alive_timeout_ms", "10000",
      nullptr,
  };
  mg_callbacks callbacks{};
  callbacks.begin_request = &LiveServer::beginRequest;
  callbacks.log_message = &silenceLog;
  char errorText[256] = "";
  unsigned errorCode = 0;
  mg_error_data error{&errorCode, errorText, sizeof errorText};
  mg_init_data init{&callbacks, this, config};
  context_ = mg_start2(&init, &error);
  if (context_ == nullptr) {
    mg_exit_library();
    throw std::runtime_error(std::string("cannot listen on ") + ports + ": " +
                             (errorText[0] != '\0' ? errorText : "the web server did not start"));
  }
  mg_set_websocket_handler(context_, "/ws", &LiveServer::wsConnect, &LiveServer::wsReady, &LiveServer::wsData,
                           &LiveServer::wsClose, this);
  mg_server_port listening[4]{};
  const int n = mg_get_server_ports(context_, 4, listening);
  port_.store(n > 0 ? listening[0].port : options_.port);
  cookieName_ = tokenCookieName(port_.load());
  ready_.store(true);
  ticker_ = std::thread([this] { tickLoop(); });
}

void LiveServer::stop() {
  if (context_ == nullptr) return;
  {
    std::lock_guard lock(tickMutex_);
    stopping_.store(true);
  }
  tickStop_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  // Closes every connection; each page's close handler ends its sender.
  mg_stop(context_);
  context_ = nullptr;
  mg_exit_library();
}

bool LiveServer::authorized(const mg_connection* conn) const {
  if (!ready_.load()) return false;
  const mg_request_info* info = mg_get_request_info(conn);
  std::optional<std::string_view> query;
  if (info != nullptr && info->query_string != nullptr) query = std::string_view(info->query_string);
  return tokenPresented(query, header(conn, "Cookie"), cookieName_, options_.token);
}

int LiveServer::beginRequest(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  auto* self = static_cast<LiveServer*>(info->user_data);
  return self->handleRequest(conn);
}

int LiveServer::handleRequest(mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  const std::string_view method = info->request_method != nullptr ? info->request_method : "";
  const std::string_view path = info->local_uri != nullptr ? info->local_uri : "";
  if (!authorized(conn)) {
    respond(headerMutex_, conn, 403, "text/plain; charset=utf-8", kRefused, method == "HEAD");
    return 403;
  }
  if (path == "/ws") {
    // A page of another site may know the address and the token; only the page's own origin
    // gets a WebSocket.
    if (!originAllowed(header(conn, "Origin"), header(conn, "Host"))) {
      respond(headerMutex_, conn, 403, "text/plain; charset=utf-8", "Refused: a WebSocket from another site's page.\n",
              false);
      return 403;
    }
    {
      std::lock_guard lock(pagesMutex_);
      if (pages_.size() >= options_.maxPages) {
        respond(headerMutex_, conn, 503, "text/plain; charset=utf-8", "Refused: too many pages are open.\n", false);
        return 503;
      }
    }
    return 0;  // the WebSocket handlers take it from here
  }
  if (method != "GET" && method != "HEAD") {
    respond(headerMutex_, conn, 405, "text/plain; charset=utf-8", "Only GET and HEAD are served.\n", method == "HEAD");
    return 405;
  }
  const WebAsset* asset = findWebAsset(path == "/index.html" ? "/" : path);
  if (asset == nullptr) {
    respond(headerMutex_, conn, 404, "text/plain; charset=utf-8", "Not found.\n", method == "HEAD");
    return 404;
  }
  // The first page, opened with the token in its address, leaves the token in a cookie for the
  // page's own later requests (its files, its WebSocket, a reload without the token).
  std::string cookie;
  if (asset->path == "/") cookie = cookieName_ + "=" + options_.token + "; Path=/; HttpOnly; SameSite=Strict";
  respond(headerMutex_, conn, 200, asset->contentType, asset->body, method == "HEAD", cookie);
  return 200;
}

int LiveServer::wsConnect(const mg_connection* conn, void* self) {
  auto* server = static_cast<LiveServer*>(self);
  if (!server->authorized(conn) || !originAllowed(header(conn, "Origin"), header(conn, "Host"))) return 1;
  std::lock_guard lock(server->pagesMutex_);
  return server->pages_.size() < server->options_.maxPages ? 0 : 1;
}

void LiveServer::wsReady(mg_connection* conn, void* self) {
  auto* server = static_cast<LiveServer*>(self);
  auto page = std::make_shared<Page>();
  page->conn = conn;
  // Blocks only this page's sender, up to the request time-out when its network stalls.
  page->feed = std::make_unique<PageFeed>(server->instruments_, server->options_.recordingDir,
                                          [conn](std::string_view text) {
                                            return mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(),
                                                                      text.size()) > 0;
                                          });
  mg_set_user_connection_data(conn, page.get());
  std::lock_guard lock(server->pagesMutex_);
  server->pages_.push_back(page);
}

int LiveServer::wsData(mg_connection* conn, int flags, char* data, std::size_t length, void* self) {
  auto* server = static_cast<LiveServer*>(self);
  const int opcode = flags & 0x0F;
  if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
  if (opcode != MG_WEBSOCKET_OPCODE_TEXT) return 1;  // pings, pongs; binary is not spoken here
  auto* raw = static_cast<Page*>(mg_get_user_connection_data(conn));
  std::shared_ptr<Page> page;
  {
    std::lock_guard lock(server->pagesMutex_);
    for (const auto& p : server->pages_) {
      if (p.get() == raw) page = p;
    }
  }
  if (!page) return 0;
  std::weak_ptr<Page> weak = page;
  auto answer = [weak](std::uint64_t id, bool ok, const std::string& text) {
    // Nothing to tell a page that has gone.
    if (const std::shared_ptr<Page> p = weak.lock()) p->feed->reply(replyFrame(id, ok, text));
  };
  const auto parsed = parsePageRequest(std::string_view(data, length), server->instruments_.size());
  if (const auto* error = std::get_if<PageRequestError>(&parsed)) {
    answer(error->id, false, error->text);
    return 1;
  }
  const PageRequest& request = std::get<PageRequest>(parsed);
  const std::uint64_t id = request.id;
  server->instruments_[request.instrument]->submit(
      request, [answer, id](bool ok, const std::string& text) { answer(id, ok, text); });
  return 1;
}

void LiveServer::wsClose(const mg_connection* conn, void* self) {
  auto* server = static_cast<LiveServer*>(self);
  auto* raw = static_cast<Page*>(mg_get_user_connection_data(conn));
  std::shared_ptr<Page> page;
  {
    std::lock_guard lock(server->pagesMutex_);
    for (auto it = server->pages_.begin(); it != server->pages_.end(); ++it) {
      if (it->get() == raw) {
        page = *it;
        server->pages_.erase(it);
        break;
      }
    }
  }
  if (!page) return;
  // The connection is valid until this handler returns: the sender is done with it first.
  page->feed->close();
  page->feed->join();
}

void LiveServer::tickLoop() {
  std::unique_lock lock(tickMutex_);
  // On a fixed schedule, so that the rate holds however long a tick's work takes.
  auto next = std::chrono::steady_clock::now();
  while (!stopping_.load()) {
    next += options_.frameInterval;
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
    if (tickStop_.wait_until(lock, next, [&] { return stopping_.load(); })) break;
    std::vector<std::shared_ptr<Page>> pages;
    {
      std::lock_guard pagesLock(pagesMutex_);
      pages = pages_;
    }
    for (const auto& p : pages) p->feed->tick();
  }
}

}  // namespace cli
