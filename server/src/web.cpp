#include "web.hpp"

#include <httplib.h>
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
      http_(std::make_unique<httplib::Server>()) {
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
  int port = address_.port
                 ? (http_->bind_to_port(address_.host, address_.port) ? address_.port : -1)
                 : http_->bind_to_any_port(address_.host);
  if (port <= 0)
    throw std::runtime_error("web view: cannot listen on " + address_.host + ":" +
                             std::to_string(address_.port));
  port_ = static_cast<uint16_t>(port);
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
  if (http_->is_running()) http_->stop();
}

std::string WebView::url() const {
  std::string host =
      address_.host.find(':') != std::string::npos ? "[" + address_.host + "]" : address_.host;
  return "http://" + host + ":" + std::to_string(port_) + "/" +
         (token_.empty() ? "" : "?token=" + token_);
}

void WebView::routes() {
  using httplib::Request;
  using httplib::Response;

  // Off loopback a token is needed; on loopback the Host must be a loopback
  // name too, so that a page from elsewhere whose name resolves to this
  // machine cannot read the view through the visitor's browser.
  http_->set_pre_routing_handler([this](const Request& req, Response& res) {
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
  http_->Get("/world/[^/]+", page("world.html"));
  http_->Get("/world/[^/]+/3d", page("world3d.html"));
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
  http_->Get("/api/worlds/([^/]+)/(avatars|objects|terrain|chat)",
             [api](const Request& req, Response& res) {
               std::string name = req.matches[1], what = req.matches[2];
               api(res, [name, what](WebHub& h) {
                 const World* w = h.find(name);
                 if (!w) return json();
                 if (what == "avatars") return h.avatars(*w);
                 if (what == "objects") return h.objects(*w);
                 if (what == "terrain") return h.terrain(*w);
                 return h.chat(*w);
               });
             });

  // Server-Sent Events: a snapshot first, then each change.
  auto events = [this](const std::string* worldName, Response& res) {
    if (++feeds_ > kMaxFeeds) {
      --feeds_;
      return sendError(res, 503, "too many pages are watching");
    }
    auto feed = std::make_shared<Feed>();
    std::string name = worldName ? *worldName : std::string();
    bool front = worldName == nullptr;
    auto world = onServerThread([this, feed, name, front]() -> std::optional<const World*> {
      const World* w = front ? nullptr : hub_.find(name);
      if (!front && !w) return std::nullopt;
      hub_.subscribe(w, feed);
      return w;
    });
    if (!world || !*world) {
      feed->close();
      --feeds_;
      return world ? sendError(res, 404, "no such world")
                   : sendError(res, 503, "the server is busy");
    }
    const World* w = **world;
    auto lastWrite = std::make_shared<std::chrono::steady_clock::time_point>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, feed, w, lastWrite](size_t, httplib::DataSink& sink) {
          if (stopping_) return false;
          bool resync = false;
          std::string out = feed->take(std::chrono::milliseconds(500), &resync);
          if (feed->closed()) return false;
          if (resync) asio::post(io_, [this, w, feed] { hub_.resync(w, feed); });
          auto now = std::chrono::steady_clock::now();
          // A comment now and then finds out a page that went away.
          if (out.empty() && now - *lastWrite < std::chrono::seconds(10)) return true;
          if (out.empty()) out = ": keep-alive\n\n";
          *lastWrite = now;
          return sink.write(out.data(), out.size());
        },
        [this, feed](bool) {
          feed->close();
          --feeds_;
        });
  };
  http_->Get("/api/events", [events](const Request&, Response& res) { events(nullptr, res); });
  http_->Get("/api/worlds/([^/]+)/events", [events](const Request& req, Response& res) {
    std::string name = req.matches[1];
    events(&name, res);
  });
}

}  // namespace zeldev
