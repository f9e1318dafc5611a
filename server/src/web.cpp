// SPDX-License-Identifier: Apache-2.0
#include "web.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <future>
#include <stdexcept>

#include "server.hpp"
#include "webassets.hpp"

namespace zeldev {

using nlohmann::json;

WebAddress parseWebAddress(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size())
    throw std::invalid_argument("web address must be ADDRESS:PORT");
  WebAddress a;
  a.host = text.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty()) throw std::invalid_argument("web address must name an address");
  std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(digits) > 65535)
    throw std::invalid_argument("web port must be a number from 0 to 65535");
  a.port = static_cast<uint16_t>(std::stoi(digits));
  return a;
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

namespace {

const char* contentType(const std::string& name) {
  auto ends = [&](const char* suffix) {
    size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

const WebAsset* asset(const std::string& name) {
  for (size_t i = 0; i < kWebAssetCount; ++i)
    if (name == kWebAssets[i].name) return &kWebAssets[i];
  return nullptr;
}

std::string randomToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a token");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool sameSecret(const std::string& given, const std::string& token) {
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// The host part of a Host header: "name:port", "[v6]:port" or "name".
std::string hostOf(const std::string& header) {
  if (!header.empty() && header.front() == '[') {
    auto close = header.find(']');
    return close == std::string::npos ? std::string() : header.substr(1, close - 1);
  }
  return header.substr(0, header.find(':'));
}

void sendJson(httplib::Response& res, const json& j) {
  res.set_content(jsonText(j), "application/json; charset=utf-8");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  sendJson(res, {{"error", message}});
}

}  // namespace

WebView::WebView(asio::io_context& io, const Server& server, WebAddress address, const Log& log)
    : io_(io),
      log_(log),
      address_(std::move(address)),
      hub_(io, server),
      http_(std::make_unique<httplib::Server>()),
      front_(address_.host, address_.port, kMaxFeeds + 8) {
  if (!isLoopbackHost(address_.host)) token_ = randomToken();
}

WebView::~WebView() {
  stop();
  if (thread_.joinable()) thread_.join();
  hub_.detach();
}

template <class F>
auto WebView::onServerThread(F f) -> std::optional<decltype(f())> {
  using Result = decltype(f());
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(f));
  auto result = task->get_future();
  asio::post(io_, [task] { (*task)(); });
  // The server's thread is busy for this long only when something is badly
  // wrong; the page is told so instead of waiting for ever.
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

void WebView::start() {
  // Each watching page holds a thread for as long as it watches, and the
  // page's own requests need a few more.
  http_->new_task_queue = [] { return new httplib::ThreadPool(kMaxFeeds + 8); };
  http_->set_keep_alive_timeout(2);
  http_->set_payload_max_length(64 * 1024);
  http_->set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      // Nothing but this server's own files, whatever a world's texts hold.
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
  });
  routes();
  front_.listen();
  int backend = http_->bind_to_any_port("127.0.0.1");
  if (backend <= 0) throw std::runtime_error("web view: no loopback port for its threads");
  port_ = front_.port();
  front_.start(static_cast<uint16_t>(backend));
  hub_.attach();
  hold_.emplace(io_.get_executor());
  thread_ = std::thread([this] {
    http_->listen_after_bind();
    ended_ = true;
    // Every HTTP thread has ended, so nothing waits on the server's thread
    // any more: it may now run out of work.
    asio::post(io_, [this] { hold_.reset(); });
  });
  // stop() acts only on a running server; wait until it is one.
  while (!http_->is_running() && !ended_ && !stopping_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  log_("web view on http://%s:%u/%s", address_.host.c_str(), unsigned(port_),
       token_.empty() ? "" : " (token required)");
}

void WebView::stop() {
  if (stopping_.exchange(true)) return;
  front_.stop();
  if (http_->is_running()) http_->stop();
}

std::vector<std::string> WebView::urls() const {
  auto url = [this](const std::string& host) {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "http://" + h + ":" + std::to_string(port_) + "/" +
           (token_.empty() ? "" : "?token=" + token_);
  };
  asio::error_code ec;
  auto bound = asio::ip::make_address(address_.host, ec);
  if (ec || !bound.is_unspecified()) return {url(address_.host)};
  std::vector<std::string> outside, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      int family = i->ifa_addr->sa_family;
      // 0.0.0.0 serves IPv4 only; :: serves both.
      if (family != AF_INET && (family != AF_INET6 || bound.is_v4())) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw =
          family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      if (!inet_ntop(family, raw, text, sizeof text)) continue;
      auto a = asio::ip::make_address(text, ec);
      if (ec || (a.is_v6() && a.to_v6().is_link_local())) continue;  // needs a zone to reach
      (a.is_loopback() ? loopback : outside).push_back(url(text));
    }
    freeifaddrs(list);
  }
  outside.insert(outside.end(), loopback.begin(), loopback.end());
  if (outside.empty()) outside.push_back(url(bound.is_v4() ? "127.0.0.1" : "::1"));
  return outside;
}

