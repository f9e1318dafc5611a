#include "server.hpp"

#include "conn.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <unordered_set>

#include <strings.h>

namespace zeldev {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kPermissions[] = {"build", "edit_all", "eject", "terrain", "settings", "permissions", "console"};

bool knownPermission(const std::string& p) {
    for (auto k : kPermissions)
        if (p == k) return true;
    return false;
}

std::string result(int32_t tid, uint8_t byte) { return Writer(kResult).i32(tid).u8(byte).frame(); }

Writer objectRecord(uint8_t type, const Object& o, int session) {
    Writer w(type);
    w.i32(o.id).str(o.model).str(o.action).str(o.description)
        .f32(float(o.x)).f32(float(o.y)).f32(float(o.z)).f32(o.rx).f32(o.ry).f32(o.rz)
        .i32(o.time).i32(o.owner).u8(o.type).lstr(o.data).f32(o.angle).i32(session)
        .f64(o.x).f64(o.y).f64(o.z);
    return w;
}

int32_t now32() { return static_cast<int32_t>(std::time(nullptr)); }

std::unique_ptr<asio::ssl::context> tlsContext(const std::string& dir, const std::string& base) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    std::string chain = dir + "/" + base + "-server-chain.pem", key = dir + "/" + base + "-server.key";
    asio::error_code ec;
    ctx->use_certificate_chain_file(chain, ec);
    if (ec) throw std::runtime_error("cannot load " + chain + ": " + ec.message());
    ctx->use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("cannot load the " + base + " server key from " + dir + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        throw std::runtime_error("the " + base + " server key does not match its certificate");
    return ctx;
}

const std::map<std::string, std::string>& defaultSettings() {
    static const std::map<std::string, std::string> d = {
        {"welcome", "Welcome"}, {"entry_x", "0"}, {"entry_y", "0"}, {"entry_z", "0"},
        {"sky_color", "#87ceeb"}, {"cell_object_limit", "1000"},
    };
    return d;
}

std::string avatarAdd(const Conn& a) {
    return Writer(kAvatarAdd).i32(a.session).f32(a.x).f32(a.y).f32(a.z).f32(a.pitch).f32(a.yaw)
        .i32(a.avatarType).str(a.avatarName).i32(a.userId).str(a.appName).str(a.appVersion).frame();
}

std::string avatarChange(const Conn& a) {
    return Writer(kAvatarChange).i32(a.session).f32(a.x).f32(a.y).f32(a.z).f32(a.pitch).f32(a.yaw)
        .i32(a.avatarType).str(a.avatarName).frame();
}

std::string avatarDelete(const Conn& a) { return Writer(kAvatarDelete).i32(a.session).str(a.avatarName).frame(); }

// Clamped so that far-flung coordinates still give a square and its
// neighbours without overflow.
int32_t gridIndex(float v, double radius) {
    return static_cast<int32_t>(std::clamp(std::floor(double(v) / radius), -1e9, 1e9));
}

uint64_t gridKey(int32_t gx, int32_t gz) { return uint64_t(uint32_t(gx)) << 32 | uint32_t(gz); }

uint64_t gridSquareOf(const Conn& c, double radius) { return gridKey(gridIndex(c.x, radius), gridIndex(c.z, radius)); }

void gridRemove(World& w, Conn& c) {
    auto it = w.grid.find(c.gridSquare);
    if (it == w.grid.end()) return;
    auto& list = it->second;
    auto pos = std::find(list.begin(), list.end(), &c);
    if (pos != list.end()) {
        *pos = list.back();
        list.pop_back();
    }
    if (list.empty()) w.grid.erase(it);
}

void gridInsert(World& w, Conn& c) {
    c.gridSquare = gridSquareOf(c, w.visibility);
    w.grid[c.gridSquare].push_back(&c);
}

// A numeric setting that must be a finite number, optionally not negative.
bool parseNumber(const std::string& value, bool nonNegative, double* out) {
    char* end = nullptr;
    double d = std::strtod(value.c_str(), &end);
    if (value.empty() || *end || !std::isfinite(d) || (nonNegative && d < 0)) return false;
    if (out) *out = d;
    return true;
}

bool isCount(const std::string& v) {
    if (v.empty() || v.size() > 9) return false;
    return std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

Server::Server(asio::io_context& io, Store& store, Options options)
    : io_(io), store_(store), opt_(std::move(options)), sweepTimer_(io) {
    verifySecret_ = randomBytes(32);
}

Server::~Server() {
    if (hashPool_) hashPool_->join();
}

void Server::log(const char* fmt, ...) const {
    if (opt_.quiet) return;
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::time_t t = std::time(nullptr);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    std::fprintf(stderr, "%s zel-devserver: %s\n", ts, line);
}

void Server::start() {
    universeTls_ = tlsContext(opt_.pkiDir, "universe");
    auto address = asio::ip::make_address(opt_.listenAddress);
    auto open = [&](uint16_t port) {
        auto a = std::make_unique<tcp::acceptor>(io_);
        tcp::endpoint ep(address, port);
        a->open(ep.protocol());
        a->set_option(tcp::acceptor::reuse_address(true));
        a->bind(ep);
        a->listen(asio::socket_base::max_listen_connections);
        return a;
    };
    universeAcceptor_ = open(opt_.universePort);
    for (auto& info : store_.worlds()) {
        auto w = std::make_unique<World>();
        w->info = info;
        if (info.tls && !worldTls_) worldTls_ = tlsContext(opt_.pkiDir, "world");
        w->settings = defaultSettings();
        w->settings["welcome"] = "Welcome to " + info.name;
        for (auto& kv : store_.settings(info.id)) w->settings[kv.first] = kv.second;
        auto radius = w->settings.find("visibility");
        if (radius != w->settings.end() && !parseNumber(radius->second, true, &w->visibility))
            throw std::runtime_error("world " + info.name + ": visibility must be a number of units, 0 for all");
        try {
            w->acceptor = open(static_cast<uint16_t>(info.port));
        } catch (const std::exception& e) {
            throw std::runtime_error("world " + info.name + ": port " + std::to_string(info.port) + ": " + e.what());
        }
        worlds_.push_back(std::move(w));
    }
    if (!worldTls_) worldTls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    hashPool_ = std::make_unique<asio::thread_pool>(2);
    accept(*universeAcceptor_, nullptr);
    for (auto& w : worlds_) accept(*w->acceptor, w.get());
    sweep();
    log("universe on %s:%u", opt_.listenAddress.c_str(), unsigned(universePort()));
    for (auto& w : worlds_)
        log("world %s on %s:%u (%s)", w->info.name.c_str(), opt_.listenAddress.c_str(),
            unsigned(w->acceptor->local_endpoint().port()), w->info.tls ? "TLS" : "plain");
}

void Server::stop() {
    if (stopped_) return;
    stopped_ = true;
    asio::error_code ec;
    if (universeAcceptor_) universeAcceptor_->close(ec);
    for (auto& w : worlds_)
        if (w->acceptor) w->acceptor->close(ec);
    sweepTimer_.cancel();
    auto all = conns_;
    for (auto& kv : all) kv.second->close("server shutting down");
}

uint16_t Server::universePort() const { return universeAcceptor_->local_endpoint().port(); }

std::vector<Server::WorldPort> Server::worldPorts() const {
    std::vector<WorldPort> out;
    for (auto& w : worlds_) out.push_back({w->info.name, w->acceptor->local_endpoint().port(), w->info.tls});
    return out;
}

void Server::accept(tcp::acceptor& a, World* w) {
    a.async_accept([this, &a, w](const asio::error_code& ec, tcp::socket socket) {
        if (stopped_) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors and the like: back off instead of spinning.
            log("accept failed: %s", ec.message().c_str());
            auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
            t->async_wait([this, t, &a, w](const asio::error_code&) { if (!stopped_) accept(a, w); });
            return;
        }
        if (conns_.size() >= opt_.maxConnections) {
            asio::error_code ignore;
            socket.close(ignore);
            log("connection refused: %zu connections open", conns_.size());
        } else {
            auto c = std::make_shared<Conn>(*this, std::move(socket),
                                            w ? (w->info.tls ? *worldTls_ : *universeTls_) : *universeTls_,
                                            w ? Conn::Kind::World : Conn::Kind::Universe, w);
            conns_[c.get()] = c;
            log("%s: %s connected", c->peer.c_str(), w ? ("world " + w->info.name).c_str() : "universe");
            c->start();
        }
        accept(a, w);
    });
}

void Server::sweep() {
    auto now = Clock::now();
    auto all = conns_;
    for (auto& kv : all) {
        Conn& c = *kv.second;
        if (c.closed()) continue;
        bool ready = c.kind == Conn::Kind::Universe ? c.tls == Conn::Tls::On : c.inWorld;
        if (c.frameStart != Clock::time_point{} && now - c.frameStart > std::chrono::seconds(opt_.stallSeconds))
            c.close("incoming frame stalled");
        else if (c.busy() && now - c.lastWriteProgress > std::chrono::seconds(opt_.stallSeconds))
            c.close("not reading its output");
        else if (now - c.lastReceive > std::chrono::seconds(opt_.idleSeconds))
            c.close("idle");
        else if (c.kind == Conn::Kind::World && !c.inWorld &&
                 now - c.created > std::chrono::seconds(opt_.handshakeSeconds))
            c.close("no world login in time");
        else if (c.kind == Conn::Kind::Universe && c.tls != Conn::Tls::On &&
                 now - c.created > std::chrono::seconds(opt_.handshakeSeconds))
            c.close("no TLS in time");
        else if (ready && !c.busy() && now - c.lastSend >= std::chrono::seconds(opt_.keepAliveSeconds))
            c.send(Writer(kHeartbeat).i32(0).frame());
    }
    for (auto it = tickets_.begin(); it != tickets_.end();)
        it = it->second.expires < now ? tickets_.erase(it) : std::next(it);
    std::vector<int> late;
    for (auto& kv : relays_)
        if (kv.second.expires < now) late.push_back(kv.first);
    for (int id : late) finishRelay(id, 2, "");
    if (stopped_) return;
    sweepTimer_.expires_after(std::chrono::seconds(1));
    sweepTimer_.async_wait([this](const asio::error_code& ec) { if (!ec && !stopped_) sweep(); });
}

void Server::onClosed(Conn& c) {
    auto keep = conns_.count(&c) ? conns_[&c] : std::shared_ptr<Conn>();
    conns_.erase(&c);
    if (c.kind == Conn::Kind::Universe && c.userId) {
        auto& list = online_[c.userId];
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::weak_ptr<Conn>& w) { auto p = w.lock(); return !p || p.get() == &c; }),
                   list.end());
        if (list.empty()) online_.erase(c.userId);
        std::vector<int> dropped, unavailable;
        for (auto& kv : relays_) {
            auto asker = kv.second.asker.lock();
            if (!asker || asker.get() == &c) dropped.push_back(kv.first);
            else if (kv.second.target == c.userId) unavailable.push_back(kv.first);
        }
        for (int id : dropped) relays_.erase(id);
        if (!onlineConn(c.userId))
            for (int id : unavailable) finishRelay(id, 3, "");
        log("user %s (%d) left the universe", c.userName.c_str(), c.userId);
    }
    if (c.kind == Conn::Kind::World && c.inWorld && c.world) {
        World& w = *c.world;
        w.avatars.erase(c.session);
        w.sessionGrants.erase(c.session);
        c.inWorld = false;
        avatarLeft(w, c);
        log("%s (session %d) left world %s", c.avatarName.c_str(), c.session, w.info.name.c_str());
    }
}

