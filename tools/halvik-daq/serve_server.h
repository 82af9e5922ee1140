// The web server of `halvik-daq serve` (civetweb): the page's files and one WebSocket per page,
// both only with the access token. A clock ticks 30 times a second; each page's feed
// (serve_page_feed.h) sends the newest state on its own thread, so a page that reads slowly
// holds up neither the other pages nor the instruments.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serve_instrument.h"

struct mg_connection;
struct mg_context;

namespace cli {

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 8360;  // 0: any free port
  std::string token;
  std::string recordingDir;  // shown on the page
  std::chrono::milliseconds frameInterval{33};  // 30 states a second
  std::size_t maxPages = 8;
};

class LiveServer {
 public:
  // The instruments must outlive the server.
  LiveServer(std::vector<ServedInstrument*> instruments, ServerOptions options);
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  // Listens; throws std::runtime_error with the server's text when it cannot.
  void start();
  // Closes every page's connection and stops listening.
  void stop();
  int port() const { return port_.load(); }
  // "http://ADDRESS:PORT/?token=TOKEN"
  std::string url() const;

  struct Page;

 private:
  static int beginRequest(mg_connection* conn);
  static int wsConnect(const mg_connection* conn, void* self);
  static void wsReady(mg_connection* conn, void* self);
  static int wsData(mg_connection* conn, int flags, char* data, std::size_t length, void* self);
  static void wsClose(const mg_connection* conn, void* self);

  int handleRequest(mg_connection* conn);
  bool authorized(const mg_connection* conn) const;
  void tickLoop();

  const std::vector<ServedInstrument*> instruments_;
  const ServerOptions options_;
  mg_context* context_ = nullptr;
  std::atomic<int> port_{0};
  std::atomic<bool> ready_{false};
  std::string cookieName_;  // set before ready_

  std::mutex headerMutex_;  // see respond() in serve_server.cpp
  std::mutex pagesMutex_;
  std::vector<std::shared_ptr<Page>> pages_;  // pagesMutex_

  std::atomic<bool> stopping_{false};
  std::mutex tickMutex_;
  std::condition_variable tickStop_;
  std::thread ticker_;
};

}  // namespace cli
