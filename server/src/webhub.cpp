#include "webhub.hpp"

#include <strings.h>

#include <algorithm>
#include <ctime>

#include "protocol.hpp"
#include "server.hpp"

namespace zeldev {

using nlohmann::json;

void Feed::push(const std::string& event) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (closed_ || stale_) return;
    if (queued_.size() + event.size() > allowance_) {
      queued_.clear();
      queued_.shrink_to_fit();
      stale_ = true;
    } else {
      queued_ += event;
    }
  }
  cv_.notify_one();
}

void Feed::restart(const std::string& snapshot) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (closed_) return;
    queued_ = snapshot;
    allowance_ = snapshot.size() + kMaxQueued;
    stale_ = resyncAsked_ = false;
  }
  cv_.notify_one();
}

bool Feed::closed() const {
  std::lock_guard<std::mutex> lock(m_);
  return closed_;
}

std::string Feed::take(std::chrono::milliseconds wait, bool* resync) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait_for(lock, wait,
               [&] { return closed_ || !queued_.empty() || (stale_ && !resyncAsked_); });
  *resync = stale_ && !resyncAsked_;
  if (*resync) resyncAsked_ = true;
  std::string out;
  out.swap(queued_);
  allowance_ = kMaxQueued;
  return out;
}

void Feed::close() {
  {
    std::lock_guard<std::mutex> lock(m_);
    closed_ = true;
    queued_.clear();
  }
  cv_.notify_all();
}