void Server::onTlsReady(const std::shared_ptr<Conn>& c) {
    log("%s: TLS established", c->peer.c_str());
}

void Server::onFrame(const std::shared_ptr<Conn>& c, const char* body, size_t n) {
    Reader r(body, n);
    uint8_t type = 0;
    r.u8(type);
    if (type == kHeartbeat) return;
    try {
        if (c->kind == Conn::Kind::Universe)
            universeMessage(c, type, r);
        else
            worldMessage(c, type, r);
    } catch (const std::exception& e) {
        // A database failure must not take the whole server down.
        log("%s: message %u failed: %s", c->peer.c_str(), unsigned(type), e.what());
    }
}

// ---------------------------------------------------------------- universe

void Server::universeMessage(const std::shared_ptr<Conn>& c, uint8_t type, Reader& r) {
    if (c->tls != Conn::Tls::On) {
        if (type == kStartTls) {
            c->upgrade(Writer(kStartTls).frame());
        } else {
            c->close("universe request before TLS");
        }
        return;
    }
    if (c->loginInProgress) {
        // Requests sent right behind a login are answered after it, in order.
        if (c->deferred.size() >= 256) return c->close("too many requests during login");
        std::string body(1, char(type));
        body.append(r.rest());
        c->deferred.push_back(std::move(body));
        return;
    }
    if (type == kLogin) return login(c, r);
    switch (type) {
    case kWorldList: return worldList(*c, r);
    case kUserAttributes: return userAttributes(*c, r);
    case kFriends: return friendsGet(*c, r);
    case kFriendAdd: return friendAdd(*c, r);
    case kFriendDelete: return friendDelete(*c, r);
    case kJoin: return join(c, r);
    case kJoinReply: return joinReply(*c, r);
    case kInvite: return invite(c, r);
    case kInviteReply: return inviteReply(*c, r);
    case kEnter: return enter(*c, r);
    default: return;  // unknown or misplaced types are ignored
    }
}

