// The universe and its worlds, served from one event loop.
#pragma once

#include "store.hpp"
#include "wire.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zeldev {

struct Options {
    std::string listenAddress = "127.0.0.1";
    uint16_t universePort = 6670;
    std::string pkiDir;
    std::string tlsWorldHost = "localhost";  // host name handed out for TLS worlds
    int relayTimeoutSeconds = 30;            // join and invite answers
    int enterKeySeconds = 30;                // a session key is good this long
    int stallSeconds = 30;                   // an incoming frame must complete within this
    int idleSeconds = 120;                   // nothing received for this long: dropped
    int handshakeSeconds = 30;               // connect to login must take less
    int keepAliveSeconds = 30;
    size_t maxOutputBytes = 4u << 20;
    size_t maxConnections = 20000;
    int maxMessagesPerSecond = 2000;         // a client sending more is dropped as a flood
    bool quiet = false;                      // no per-event log lines
};

struct World;
class Conn;

class Server {
public:
    Server(asio::io_context& io, Store& store, Options options);
    ~Server();

    // Opens the listeners; throws when a port or the certificates cannot be had.
    void start();
    // Closes listeners and connections; the io_context then runs out of work.
    void stop();

    uint16_t universePort() const;
    struct WorldPort { std::string name; uint16_t port; bool tls; };
    std::vector<WorldPort> worldPorts() const;
    size_t connectionCount() const { return conns_.size(); }

    // Called by connections.
    void onFrame(const std::shared_ptr<Conn>& c, const char* body, size_t n);
    void onClosed(Conn& c);
    void onTlsReady(const std::shared_ptr<Conn>& c);
    void log(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    const Options& options() const { return opt_; }
    asio::io_context& io() { return io_; }

private:
    struct Ticket {
        int user = 0;
        std::string name;
        int world = 0;
        int session = 0;
        std::chrono::steady_clock::time_point expires;
    };
    struct Relay {
        bool join = true;
        std::weak_ptr<Conn> asker;
        int askerTid = 0;
        int target = 0;
        std::string targetName;
        std::chrono::steady_clock::time_point expires;
    };

    void accept(asio::ip::tcp::acceptor& a, World* w);
    void sweep();

    void universeMessage(const std::shared_ptr<Conn>& c, uint8_t type, Reader& r);
    void login(const std::shared_ptr<Conn>& c, Reader& r);
    void loginChecked(const std::shared_ptr<Conn>& c, const User& u, const std::string& avatar,
                      bool ok);
    void worldList(Conn& c, Reader& r);
    void userAttributes(Conn& c, Reader& r);
    void friendsGet(Conn& c, Reader& r);
    void friendAdd(Conn& c, Reader& r);
    void friendDelete(Conn& c, Reader& r);
    void join(const std::shared_ptr<Conn>& c, Reader& r);
    void joinReply(Conn& c, Reader& r);
    void invite(const std::shared_ptr<Conn>& c, Reader& r);
    void inviteReply(Conn& c, Reader& r);
    void enter(Conn& c, Reader& r);
    std::shared_ptr<Conn> onlineConn(int user);
    void finishRelay(int id, uint8_t result, const std::string& extra);

    void worldMessage(const std::shared_ptr<Conn>& c, uint8_t type, Reader& r);
    void worldLogin(const std::shared_ptr<Conn>& c, Reader& r);
    void stateChange(Conn& c, Reader& r);
    void avatarClick(Conn& c, Reader& r);
    void teleport(Conn& c, Reader& r);
    void chat(Conn& c, Reader& r);
    void console(Conn& c, Reader& r);
    void url(Conn& c, Reader& r);
    void objectAdd(Conn& c, Reader& r, bool load);
    void objectChange(Conn& c, Reader& r);
    void objectDelete(Conn& c, Reader& r);
    void objectGet(Conn& c, Reader& r);
    void objectClick(Conn& c, Reader& r);
    void bump(Conn& c, Reader& r, uint8_t type);
    void cellQuery(Conn& c, Reader& r);
    void terrainQuery(Conn& c, Reader& r);
    void terrainNodeSet(Conn& c, Reader& r);
    void settingSet(Conn& c, Reader& r);
    void permissionSet(Conn& c, Reader& r, bool session);
    void permissionsGet(Conn& c, Reader& r, uint8_t type);

    bool allowed(const Conn& c, const std::string& permission) const;
    std::vector<std::string> effective(World& w, int user, int session) const;
    void toWorld(World& w, const std::string& frame, const Conn* except);
    // Who sees whom: the whole world, or those within the world's radius.
    void avatarEntered(World& w, Conn& c);
    void avatarMoved(World& w, Conn& c);
    void avatarLeft(World& w, Conn& c);
    std::vector<Conn*> inRange(World& w, const Conn& c) const;
    void setVisibility(World& w, double radius);
    void toSession(World& w, int session, const std::string& frame);
    void sendSettings(World& w, Conn* only);

    asio::io_context& io_;
    Store& store_;
    Options opt_;
    std::unique_ptr<asio::ssl::context> universeTls_, worldTls_;
    std::unique_ptr<asio::ip::tcp::acceptor> universeAcceptor_;
    std::vector<std::unique_ptr<World>> worlds_;
    std::map<Conn*, std::shared_ptr<Conn>> conns_;
    std::map<int, std::vector<std::weak_ptr<Conn>>> online_;  // user id -> universe connections
    std::map<std::string, Ticket> tickets_;                   // session key -> pending enter
    std::map<int, Relay> relays_;
    std::map<std::pair<int, std::string>, std::string> verified_;  // (user, salt) -> keyed digest
    std::string verifySecret_;
    int nextRelay_ = 1;
    int nextSession_ = 1;
    asio::steady_timer sweepTimer_;
    std::unique_ptr<asio::thread_pool> hashPool_;
    bool stopped_ = false;
};

}  // namespace zeldev