std::string jsonText(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string sseEvent(const char* name, const json& data) {
  return std::string("event: ") + name + "\ndata: " + jsonText(data) + "\n\n";
}

namespace {

json avatarJson(const Avatar& a) {
  return {{"session", a.session},
          {"name", a.name},
          {"user", a.userId},
          {"application", a.appName},
          {"version", a.appVersion},
          {"x", a.x},
          {"y", a.y},
          {"z", a.z},
          {"yaw", a.yaw},
          {"pitch", a.pitch},
          {"type", a.type}};
}

json objectJson(const Object& o, const std::string& ownerName) {
  return {{"id", o.id},
          {"model", o.model},
          {"description", o.description},
          {"action", o.action},
          {"x", o.x},
          {"y", o.y},
          {"z", o.z},
          {"rx", o.rx},
          {"ry", o.ry},
          {"rz", o.rz},
          {"angle", o.angle},
          {"type", o.type},
          {"owner", o.owner},
          {"owner_name", ownerName},
          {"time", o.time},
          {"data_length", o.data.size()}};
}

// Heights and textures of a node's 64 cells; a malformed record gives none.
json terrainJson(const PlacedTerrainNode& t) {
  json heights = json::array(), textures = json::array();
  Reader r(t.node.cells.data(), t.node.cells.size());
  float h = 0;
  uint16_t tex = 0;
  while (r.f32(h) && r.u16(tex)) {
    heights.push_back(h);
    textures.push_back(tex);
  }
  return {{"tile_x", t.tx},
          {"tile_z", t.tz},
          {"node_x", t.nx},
          {"node_z", t.nz},
          {"revision", t.node.revision},
          {"heights", std::move(heights)},
          {"textures", std::move(textures)}};
}

// Owner names for a list of objects, each account looked up once.
class OwnerNames {
 public:
  explicit OwnerNames(Store& store) : store_(store) {}
  const std::string& operator()(int id) {
    auto it = names_.find(id);
    if (it != names_.end()) return it->second;
    auto u = id ? store_.userById(id) : std::nullopt;
    return names_[id] = u ? u->name : std::string();
  }

 private:
  Store& store_;
  std::map<int, std::string> names_;
};

}  // namespace

WebHub::WebHub(asio::io_context& io, const Server& server)
    : io_(io), server_(server), moveTimer_(io), summaryTimer_(io) {}

WebHub::~WebHub() { detach(); }

void WebHub::attach() {
  for (auto& w : server_.worlds()) w->observe(this);
}

void WebHub::detach() {
  for (auto& w : server_.worlds()) w->observe(nullptr);
  moveTimer_.cancel();
  summaryTimer_.cancel();
  for (auto& kv : watches_)
    for (auto& f : kv.second.feeds) f->close();
  for (auto& f : front_) f->close();
  watches_.clear();
  front_.clear();
}

const World* WebHub::find(const std::string& name) const {
  for (auto& w : server_.worlds())
    if (strcasecmp(w->info().name.c_str(), name.c_str()) == 0) return w.get();
  return nullptr;
}

const World* WebHub::byId(int id) const {
  for (auto& w : server_.worlds())
    if (w->info().id == id) return w.get();
  return nullptr;
}

json WebHub::worlds() const {
  json out = json::array();
  for (auto& w : server_.worlds()) {
    const Scene& s = w->scene();
    OwnerNames owners(s.store);
    out.push_back({{"name", s.info.name},
                   {"tls", s.info.tls},
                   {"port", w->port},
                   {"owner", owners(s.info.owner)},
                   {"users", w->population()},
                   {"objects", s.store.objectCount(s.info.id)},
                   {"visibility", s.visibility.radius()}});
  }
  return out;
}

json WebHub::sessions() const {
  // Where each user is, by the worlds' own lists.
  std::map<int, std::string> where;
  for (auto& w : server_.worlds())
    for (auto& kv : w->scene().avatars) where[kv.second->userId] = w->info().name;
  json out = json::array();
  if (const Universe* u = server_.universe())
    u->forEachSession(
        [&](int id, const std::string& user, const std::string& avatar, const std::string& peer) {
          auto it = where.find(id);
          out.push_back({{"user_id", id},
                         {"user", user},
                         {"name", avatar},
                         {"peer", peer},
                         {"world", it == where.end() ? std::string() : it->second}});
        });
  return out;
}

json WebHub::avatars(const World& w) const {
  json out = json::array();
  for (auto& kv : w.scene().avatars) out.push_back(avatarJson(*kv.second));
  return out;
}

json WebHub::objects(const World& w) const {
  const Scene& s = w.scene();
  OwnerNames owners(s.store);
  json out = json::array();
  for (auto& o : s.store.objectsInWorld(s.info.id, kObjectLimit))
    out.push_back(objectJson(o, owners(o.owner)));
  return out;
}

json WebHub::terrain(const World& w) const {
  json out = json::array();
  for (auto& t : w.scene().store.terrainNodes(w.info().id)) out.push_back(terrainJson(t));
  return out;
}

json WebHub::chat(const World& w) const {
  auto it = watches_.find(w.info().id);
  if (it == watches_.end()) return json::array();
  return json(it->second.chat);
}

std::string WebHub::snapshot(const World* w) const {
  if (!w) return summary();
  const Scene& s = w->scene();
  json settings = json::object();
  for (auto& kv : s.settings) settings[kv.first] = kv.second;
  return sseEvent("snapshot", {{"world", s.info.name},
                               {"settings", settings},
                               {"avatars", avatars(*w)},
                               {"objects", objects(*w)},
                               {"object_limit", kObjectLimit},
                               {"terrain", terrain(*w)},
                               {"chat", chat(*w)}});
}

std::string WebHub::summary() const {
  return sseEvent("summary", {{"worlds", worlds()}, {"sessions", sessions()}});
}

size_t WebHub::feeds() const {
  size_t n = front_.size();
  for (auto& kv : watches_) n += kv.second.feeds.size();
  return n;
}

namespace {

// Pages that went away, found when the list is next used.
void prune(std::vector<std::shared_ptr<Feed>>& feeds) {
  feeds.erase(std::remove_if(feeds.begin(), feeds.end(),
                             [](const std::shared_ptr<Feed>& f) { return f->closed(); }),
              feeds.end());
}

}  // namespace

void WebHub::subscribe(const World* w, const std::shared_ptr<Feed>& f) {
  f->restart(snapshot(w));
  if (w) {
    auto& feeds = watches_[w->info().id].feeds;
    prune(feeds);
    feeds.push_back(f);
    return;
  }
  front_.push_back(f);
  if (!summaryTimerSet_) tickSummary();
}

void WebHub::resync(const World* w, const std::shared_ptr<Feed>& f) { f->restart(snapshot(w)); }

void WebHub::publish(Watch& watch, const std::string& event) {
  prune(watch.feeds);
  for (auto& f : watch.feeds) f->push(event);
}

void WebHub::entered(const WorldInfo& world, const Avatar& a) {
  Watch& watch = watches_[world.id];
  watch.moved.erase(a.session);
  if (!watch.feeds.empty()) publish(watch, sseEvent("enter", avatarJson(a)));
}

void WebHub::moved(const WorldInfo& world, const Avatar& a) {
  Watch& watch = watches_[world.id];
  if (watch.feeds.empty()) return;
  // Moves go out in batches: a page needs where each avatar is now, not
  // every step it took, and a batch bounds the events however fast bots move.
  watch.moved.insert(a.session);
  if (moveTimerSet_) return;
  moveTimerSet_ = true;
  moveTimer_.expires_after(kMoveBatch);
  moveTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    moveTimerSet_ = false;
    flushMoves();
  });
}