void Server::login(const std::shared_ptr<Conn>& c, Reader& r) {
    uint8_t format = 0;
    std::string name, password, avatar, app, version;
    if (!r.u8(format) || !r.str(name) || !r.str(password) || !r.str(avatar)) {
        c->send(Writer(kLogin).u8(4).i32(0).frame());
        return;
    }
    r.str(app);
    r.str(version);
    auto u = store_.userByName(name);
    if (!u) {
        log("%s: login failed: unknown user '%s'", c->peer.c_str(), name.c_str());
        c->send(Writer(kLogin).u8(2).i32(0).frame());
        return;
    }
    // A digest kept from an earlier good login spares the slow hash for
    // bots that log in again and again with the same account.
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned dlen = 0;
    std::string keyed = u->password.salt + password;
    HMAC(EVP_sha256(), verifySecret_.data(), int(verifySecret_.size()),
         reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(),
         reinterpret_cast<unsigned char*>(&digest[0]), &dlen);
    digest.resize(dlen);
    auto cached = verified_.find({u->id, u->password.salt});
    if (cached != verified_.end() && cached->second == digest) {
        loginChecked(c, *u, avatar, true);
        return;
    }
    c->loginInProgress = true;
    User user = *u;
    asio::post(*hashPool_, [this, c, user, avatar, password, digest] {
        bool ok = verifyPassword(password, user.password);
        asio::post(io_, [this, c, user, avatar, ok, digest] {
            c->loginInProgress = false;
            if (c->closed()) return;
            if (ok) verified_[{user.id, user.password.salt}] = digest;
            loginChecked(c, user, avatar, ok);
            auto waiting = std::move(c->deferred);
            c->deferred.clear();
            for (auto& body : waiting) {
                if (c->closed()) break;
                onFrame(c, body.data(), body.size());
            }
        });
    });
}

void Server::loginChecked(const std::shared_ptr<Conn>& c, const User& u, const std::string& avatar, bool ok) {
    if (!ok) {
        log("%s: login failed: wrong password for '%s'", c->peer.c_str(), u.name.c_str());
        c->send(Writer(kLogin).u8(1).i32(0).frame());
        return;
    }
    if (u.disabled) {
        log("%s: login refused: account '%s' is disabled", c->peer.c_str(), u.name.c_str());
        c->send(Writer(kLogin).u8(3).i32(0).frame());
        return;
    }
    if (c->userId && c->userId != u.id) {
        auto& list = online_[c->userId];
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::weak_ptr<Conn>& w) { auto p = w.lock(); return !p || p == c; }),
                   list.end());
        if (list.empty()) online_.erase(c->userId);
    }
    bool already = c->userId == u.id;
    c->userId = u.id;
    c->userName = u.name;
    c->avatarName = avatar.empty() ? u.name : avatar;
    if (!already) online_[u.id].push_back(c);
    log("%s: login ok: user %s (%d) as %s", c->peer.c_str(), u.name.c_str(), u.id, c->avatarName.c_str());
    c->send(Writer(kLogin).u8(0).i32(u.id).str(c->avatarName).frame());
}

std::shared_ptr<Conn> Server::onlineConn(int user) {
    auto it = online_.find(user);
    if (it == online_.end()) return nullptr;
    for (auto w = it->second.rbegin(); w != it->second.rend(); ++w)
        if (auto p = w->lock())
            if (!p->closed()) return p;
    return nullptr;
}

void Server::worldList(Conn& c, Reader& r) {
    int32_t arg = 0, tid = 0;
    if (!r.i32(arg) || !r.i32(tid)) return;
    if (!c.userId) return c.send(result(tid, 1));
    for (auto& w : worlds_)
        c.send(Writer(kWorldList).u8(1).str(w->info.name).i32(int32_t(w->avatars.size())).frame());
    c.send(result(tid, 0));
}

void Server::userAttributes(Conn& c, Reader& r) {
    int32_t id = 0;
    if (!r.i32(id) || !c.userId) return;
    auto u = store_.userById(id);
    if (!u) {
        c.send(Writer(kUserAttributes).i32(id).i32(0).i32(0).i32(0).str("").str("").frame());
        return;
    }
    std::string where;
    for (auto& w : worlds_)
        for (auto& kv : w->avatars)
            if (kv.second->userId == id) where = w->info.name;
    c.send(Writer(kUserAttributes).i32(id).i32(onlineConn(id) ? 1 : 0).i32(int32_t(u->created))
               .i32((u->admin ? 1 : 0) | (u->disabled ? 2 : 0)).str(u->name).str(where).frame());
}

void Server::friendsGet(Conn& c, Reader& r) {
    int32_t tid = 0;
    if (!r.i32(tid)) return;
    if (!c.userId) return c.send(result(tid, 1));
    for (int f : store_.friendsOf(c.userId)) {
        auto u = store_.userById(f);
        if (!u) continue;
        c.send(Writer(kFriends).i32(f).i32(f).str(u->name).u8(0).u8(onlineConn(f) ? 1 : 0).frame());
    }
    c.send(result(tid, 0));
}

void Server::friendAdd(Conn& c, Reader& r) {
    int32_t tid = 0;
    std::string name;
    if (!r.i32(tid)) return;
    if (!c.userId || !r.str(name)) return c.send(result(tid, 1));
    auto u = store_.userByName(name);
    if (!u || u->id == c.userId) return c.send(result(tid, 1));
    store_.addFriend(c.userId, u->id);
    log("user %s added friend %s", c.userName.c_str(), u->name.c_str());
    c.send(result(tid, 0));
}

