// One client connection: framing, bounded buffers, optional TLS upgrade.
#pragma once

#include "server.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zeldev {

struct World {
    WorldInfo info;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::map<int, std::shared_ptr<Conn>> avatars;          // session -> connection
    std::map<std::string, std::string> settings;
    std::map<int, std::set<std::string>> sessionGrants;    // lives as long as the session
    // Horizontal distance within which avatars see each other; 0 = the whole
    // world. With a radius, avatars sit in a grid of radius-sized squares so
    // that a move only looks at the nine squares around it.
    double visibility = 0;
    std::unordered_map<uint64_t, std::vector<Conn*>> grid;
};

class Conn : public std::enable_shared_from_this<Conn> {
public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { Universe, World };
    enum class Tls { Plain, Upgrading, On };

    Conn(Server& server, asio::ip::tcp::socket socket, asio::ssl::context& ctx, Kind kind, World* world);

    void start();
    // Queues one frame. Never closes synchronously, so callers may send while
    // walking a list of connections.
    void send(const std::string& frame);
    void close(const char* why);
    // Sends the plain go-ahead, then runs the server side of the handshake.
    void upgrade(const std::string& goAhead);

    bool closed() const { return closed_; }
    bool busy() const { return !pending_.empty() || !queued_.empty(); }
    size_t backlog() const { return pending_.size() + queued_.size(); }

    Server& server;
    const Kind kind;
    World* const world;
    Tls tls = Tls::Plain;
    std::string peer;
    Clock::time_point created, lastReceive, lastSend, lastWriteProgress;
    Clock::time_point frameStart{};  // header seen, body incomplete; epoch when none
    Clock::time_point rateWindow{};
    int framesInWindow = 0;

    // Universe side.
    int userId = 0;
    std::string userName, avatarName;
    bool loginInProgress = false;
    std::vector<std::string> deferred;  // requests that arrived while the password was checked

    // World side.
    int session = 0;
    bool inWorld = false;
    float x = 0, y = 0, z = 0, yaw = 0, pitch = 0;
    int avatarType = 0;
    // With a visibility radius: the grid square this avatar sits in and the
    // avatars it has been told of (always mutual, so each side can undo it).
    uint64_t gridSquare = 0;
    std::unordered_set<Conn*> visible;
    std::string appName, appVersion;

private:
    void readMore();
    void onRead(const asio::error_code& ec, size_t n);
    void flush();
    void handshake();

    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    std::array<char, 16384> chunk_{};
    std::string in_;
    std::string pending_, queued_;
    bool writing_ = false;
    bool closed_ = false;
    bool doomed_ = false;
    bool handshakeAfterFlush_ = false;
};

}  // namespace zeldev
