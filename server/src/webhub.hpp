// The web view's side on the server's thread: the universe and its worlds as
// JSON, and a live feed of each world's changes to every page that watches.
// Nothing here may be called from another thread, except Feed's own members.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "observer.hpp"

namespace zeldev {

class Server;
class World;

// The events of one page, as Server-Sent Events text: filled on the server's
// thread, drained by the HTTP thread that serves the page. Bounded: a page
// that falls behind loses what was queued and, once it has drained what it
// was sent, gets a fresh snapshot instead of the backlog.
class Feed {
 public:
  static constexpr size_t kMaxQueued = 1u << 20;

  // Server's thread. A snapshot counts apart from the bound: a world's can
  // be larger than it.
  void push(const std::string& event);
  void restart(const std::string& snapshot);  // drops the queue, clears stale
  bool closed() const;

  // HTTP thread. Waits up to `wait` for events and returns them, or
  // nothing. `*resync` is set once after an overflow: ask for a snapshot.
  std::string take(std::chrono::milliseconds wait, bool* resync);
  void close();

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string queued_;
  size_t allowance_ = kMaxQueued;  // bytes the queue may hold
  bool stale_ = false, resyncAsked_ = false, closed_ = false;
};

// One SSE event.
std::string sseEvent(const char* name, const nlohmann::json& data);
// JSON text that survives names and texts that are not UTF-8.
std::string jsonText(const nlohmann::json& j);

class WebHub final : public WorldObserver {
 public:
  static constexpr size_t kChatLines = 200;
  static constexpr int kObjectLimit = 50000;
  static constexpr auto kMoveBatch = std::chrono::milliseconds(50);

  WebHub(asio::io_context& io, const Server& server);
  ~WebHub();
  // Starts and stops watching every world.
  void attach();
  void detach();

  const World* find(const std::string& name) const;  // not case-sensitive
  nlohmann::json worlds() const;
  nlohmann::json sessions() const;
  nlohmann::json avatars(const World& w) const;
  nlohmann::json objects(const World& w) const;
  nlohmann::json terrain(const World& w) const;
  nlohmann::json chat(const World& w) const;

  // The feed's first event is a snapshot: of the world, or for nullptr the
  // front page's summary (worlds and sessions), which follows every second
  // that it changed.
  void subscribe(const World* w, const std::shared_ptr<Feed>& f);
  void resync(const World* w, const std::shared_ptr<Feed>& f);
  size_t feeds() const;

  void entered(const WorldInfo& world, const Avatar& a) override;
  void moved(const WorldInfo& world, const Avatar& a) override;
  void left(const WorldInfo& world, const Avatar& a) override;
  void chat(const WorldInfo& world, const Avatar& from, const std::string& name,
            const std::string& text, bool console) override;
  void objectChanged(const WorldInfo& world, const Object& o) override;
  void objectDeleted(const WorldInfo& world, int id) override;
  void terrainChanged(const WorldInfo& world, int tx, int tz, int nx, int nz) override;

 private:
  struct Watch {
    std::deque<nlohmann::json> chat;
    std::set<int> moved;  // sessions moved since the last batch
    std::vector<std::shared_ptr<Feed>> feeds;
  };
  const World* byId(int id) const;
  std::string snapshot(const World* w) const;
  std::string summary() const;
  void publish(Watch& watch, const std::string& event);
  void flushMoves();
  void tickSummary();

  asio::io_context& io_;
  const Server& server_;
  std::map<int, Watch> watches_;  // by world id
  std::vector<std::shared_ptr<Feed>> front_;
  std::string lastSummary_;
  asio::steady_timer moveTimer_, summaryTimer_;
  bool moveTimerSet_ = false, summaryTimerSet_ = false;
};

}  // namespace zeldev