void Server::friendDelete(Conn& c, Reader& r) {
    int32_t tid = 0, id = 0;
    if (!r.i32(tid)) return;
    bool haveId = r.i32(id);
    bool ok = c.userId && haveId && store_.removeFriend(c.userId, id);
    if (ok) log("user %s deleted friend %d", c.userName.c_str(), id);
    c.send(Writer(kResult).i32(tid).u8(ok ? 0 : 1).i32(id).frame());
}

void Server::finishRelay(int id, uint8_t byte, const std::string& accepted) {
    auto it = relays_.find(id);
    if (it == relays_.end()) return;
    Relay rel = it->second;
    relays_.erase(it);
    auto asker = rel.asker.lock();
    if (!asker || asker->closed()) return;
    Writer w(kResult);
    w.i32(rel.askerTid).u8(byte);
    if (rel.join && byte == 0) w.raw(accepted.data(), accepted.size());
    w.str(rel.targetName);
    asker->send(w.frame());
    log("%s %d answered with %u", rel.join ? "join" : "invite", id, unsigned(byte));
}

void Server::join(const std::shared_ptr<Conn>& c, Reader& r) {
    int32_t tid = 0;
    uint32_t target = 0;
    if (!r.i32(tid)) return;
    if (!c->userId || !r.u32(target)) return c->send(Writer(kResult).i32(tid).u8(4).str("").frame());
    auto u = store_.userById(int(target));
    auto t = onlineConn(int(target));
    if (!u || !t || int(target) == c->userId)
        return c->send(Writer(kResult).i32(tid).u8(3).str(u ? u->name : "").frame());
    int id = nextRelay_++;
    relays_[id] = {true, c, tid, int(target), u->name, Clock::now() + std::chrono::seconds(opt_.relayTimeoutSeconds)};
    t->send(Writer(kJoin).i32(id).i32(c->userId).str(c->avatarName).frame());
    log("user %s asks to join %s (join %d)", c->userName.c_str(), u->name.c_str(), id);
}

void Server::joinReply(Conn& c, Reader& r) {
    int32_t id = 0;
    uint8_t accept = 0;
    if (!r.i32(id) || !r.u8(accept)) return;
    auto it = relays_.find(id);
    if (it == relays_.end() || !it->second.join || it->second.target != c.userId) return;
    if (!accept) return finishRelay(id, 1, "");
    double x = 0, y = 0, z = 0;
    float yaw = 0, pitch = 0;
    std::string world;
    if (!r.f64(x) || !r.f64(y) || !r.f64(z) || !r.f32(yaw) || !r.f32(pitch) || !r.str(world))
        return finishRelay(id, 4, "");
    Writer pos(0);
    pos.f64(x).f64(y).f64(z).f32(yaw).f32(pitch).str(world);
    std::string f = pos.frame();
    finishRelay(id, 0, f.substr(3));
}

void Server::invite(const std::shared_ptr<Conn>& c, Reader& r) {
    int32_t tid = 0, target = 0;
    double x = 0, y = 0, z = 0;
    float yaw = 0, pitch = 0;
    std::string world;
    if (!r.i32(tid)) return;
    if (!c->userId || !r.i32(target) || !r.f64(x) || !r.f64(y) || !r.f64(z) || !r.f32(yaw) || !r.f32(pitch) ||
        !r.str(world))
        return c->send(Writer(kResult).i32(tid).u8(4).str("").frame());
    auto u = store_.userById(target);
    auto t = onlineConn(target);
    if (!u || !t || target == c->userId)
        return c->send(Writer(kResult).i32(tid).u8(3).str(u ? u->name : "").frame());
    int id = nextRelay_++;
    relays_[id] = {false, c, tid, target, u->name, Clock::now() + std::chrono::seconds(opt_.relayTimeoutSeconds)};
    t->send(Writer(kInvite).i32(id).i32(c->userId).f64(x).f64(y).f64(z).f32(yaw).f32(pitch).str(world)
                .str(c->avatarName).frame());
    log("user %s invites %s to %s (invite %d)", c->userName.c_str(), u->name.c_str(), world.c_str(), id);
}

void Server::inviteReply(Conn& c, Reader& r) {
    int32_t id = 0;
    uint8_t accept = 0;
    if (!r.i32(id) || !r.u8(accept)) return;
    auto it = relays_.find(id);
    if (it == relays_.end() || it->second.join || it->second.target != c.userId) return;
    finishRelay(id, accept ? 0 : 1, "");
}

void Server::enter(Conn& c, Reader& r) {
    std::string name;
    r.str(name);
    if (!c.userId) {
        log("%s: enter refused: not logged in", c.peer.c_str());
        return c.send(Writer(kEnter).u8(1).frame());
    }
    World* w = nullptr;
    for (auto& candidate : worlds_)
        if (strcasecmp(candidate->info.name.c_str(), name.c_str()) == 0) w = candidate.get();
    if (!w) {
        log("user %s: enter refused: no world '%s'", c.userName.c_str(), name.c_str());
        return c.send(Writer(kEnter).u8(2).frame());
    }
    std::string key = randomBytes(32);
    int session = nextSession_++;
    tickets_[key] = {c.userId, c.avatarName, w->info.id, session,
                     Clock::now() + std::chrono::seconds(opt_.enterKeySeconds)};
    auto address = asio::ip::make_address(opt_.listenAddress);
    std::array<unsigned char, 4> a{127, 0, 0, 1};
    if (address.is_v4() && address.to_v4() != asio::ip::address_v4::any()) a = address.to_v4().to_bytes();
    Writer out(kEnter);
    out.u8(0).raw(key.data(), 32).raw(a.data(), 4).u16(w->acceptor->local_endpoint().port())
        .str(w->info.tls ? opt_.tlsWorldHost : "").u8(w->info.tls ? 1 : 0).i32(session);
    c.send(out.frame());
    log("user %s may enter %s as session %d", c.userName.c_str(), w->info.name.c_str(), session);
}

// ------------------------------------------------------------------ world