void WebHub::flushMoves() {
  for (auto& kv : watches_) {
    Watch& watch = kv.second;
    if (watch.moved.empty()) continue;
    const World* w = byId(kv.first);
    json batch = json::array();
    if (w) {
      const auto& avatars = w->scene().avatars;
      for (int session : watch.moved) {
        auto it = avatars.find(session);
        if (it == avatars.end()) continue;
        const Avatar& a = *it->second;
        batch.push_back({session, a.x, a.y, a.z, a.yaw, a.pitch});
      }
    }
    watch.moved.clear();
    if (!batch.empty()) publish(watch, sseEvent("moves", batch));
  }
}

void WebHub::left(const WorldInfo& world, const Avatar& a) {
  Watch& watch = watches_[world.id];
  watch.moved.erase(a.session);
  if (!watch.feeds.empty()) publish(watch, sseEvent("leave", {{"session", a.session}}));
}

void WebHub::chat(const WorldInfo& world, const Avatar& from, const std::string& name,
                  const std::string& text, bool console) {
  Watch& watch = watches_[world.id];
  json line = {{"time", int64_t(std::time(nullptr))},
               {"session", from.session},
               {"name", name},
               {"text", text},
               {"console", console}};
  if (!watch.feeds.empty()) publish(watch, sseEvent("chat", line));
  watch.chat.push_back(std::move(line));
  if (watch.chat.size() > kChatLines) watch.chat.pop_front();
}

void WebHub::objectChanged(const WorldInfo& world, const Object& o) {
  Watch& watch = watches_[world.id];
  if (watch.feeds.empty()) return;
  const World* w = byId(world.id);
  if (!w) return;
  OwnerNames owners(w->scene().store);
  publish(watch, sseEvent("object", objectJson(o, owners(o.owner))));
}

void WebHub::objectDeleted(const WorldInfo& world, int id) {
  Watch& watch = watches_[world.id];
  if (!watch.feeds.empty()) publish(watch, sseEvent("delete", {{"id", id}}));
}

void WebHub::terrainChanged(const WorldInfo& world, int tx, int tz, int nx, int nz) {
  Watch& watch = watches_[world.id];
  const World* w = byId(world.id);
  if (watch.feeds.empty() || !w) return;
  auto node = w->scene().store.terrainNode(world.id, tx, tz, nx, nz);
  if (!node) return;
  publish(watch, sseEvent("terrain", terrainJson({tx, tz, nx, nz, *node})));
}

void WebHub::tickSummary() {
  prune(front_);
  summaryTimerSet_ = !front_.empty();
  if (front_.empty()) return;
  std::string now = summary();
  if (now != lastSummary_) {
    for (auto& f : front_) f->push(now);
    lastSummary_ = std::move(now);
  }
  summaryTimer_.expires_after(std::chrono::seconds(1));
  summaryTimer_.async_wait([this](const asio::error_code& ec) {
    if (!ec) tickSummary();
  });
}

}  // namespace zeldev