void WebView::routes() {
  using httplib::Request;
  using httplib::Response;

  // Off loopback a token is needed; on loopback the Host must be a loopback
  // name too, so that a page from elsewhere whose name resolves to this
  // machine cannot read the view through the visitor's browser.
  http_->set_pre_routing_handler([this](const Request& req, Response& res) {
    // The internal port answers only what came through the front door.
    std::string visitor;
    if (!front_.visitor(req.get_header_value(WebFront::kVisitorHeader), &visitor)) {
      sendError(res, 403, "ask the web view's own address");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!token_.empty()) {
      std::string given = req.get_header_value("X-Zel-Token");
      if (given.empty()) given = req.get_param_value("token");
      if (sameSecret(given, token_)) return httplib::Server::HandlerResponse::Unhandled;
      sendError(res, 401, "this web view needs its token (?token= or the X-Zel-Token header)");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (isLoopbackHost(hostOf(req.get_header_value("Host"))))
      return httplib::Server::HandlerResponse::Unhandled;
    sendError(res, 403, "a loopback web view answers loopback host names only");
    return httplib::Server::HandlerResponse::Handled;
  });
  http_->set_exception_handler([](const Request&, Response& res, std::exception_ptr e) {
    std::string what = "internal error";
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    sendError(res, 500, what);
  });

  // A page's own files need the token too; the page was given it, so its
  // links to them carry it. Scripts' module imports ("/assets/...") are links
  // as well: a module graph has no other way to pass the token on.
  auto withToken = [this](const WebAsset* a) {
    std::string text(reinterpret_cast<const char*>(a->data), a->size);
    const std::string link = "\"/assets/";
    for (size_t at = text.find(link); !token_.empty() && at != std::string::npos;
         at = text.find(link, at + 1)) {
      size_t end = text.find('"', at + 1);
      if (end == std::string::npos) break;
      text.insert(end, "?token=" + token_);
    }
    return text;
  };
  auto page = [withToken](const char* name) {
    return [withToken, name](const Request&, Response& res) {
      const WebAsset* a = asset(name);
      res.set_content(withToken(a), contentType(name));
    };
  };
  http_->Get("/", page("index.html"));
  // A world that does not exist gets a page that says so, not an empty map.
  auto worldPage = [this, page](const char* name) {
    return [this, show = page(name)](const Request& req, Response& res) {
      if (hub_.find(req.matches[1])) return show(req, res);
      res.status = 404;
      res.set_content(
          "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>No such "
          "world</title></head><body><h1>No such world</h1><p>This server has no world of that "
          "name. <a href=\"/\">All worlds</a></p></body></html>",
          "text/html; charset=utf-8");
    };
  };
  http_->Get("/world/([^/]+)", worldPage("world.html"));
  http_->Get("/world/([^/]+)/3d", worldPage("world3d.html"));
  // Sent through a sized provider, which the HTTP library leaves
  // uncompressed: it would brotli-compress a body at its slowest setting on
  // every request, seconds for three.js's 2 MB.
  http_->Get("/assets/([^/]+)", [this, withToken](const Request& req, Response& res) {
    const WebAsset* a = asset(req.matches[1]);
    if (!a) return sendError(res, 404, "no such file");
    std::string name = a->name;
    auto text = std::make_shared<std::string>();
    if (!token_.empty() && name.size() > 3 && name.compare(name.size() - 3, 3, ".js") == 0)
      *text = withToken(a);
    else
      text->assign(reinterpret_cast<const char*>(a->data), a->size);
    res.set_content_provider(text->size(), contentType(a->name),
                             [text](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(text->data() + offset, length);
                             });
  });

  // Answers with what f makes of the hub on the server's thread.
  auto api = [this](Response& res, auto f) {
    auto j = onServerThread([this, f] { return f(hub_); });
    if (!j) return sendError(res, 503, "the server is busy");
    if (j->is_null()) return sendError(res, 404, "no such world");
    sendJson(res, *j);
  };
  http_->Get("/api/worlds", [api](const Request&, Response& res) {
    api(res, [](WebHub& h) { return h.worlds(); });
  });
  http_->Get("/api/sessions", [api](const Request&, Response& res) {
    api(res, [](WebHub& h) { return h.sessions(); });
  });
  // Read from the hub's mirrors on this thread: the server's is not used.
  http_->Get("/api/worlds/([^/]+)/(avatars|objects|terrain|chat)", [this](const Request& req,
                                                                          Response& res) {
    auto w = hub_.find(req.matches[1]);
    if (!w) return sendError(res, 404, "no such world");
    std::string what = req.matches[2];
    if (what == "terrain")
      return res.set_content(hub_.terrain(*w), "application/json; charset=utf-8");
    if (what == "avatars") return sendJson(res, hub_.avatars(*w));
    if (what == "chat") return sendJson(res, hub_.chat(*w));
    auto number = [&](const char* key, size_t otherwise) {
      std::string v = req.get_param_value(key);
      if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != v.npos)
        return otherwise;
      return size_t(std::stoul(v));
    };
    sendJson(res, hub_.objects(*w, number("offset", 0), number("limit", WebHub::kPageLimit)));
  });

  // Server-Sent Events: a snapshot first, then each change.
  auto events = [this](const std::string* worldName, const std::string& address, Response& res) {
    std::optional<int> world;
    if (worldName && !(world = hub_.find(*worldName))) return sendError(res, 404, "no such world");
    {
      std::lock_guard<std::mutex> lock(feedsMutex_);
      size_t& mine = feedsByAddress_[address];
      if (feeds_ >= kMaxFeeds || mine >= kMaxFeedsPerAddress) {
        if (mine == 0) feedsByAddress_.erase(address);
        return sendError(res, 503, "too many pages are watching");
      }
      ++feeds_;
      ++mine;
    }
    auto release = [this, address] {
      std::lock_guard<std::mutex> lock(feedsMutex_);
      --feeds_;
      if (--feedsByAddress_[address] == 0) feedsByAddress_.erase(address);
    };
    auto feed = std::make_shared<Feed>();
    if (world) {
      hub_.subscribe(*world, feed);
    } else {
      bool subscribed = onServerThread([this, feed] {
                          hub_.subscribeFront(feed);
                          return true;
                        }).has_value();
      if (!subscribed) {
        feed->close();
        release();
        return sendError(res, 503, "the server is busy");
      }
    }
    auto lastWrite = std::make_shared<std::chrono::steady_clock::time_point>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, feed, world, lastWrite](size_t, httplib::DataSink& sink) {
          if (stopping_) return false;
          bool resync = false;
          std::string out = feed->take(std::chrono::milliseconds(500), &resync);
          if (feed->closed()) return false;
          // The snapshot is made here, from the hub's mirror.
          if (resync && world) hub_.resync(*world, feed);
          if (resync && !world) asio::post(io_, [this, feed] { hub_.resyncFront(feed); });
          auto now = std::chrono::steady_clock::now();
          // A comment now and then finds out a page that went away.
          if (out.empty() && now - *lastWrite < std::chrono::seconds(10)) return true;
          if (out.empty()) out = ": keep-alive\n\n";
          *lastWrite = now;
          return sink.write(out.data(), out.size());
        },
        [feed, release](bool) {
          feed->close();
          release();
        });
  };
  // Checked before routing: the visitor's address, as the front door saw it.
  auto visitor = [this](const Request& req) {
    std::string address;
    front_.visitor(req.get_header_value(WebFront::kVisitorHeader), &address);
    return address;
  };
  http_->Get("/api/events", [events, visitor](const Request& req, Response& res) {
    events(nullptr, visitor(req), res);
  });
  http_->Get("/api/worlds/([^/]+)/events", [events, visitor](const Request& req, Response& res) {
    std::string name = req.matches[1];
    events(&name, visitor(req), res);
  });
}

}  // namespace zeldev