void Server::worldMessage(const std::shared_ptr<Conn>& c, uint8_t type, Reader& r) {
    World& w = *c->world;
    if (type == kStartTls) {
        if (c->inWorld || c->tls != Conn::Tls::Plain) return;
        if (!w.info.tls) return c->send(Writer(kStartTls).u8(1).frame());
        return c->upgrade(Writer(kStartTls).u8(0).frame());
    }
    if (type == kLogin) return worldLogin(c, r);
    if (!c->inWorld) return;
    switch (type) {
    case kAvatarChange: return stateChange(*c, r);
    case kAvatarClick: return avatarClick(*c, r);
    case kTeleport: return teleport(*c, r);
    case kChat: return chat(*c, r);
    case kConsole: return console(*c, r);
    case kUrl: return url(*c, r);
    case kObjectAdd: return objectAdd(*c, r, false);
    case kObjectLoad: return objectAdd(*c, r, true);
    case kObjectChange: return objectChange(*c, r);
    case kObjectDelete: return objectDelete(*c, r);
    case kObjectGet: return objectGet(*c, r);
    case kObjectClick: return objectClick(*c, r);
    case kBumpBegin:
    case kBumpEnd: return bump(*c, r, type);
    case kCell: return cellQuery(*c, r);
    case kTerrainQuery: return terrainQuery(*c, r);
    case kTerrainNodeSet: return terrainNodeSet(*c, r);
    case kWorldSetting: return settingSet(*c, r);
    case kPermUserSet: return permissionSet(*c, r, false);
    case kPermSessionSet: return permissionSet(*c, r, true);
    case kPermGetMy:
    case kPermGetByUser:
    case kPermGetAll: return permissionsGet(*c, r, type);
    default: return;
    }
}

void Server::worldLogin(const std::shared_ptr<Conn>& c, Reader& r) {
    World& w = *c->world;
    if (c->inWorld) return;
    std::string key(32, '\0');
    if ((w.info.tls && c->tls != Conn::Tls::On) || !r.raw(&key[0], 32)) {
        log("%s: world login refused in %s: %s", c->peer.c_str(), w.info.name.c_str(),
            w.info.tls && c->tls != Conn::Tls::On ? "TLS required" : "malformed");
        return c->send(Writer(kLogin).u8(1).frame());
    }
    auto it = tickets_.find(key);
    if (it == tickets_.end() || it->second.world != w.info.id || it->second.expires < Clock::now()) {
        log("%s: world login refused in %s: unknown or expired session key", c->peer.c_str(), w.info.name.c_str());
        return c->send(Writer(kLogin).u8(2).frame());
    }
    Ticket t = it->second;
    tickets_.erase(it);
    r.str(c->appName);
    r.str(c->appVersion);
    c->userId = t.user;
    c->avatarName = t.name;
    c->session = t.session;
    c->inWorld = true;
    auto num = [&](const char* k) { return std::strtof(w.settings[k].c_str(), nullptr); };
    c->x = num("entry_x"); c->y = num("entry_y"); c->z = num("entry_z");
    c->send(Writer(kLogin).u8(0).frame());
    sendSettings(w, c.get());
    avatarEntered(w, *c);
    w.avatars[c->session] = c;
    log("%s entered %s as session %d (%s %s)", c->avatarName.c_str(), w.info.name.c_str(), c->session,
        c->appName.c_str(), c->appVersion.c_str());
}

void Server::sendSettings(World& w, Conn* only) {
    std::string frames;
    for (auto& kv : w.settings) frames += Writer(kWorldSetting).str(kv.first).str(kv.second).frame();
    frames += Writer(kSettingsChanged).frame();
    if (only) only->send(frames);
    else toWorld(w, frames, nullptr);
}

void Server::toWorld(World& w, const std::string& frame, const Conn* except) {
    for (auto& kv : w.avatars)
        if (kv.second.get() != except) kv.second->send(frame);
}

std::vector<Conn*> Server::inRange(World& w, const Conn& c) const {
    std::vector<Conn*> out;
    const double r2 = w.visibility * w.visibility;
    const int32_t gx = gridIndex(c.x, w.visibility), gz = gridIndex(c.z, w.visibility);
    for (int32_t dx = -1; dx <= 1; ++dx)
        for (int32_t dz = -1; dz <= 1; ++dz) {
            auto it = w.grid.find(gridKey(gx + dx, gz + dz));
            if (it == w.grid.end()) continue;
            for (Conn* o : it->second) {
                double ex = double(o->x) - c.x, ez = double(o->z) - c.z;
                if (o != &c && ex * ex + ez * ez <= r2) out.push_back(o);
            }
        }
    return out;
}

// The newcomer is not in w.avatars yet.
void Server::avatarEntered(World& w, Conn& c) {
    std::string me = avatarAdd(c);
    if (w.visibility <= 0) {
        for (auto& kv : w.avatars) c.send(avatarAdd(*kv.second));
        for (auto& kv : w.avatars) kv.second->send(me);
        return;
    }
    for (Conn* o : inRange(w, c)) {
        c.send(avatarAdd(*o));
        o->send(me);
        c.visible.insert(o);
        o->visible.insert(&c);
    }
    gridInsert(w, c);
}

// Those who stay in range see the move, those who come into range see the
// mover appear (and it them), those who drop out see it leave (and it them).
void Server::avatarMoved(World& w, Conn& c) {
    if (w.visibility <= 0) return toWorld(w, avatarChange(c), &c);
    if (gridSquareOf(c, w.visibility) != c.gridSquare) {
        gridRemove(w, c);
        gridInsert(w, c);
    }
    std::vector<Conn*> near = inRange(w, c);
    std::unordered_set<Conn*> now(near.begin(), near.end());
    std::string gone = avatarDelete(c);
    for (auto it = c.visible.begin(); it != c.visible.end();) {
        Conn* o = *it;
        if (now.count(o)) {
            ++it;
            continue;
        }
        o->send(gone);
        c.send(avatarDelete(*o));
        o->visible.erase(&c);
        it = c.visible.erase(it);
    }
    std::string change = avatarChange(c), me;
    for (Conn* o : near) {
        if (!c.visible.insert(o).second) {
            o->send(change);
            continue;
        }
        if (me.empty()) me = avatarAdd(c);
        o->send(me);
        c.send(avatarAdd(*o));
        o->visible.insert(&c);
    }
}

// c is already out of w.avatars.
void Server::avatarLeft(World& w, Conn& c) {
    std::string gone = avatarDelete(c);
    if (w.visibility <= 0) return toWorld(w, gone, &c);
    for (Conn* o : c.visible) {
        o->send(gone);
        o->visible.erase(&c);
    }
    c.visible.clear();
    gridRemove(w, c);
}

