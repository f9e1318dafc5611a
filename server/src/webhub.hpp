// SPDX-License-Identifier: Apache-2.0
// The web view's side on the server's thread: the universe and its worlds as
// JSON, and a live feed of each world's changes to every page that watches.
// Nothing here may be called from another thread, except Feed's own members.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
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
  // A snapshot is being made: events pushed from now on are kept and go
  // out after it. Then restart() hands over the snapshot.
  void begin();
  // Drops the queue (but keeps what came since begin()), clears stale.
  void restart(const std::string& snapshot);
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
  bool stale_ = false, resyncAsked_ = false, closed_ = false, starting_ = false;
};

// One SSE event.
std::string sseEvent(const char* name, const nlohmann::json& data);
// JSON text that survives names and texts that are not UTF-8.
std::string jsonText(const nlohmann::json& j);

// The universe and its worlds for the web view. Each world is mirrored here
// as JSON (kept current by the observer on the server's thread, under one
// lock held only for each small change or copy), so that snapshots, object
// lists and terrain are made on the HTTP threads and never stall the game.
class WebHub final : public WorldObserver {
 public:
  static constexpr size_t kChatLines = 200;
  static constexpr size_t kObjectLimit = 50000;  // in a snapshot
  static constexpr size_t kPageLimit = 5000;     // objects in one answer
  static constexpr auto kMoveBatch = std::chrono::milliseconds(50);

  WebHub(asio::io_context& io, const Server& server);
  ~WebHub();
  // Server's thread: starts and stops watching every world.
  void attach();
  void detach();

  // Any thread. A world's id by its name (not case-sensitive); none for a
  // name with a NUL or bytes that are not UTF-8.
  std::optional<int> find(const std::string& name) const;
  nlohmann::json avatars(int world) const;
  nlohmann::json chat(int world) const;
  // {"total", "offset", "objects"}: at most limit (up to kPageLimit) of
  // the world's objects by id, from offset on.
  nlohmann::json objects(int world, size_t offset, size_t limit) const;
  std::string terrain(int world) const;  // JSON text
  // The feed's first event is the world's snapshot, then its changes.
  void subscribe(int world, const std::shared_ptr<Feed>& f);
  void resync(int world, const std::shared_ptr<Feed>& f) { subscribe(world, f); }

  // Server's thread.
  nlohmann::json worlds() const;
  nlohmann::json sessions() const;
  // The front page's feed: a summary (worlds and sessions), again every
  // second that it changed.
  void subscribeFront(const std::shared_ptr<Feed>& f);
  void resyncFront(const std::shared_ptr<Feed>& f) { f->restart(summary()); }
  size_t feeds() const;

  void entered(const WorldInfo& world, const Avatar& a) override;
  void moved(const WorldInfo& world, const Avatar& a) override;
  void left(const WorldInfo& world, const Avatar& a) override;
  void chat(const WorldInfo& world, const Avatar& from, const std::string& name,
            const std::string& text, bool console) override;
  void objectChanged(const WorldInfo& world, const Object& o) override;
  void objectDeleted(const WorldInfo& world, int id) override;
  void terrainChanged(const WorldInfo& world, int tx, int tz, int nx, int nz) override;
  void settingChanged(const WorldInfo& world, const std::string& key,
                      const std::string& value) override;

 private:
  using Text = std::shared_ptr<const std::string>;
  struct Mirror {
    std::string name;
    std::map<std::string, std::string> settings;
    std::map<int, nlohmann::json> avatars;       // by session
    std::map<int, Text> objects;                 // by id
    std::map<std::array<int, 4>, Text> terrain;  // by (tz, tx, nz, nx)
    std::deque<nlohmann::json> chat;
    std::set<int> moved;  // sessions moved since the last batch
    std::vector<std::shared_ptr<Feed>> feeds;
  };
  Mirror* mirror(int world);  // with the lock held
  const Mirror* mirror(int world) const;
  void publish(Mirror& m, const std::string& event);
  std::string summary() const;
  void flushMoves();
  void tickSummary();

  asio::io_context& io_;
  const Server& server_;
  mutable std::mutex m_;                   // guards mirrors_
  std::map<int, Mirror> mirrors_;          // by world id; the set is fixed by attach()
  std::map<int, std::string> ownerNames_;  // server's thread only
  std::vector<std::shared_ptr<Feed>> front_;
  std::string lastSummary_;
  asio::steady_timer moveTimer_, summaryTimer_;
  bool moveTimerSet_ = false, summaryTimerSet_ = false;
};

}  // namespace zeldev
