// SPDX-License-Identifier: Apache-2.0
// The development server's web view: a read-only page per world, live, and
// the JSON behind it, served over HTTP by threads of its own behind a front
// door (WebFront) that lets only complete requests reach them. Those threads
// never touch the world: they read the hub's mirrors, or a read runs on the
// server's thread (WebHub) and they wait for its result.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "webfront.hpp"
#include "webhub.hpp"

namespace httplib {
class Server;
}

namespace zeldev {

class Server;

struct WebAddress {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
};
// "ADDRESS:PORT", "[v6]:PORT"; throws std::invalid_argument.
WebAddress parseWebAddress(const std::string& text);
// Loopback addresses and "localhost".
bool isLoopbackHost(const std::string& host);

class WebView {
 public:
  static constexpr size_t kMaxFeeds = 32;           // pages watching at once; each holds a thread
  static constexpr size_t kMaxFeedsPerAddress = 8;  // so that one visitor leaves room
  static constexpr auto kHeaderDeadline = WebFront::kHeaderDeadline;

  // The server must be started and outlive this. Destroy this on the
  // server's thread or once its io_context has stopped running.
  WebView(asio::io_context& io, const Server& server, WebAddress address, const Log& log);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Binds and starts serving; throws when the address cannot be had. Until
  // stop() has taken effect the io_context does not run out of work.
  void start();
  // From any thread; returns at once. Pages are closed, the HTTP threads
  // end, and then the io_context is let go.
  void stop();

  uint16_t port() const { return port_; }
  // Empty on a loopback address, where no token is asked for.
  const std::string& token() const { return token_; }
  // The front page's address, with the token when there is one. On a
  // wildcard address (0.0.0.0, ::), one for each of the machine's
  // interfaces that it serves, those off loopback first: a visitor cannot
  // reach 0.0.0.0.
  std::vector<std::string> urls() const;
  std::string url() const { return urls().front(); }

 private:
  void routes();
  template <class F>
  auto onServerThread(F f) -> std::optional<decltype(f())>;

  asio::io_context& io_;
  const Log& log_;
  const WebAddress address_;
  WebHub hub_;
  std::unique_ptr<httplib::Server> http_;
  WebFront front_;
  std::string token_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> hold_;
  std::atomic<bool> stopping_{false}, ended_{false};
  std::mutex feedsMutex_;  // guards the two below
  size_t feeds_ = 0;
  std::map<std::string, size_t> feedsByAddress_;
};

}  // namespace zeldev