// A changed radius: everyone is told of whoever appears or disappears for it.
void Server::setVisibility(World& w, double radius) {
    auto sees = [&](Conn& c) {
        std::unordered_set<Conn*> out;
        if (w.visibility <= 0) {
            for (auto& kv : w.avatars)
                if (kv.second.get() != &c) out.insert(kv.second.get());
        } else {
            auto near = inRange(w, c);
            out.insert(near.begin(), near.end());
        }
        return out;
    };
    std::map<Conn*, std::unordered_set<Conn*>> before;
    for (auto& kv : w.avatars) before[kv.second.get()] = w.visibility > 0 ? kv.second->visible : sees(*kv.second);
    w.visibility = radius;
    w.grid.clear();
    for (auto& kv : w.avatars) {
        kv.second->visible.clear();
        if (radius > 0) gridInsert(w, *kv.second);
    }
    for (auto& kv : w.avatars) {
        Conn& c = *kv.second;
        auto after = sees(c);
        for (Conn* o : before[&c])
            if (!after.count(o)) c.send(avatarDelete(*o));
        for (Conn* o : after)
            if (!before[&c].count(o)) c.send(avatarAdd(*o));
        if (radius > 0) c.visible = std::move(after);
    }
}

void Server::toSession(World& w, int session, const std::string& frame) {
    auto it = w.avatars.find(session);
    if (it != w.avatars.end()) it->second->send(frame);
}

void Server::stateChange(Conn& c, Reader& r) {
    float v[5];
    int32_t type = c.avatarType;
    for (auto& f : v)
        if (!r.f32(f)) return;
    r.i32(type);
    for (float f : v)
        if (!std::isfinite(f)) return;
    c.x = v[0]; c.y = v[1]; c.z = v[2]; c.yaw = v[3]; c.pitch = v[4];
    c.avatarType = type;
    avatarMoved(*c.world, c);
}

void Server::avatarClick(Conn& c, Reader& r) {
    int32_t target = 0;
    float hx = 0, hy = 0, hz = 0;
    if (!r.i32(target)) return;
    r.f32(hx); r.f32(hy); r.f32(hz);
    toSession(*c.world, target, Writer(kAvatarClick).i32(c.session).i32(target).f32(hx).f32(hy).f32(hz).frame());
}

void Server::teleport(Conn& c, Reader& r) {
    int32_t target = 0;
    std::string world;
    float v[5] = {0, 0, 0, 0, 0};
    if (!r.i32(target) || !r.str(world)) return;
    for (auto& f : v)
        if (!r.f32(f)) return;
    if (target != c.session && !allowed(c, "eject")) {
        log("%s (session %d) may not teleport session %d", c.avatarName.c_str(), c.session, target);
        return;
    }
    Writer w(kTeleport);
    w.i32(c.session).str(world);
    for (float f : v) w.f32(f);
    toSession(*c.world, target, w.frame());
    log("session %d teleports session %d to %s", c.session, target, world.empty() ? c.world->info.name.c_str() : world.c_str());
}

void Server::chat(Conn& c, Reader& r) {
    std::string text;
    if (!r.str(text)) return;
    toWorld(*c.world, Writer(kChat).str(c.avatarName).str(text).i32(c.session).u8(0).frame(), nullptr);
}

void Server::console(Conn& c, Reader& r) {
    int32_t target = 0;
    std::string name, text;
    uint8_t fx = 0, red = 0, green = 0, blue = 0;
    if (!r.i32(target) || !r.str(name) || !r.str(text)) return;
    r.u8(fx); r.u8(red); r.u8(green); r.u8(blue);
    if (!allowed(c, "console")) {
        log("%s (session %d) may not send console messages", c.avatarName.c_str(), c.session);
        return;
    }
    std::string f = Writer(kChat).str(name).str(text).i32(c.session).u8(1).u8(fx).u8(red).u8(green).u8(blue).frame();
    if (target == 0) toWorld(*c.world, f, nullptr);
    else toSession(*c.world, target, f);
}

void Server::url(Conn& c, Reader& r) {
    int32_t target = 0;
    uint8_t frame = 0;
    std::string u;
    if (!r.i32(target) || !r.u8(frame) || !r.lstr(u)) return;
    std::string f = Writer(kUrl).i32(c.session).u8(frame).lstr(u).frame();
    if (target == 0) toWorld(*c.world, f, &c);
    else toSession(*c.world, target, f);
}

bool Server::allowed(const Conn& c, const std::string& permission) const {
    World& w = *c.world;
    for (auto& p : effective(w, c.userId, c.session))
        if (p == permission) return true;
    return false;
}

std::vector<std::string> Server::effective(World& w, int user, int session) const {
    std::vector<std::string> out;
    auto u = store_.userById(user);
    if ((u && u->admin) || (user && user == w.info.owner)) {
        for (auto p : kPermissions) out.push_back(p);
        return out;
    }
    std::set<std::string> have;
    for (auto& g : store_.grants(w.info.id))
        if (g.first == 0 || g.first == user) have.insert(g.second);
    auto s = w.sessionGrants.find(session);
    if (session && s != w.sessionGrants.end()) have.insert(s->second.begin(), s->second.end());
    return std::vector<std::string>(have.begin(), have.end());
}

namespace {

// The request's object fields, shared by add, load and change.
bool readObject(Reader& r, Object& o, bool load) {
    float fx, fy, fz;
    if (load) {
        int32_t owner, time;
        if (!r.u8(o.type) || !r.i32(owner) || !r.i32(time)) return false;
        o.owner = owner; o.time = time;
        if (!r.f32(fx) || !r.f32(fy) || !r.f32(fz) || !r.f32(o.rx) || !r.f32(o.ry) || !r.f32(o.rz) || !r.f32(o.angle) ||
            !r.str(o.model) || !r.str(o.description) || !r.str(o.action) || !r.lstr(o.data))
            return false;
    } else {
        if (!r.u8(o.type) || !r.f32(fx) || !r.f32(fy) || !r.f32(fz) || !r.f32(o.rx) || !r.f32(o.ry) || !r.f32(o.rz) ||
            !r.str(o.model) || !r.str(o.description) || !r.str(o.action) || !r.lstr(o.data) || !r.f32(o.angle))
            return false;
    }
    double dx, dy, dz;
    if (r.f64(dx) && r.f64(dy) && r.f64(dz)) { o.x = dx; o.y = dy; o.z = dz; }
    else { o.x = fx; o.y = fy; o.z = fz; }
    return true;
}

bool sane(const Object& o) {
    for (double v : {o.x, o.y, o.z, double(o.rx), double(o.ry), double(o.rz), double(o.angle)})
        if (!std::isfinite(v) || std::fabs(v) > 1e9) return false;
    // The record that carries the object back must fit one frame.
    return objectRecord(kObject, o, 0).bodySize() <= 65535;
}

}  // namespace

void Server::objectAdd(Conn& c, Reader& r, bool load) {
    World& w = *c.world;
    int32_t tid = 0;
    if (!r.i32(tid)) return;
    Object o;
    o.world = w.info.id;
    auto reply = [&](uint8_t b, int id) { c.send(Writer(kResult).i32(tid).u8(b).i32(id).frame()); };
    if (!readObject(r, o, load) || !sane(o)) return reply(3, 0);
    if (!allowed(c, "build") || (load && o.owner != c.userId && !allowed(c, "edit_all"))) {
        log("%s (session %d) may not build in %s", c.avatarName.c_str(), c.session, w.info.name.c_str());
        return reply(2, 0);
    }
    int cx = cellOf(o.x), cz = cellOf(o.z);
    if (int(store_.objectsInCell(w.info.id, cx, cz).size()) >= std::atoi(w.settings["cell_object_limit"].c_str()))
        return reply(3, 0);
    if (!load) { o.owner = c.userId; o.time = now32(); }
    else if (o.time == 0) o.time = now32();
    store_.addObject(o);
    store_.bumpCell(w.info.id, cx, cz);
    reply(0, o.id);
    toWorld(w, objectRecord(kObject, o, c.session).frame(), &c);
    log("%s %s object %d in %s cell (%d,%d)", c.avatarName.c_str(), load ? "loaded" : "built", o.id,
        w.info.name.c_str(), cx, cz);
}

void Server::objectChange(Conn& c, Reader& r) {
    World& w = *c.world;
    int32_t tid = 0, id = 0;
    if (!r.i32(tid)) return;
    Object o;
    if (!r.i32(id) || !readObject(r, o, false) || !sane(o)) return c.send(result(tid, 3));
    auto old = store_.object(id);
    if (!old || old->world != w.info.id) return c.send(result(tid, 1));
    if (!allowed(c, "build") || (old->owner != c.userId && !allowed(c, "edit_all"))) return c.send(result(tid, 2));
    o.id = id; o.world = w.info.id; o.owner = old->owner; o.time = now32();
    int ocx = cellOf(old->x), ocz = cellOf(old->z), cx = cellOf(o.x), cz = cellOf(o.z);
    if (std::make_pair(ocx, ocz) != std::make_pair(cx, cz) &&
        int(store_.objectsInCell(w.info.id, cx, cz).size()) >= std::atoi(w.settings["cell_object_limit"].c_str()))
        return c.send(result(tid, 3));
    store_.updateObject(o);
    store_.bumpCell(w.info.id, ocx, ocz);
    if (std::make_pair(ocx, ocz) != std::make_pair(cx, cz)) store_.bumpCell(w.info.id, cx, cz);
    c.send(result(tid, 0));
    toWorld(w, objectRecord(kObjectChange, o, c.session).frame(), &c);
    log("%s changed object %d in %s", c.avatarName.c_str(), id, w.info.name.c_str());
}

void Server::objectDelete(Conn& c, Reader& r) {
    World& w = *c.world;
    int32_t tid = 0, id = 0;
    if (!r.i32(tid)) return;
    if (!r.i32(id)) return c.send(result(tid, 1));
    auto old = store_.object(id);
    if (!old || old->world != w.info.id) return c.send(result(tid, 1));
    if (!allowed(c, "build") || (old->owner != c.userId && !allowed(c, "edit_all"))) return c.send(result(tid, 2));
    store_.deleteObject(id);
    store_.bumpCell(w.info.id, cellOf(old->x), cellOf(old->z));
    c.send(result(tid, 0));
    toWorld(w, Writer(kObjectDelete).i32(id).i32(c.session).frame(), &c);
    log("%s deleted object %d in %s", c.avatarName.c_str(), id, w.info.name.c_str());
}

void Server::objectGet(Conn& c, Reader& r) {
    int32_t tid = 0, id = 0;
    if (!r.i32(tid)) return;
    std::optional<Object> o;
    if (r.i32(id)) o = store_.object(id);
    if (!o || o->world != c.world->info.id) return c.send(result(tid, 2));
    Writer w(kResult);
    w.i32(tid).u8(0).i32(o->id).u8(o->type).f32(float(o->x)).f32(float(o->y)).f32(float(o->z))
        .f32(o->rx).f32(o->ry).f32(o->rz).f32(o->angle).i32(o->time).i32(o->owner)
        .str(o->model).str(o->action).str(o->description).lstr(o->data).f64(o->x).f64(o->y).f64(o->z);
    c.send(w.frame());
}

void Server::objectClick(Conn& c, Reader& r) {
    int32_t id = 0, target = 0;
    float hx = 0, hy = 0, hz = 0;
    if (!r.i32(id) || !r.f32(hx) || !r.f32(hy) || !r.f32(hz)) return;
    r.i32(target);
    auto o = store_.object(id);
    if (!o || o->world != c.world->info.id) return;
    std::string f = Writer(kObjectClick).i32(c.session).str(c.avatarName).i32(id).f32(hx).f32(hy).f32(hz).frame();
    if (target == 0) toWorld(*c.world, f, &c);
    else toSession(*c.world, target, f);
}

void Server::bump(Conn& c, Reader& r, uint8_t type) {
    int32_t id = 0, target = 0;
    if (!r.i32(id)) return;
    r.i32(target);
    auto o = store_.object(id);
    if (!o || o->world != c.world->info.id) return;
    std::string f = Writer(type).i32(c.session).i32(id).frame();
    if (target == 0) toWorld(*c.world, f, &c);
    else toSession(*c.world, target, f);
}

void Server::cellQuery(Conn& c, Reader& r) {
    int32_t cx = 0, cz = 0, rev = 0;
    if (!r.i32(cx) || !r.i32(cz)) return;
    r.i32(rev);
    int current = store_.cellRevision(c.world->info.id, cx, cz);
    if (rev == current) {
        c.send(Writer(kCell).i32(cx).i32(cz).i32(current).u8(1).frame());
        return;
    }
    std::string out;
    for (auto& o : store_.objectsInCell(c.world->info.id, cx, cz)) out += objectRecord(kObject, o, 0).frame();
    out += Writer(kCell).i32(cx).i32(cz).i32(current).u8(0).frame();
    c.send(out);
}

void Server::terrainQuery(Conn& c, Reader& r) {
    int32_t tid = 0, tx = 0, tz = 0;
    int32_t have[16];
    if (!r.i32(tid)) return;
    if (!r.i32(tx) || !r.i32(tz)) return c.send(result(tid, 20));
    for (auto& h : have)
        if (!r.i32(h)) h = -1;
    Writer w(kTerrainQuery);
    w.i32(tid).i32(0).i32(tx).i32(tz);
    for (int nz = 0; nz < 4; ++nz)
        for (int nx = 0; nx < 4; ++nx) {
            auto node = store_.terrainNode(c.world->info.id, tx, tz, nx, nz);
            if (!node || node->revision <= have[nz * 4 + nx] || node->cells.size() != 384) {
                w.i32(-1);
                continue;
            }
            w.i32(node->revision).raw(node->cells.data(), 384);
        }
    c.send(w.frame());
}

void Server::terrainNodeSet(Conn& c, Reader& r) {
    World& w = *c.world;
    int32_t tid = 0, tx = 0, tz = 0, unused = 0;
    uint8_t nx = 0, nz = 0;
    std::string cells(384, '\0');
    if (!r.i32(tid)) return;
    // The result byte reaches the application unchanged, so it is a result code.
    if (!r.i32(tx) || !r.i32(tz) || !r.u8(nx) || !r.u8(nz) || !r.i32(unused) || !r.raw(&cells[0], 384) || nx > 3 ||
        nz > 3)
        return c.send(result(tid, 20));
    if (!allowed(c, "terrain")) {
        log("%s (session %d) may not change terrain in %s", c.avatarName.c_str(), c.session, w.info.name.c_str());
        return c.send(result(tid, 13));
    }
    int rev = store_.setTerrainNode(w.info.id, tx, tz, nx, nz, cells);
    c.send(result(tid, 0));
    toWorld(w, Writer(kTerrainNodeChanged).i32(tx).i32(tz).u8(nx).u8(nz).frame(), &c);
    log("%s set terrain node (%d,%d)/(%u,%u) in %s, revision %d", c.avatarName.c_str(), tx, tz, unsigned(nx),
        unsigned(nz), w.info.name.c_str(), rev);
}

void Server::settingSet(Conn& c, Reader& r) {
    World& w = *c.world;
    int32_t tid = 0, session = 0;
    std::string key, value;
    if (!r.i32(tid)) return;
    if (!r.i32(session) || !r.str(key) || !r.str(value)) return c.send(result(tid, 4));
    if (!allowed(c, "settings")) return c.send(result(tid, 1));
    if (key.empty()) return c.send(result(tid, 2));
    if (key == "cell_object_limit" && !isCount(value)) return c.send(result(tid, 3));
    double radius = 0;
    if (key == "visibility" && !parseNumber(value, true, &radius)) return c.send(result(tid, 3));
    if ((key == "entry_x" || key == "entry_y" || key == "entry_z")) {
        char* end = nullptr;
        float f = std::strtof(value.c_str(), &end);
        if (value.empty() || *end || !std::isfinite(f)) return c.send(result(tid, 3));
    }
    w.settings[key] = value;
    store_.setSetting(w.info.id, key, value);
    c.send(result(tid, 0));
    toWorld(w, Writer(kWorldSetting).str(key).str(value).frame() + Writer(kSettingsChanged).frame(), nullptr);
    if (key == "visibility") setVisibility(w, radius);
    log("%s set %s of %s", c.avatarName.c_str(), key.c_str(), w.info.name.c_str());
}

void Server::permissionSet(Conn& c, Reader& r, bool session) {
    World& w = *c.world;
    int32_t tid = 0, id = 0;
    uint8_t enable = 0;
    std::string name;
    if (!r.i32(tid)) return;
    if (!r.u8(enable) || !r.str(name) || !r.i32(id)) return c.send(result(tid, 4));
    if (!allowed(c, "permissions")) return c.send(result(tid, 1));
    if (!knownPermission(name)) return c.send(result(tid, 2));
    if (session) {
        if (!w.avatars.count(id)) return c.send(result(tid, 2));
        if (enable) w.sessionGrants[id].insert(name);
        else w.sessionGrants[id].erase(name);
    } else {
        if (id != 0 && !store_.userById(id)) return c.send(result(tid, 2));
        store_.setGrant(w.info.id, id, name, enable != 0);
    }
    c.send(result(tid, 0));
    log("%s %s %s for %s %d in %s", c.avatarName.c_str(), enable ? "granted" : "revoked", name.c_str(),
        session ? "session" : "user", id, w.info.name.c_str());
}

void Server::permissionsGet(Conn& c, Reader& r, uint8_t type) {
    World& w = *c.world;
    int32_t tid = 0, user = 0;
    if (!r.i32(tid)) return;
    if (type == kPermGetByUser && !r.i32(user)) return c.send(result(tid, 2));
    if (type != kPermGetMy && !allowed(c, "permissions")) return c.send(result(tid, 1));
    std::vector<std::pair<int, std::string>> entries;
    int kind = 0;  // leading value: 0 user grants, 1 session grants
    if (type == kPermGetMy) {
        for (auto& p : effective(w, c.userId, c.session)) entries.emplace_back(c.userId, p);
    } else if (type == kPermGetByUser) {
        for (auto& p : effective(w, user, 0)) entries.emplace_back(user, p);
    } else {
        entries = store_.grants(w.info.id);
    }
    auto sendList = [&](int lead, const std::vector<std::pair<int, std::string>>& list) {
        for (size_t i = 0; i < list.size() || i == 0; i += 255) {
            size_t n = std::min<size_t>(255, list.size() - std::min(i, list.size()));
            Writer out(kPermList);
            out.i32(lead).u8(uint8_t(n));
            for (size_t k = i; k < i + n; ++k) out.i32(list[k].first).str(list[k].second);
            c.send(out.frame());
            if (list.empty()) break;
        }
    };
    sendList(kind, entries);
    if (type == kPermGetAll) {
        std::vector<std::pair<int, std::string>> sessions;
        for (auto& kv : w.sessionGrants)
            for (auto& p : kv.second) sessions.emplace_back(kv.first, p);
        if (!sessions.empty()) sendList(1, sessions);
    }
    c.send(result(tid, 0));
}

}  // namespace zeldev
