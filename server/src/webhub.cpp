// SPDX-License-Identifier: Apache-2.0
#include "webhub.hpp"

#include <strings.h>

#include <algorithm>
#include <ctime>

#include "protocol.hpp"
#include "server.hpp"

namespace zeldev {

using nlohmann::json;

// Keeps a JSON mirror of each world and streams changes to the pages that watch it. attach() fills
// the mirrors from the stores and registers the hub as observer; its callbacks then run on the
// server's thread, update a mirror under m_ and, for changes that pages are told of, push an event
// in the same locked section. HTTP threads copy from the mirrors under that lock and drain their
// Feed with take(). A page starts, and recovers from an overflow, through subscribe(): begin(),
// copy, restart(). Front page feeds get a timed summary instead. Locks nest one way: m_ first,
// then a Feed's own.
void Feed::push(const std::string& event) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (closed_ || stale_) return;
    // An event that does not fit is dropped with the whole queue, because changes after a gap are
    // no use to a page. With the plain bound, 1,048,000 queued bytes and a 1,000-byte event make
    // 1,049,000, over 1,048,576, so the feed goes stale and ignores events until begin() or
    // restart() clears the flag.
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

void Feed::begin() {
  std::lock_guard<std::mutex> lock(m_);
  if (closed_) return;
  queued_.clear();
  allowance_ = kMaxQueued;
  stale_ = resyncAsked_ = false;
  // take() hands out nothing while this is set, so no change can reach the page ahead of the
  // snapshot it builds on.
  starting_ = true;
}

void Feed::restart(const std::string& snapshot) {
  {
    std::lock_guard<std::mutex> lock(m_);
    if (closed_) return;
    // Events that overflowed while the snapshot was made are lost: it goes
    // out, and a fresh one is asked for after it.
    bool overflowed = starting_ && stale_;
    queued_ = starting_ && !stale_ ? snapshot + queued_ : snapshot;
    // What is queued now is added to the bound, or a large snapshot would make the next event
    // overflow. A 3 MiB snapshot gives a 4 MiB allowance until take() empties the queue and
    // restores 1 MiB.
    allowance_ = queued_.size() + kMaxQueued;
    starting_ = false;
    stale_ = overflowed;
    // Lets take() ask again, which it must do at once when an overflow was carried over from the
    // starting phase.
    resyncAsked_ = false;
  }
  cv_.notify_one();
}

bool Feed::closed() const {
  std::lock_guard<std::mutex> lock(m_);
  return closed_;
}

std::string Feed::take(std::chrono::milliseconds wait, bool* resync) {
  std::unique_lock<std::mutex> lock(m_);
  // Wakes for a close, for text, or for an overflow not yet reported. Without the resyncAsked_
  // test a stale feed would satisfy the condition on each call, and the caller would spin until
  // its new snapshot came. A plain timeout returns an empty string.
  cv_.wait_for(lock, wait, [&] {
    return closed_ || (!starting_ && (!queued_.empty() || (stale_ && !resyncAsked_)));
  });
  *resync = !starting_ && stale_ && !resyncAsked_;
  if (*resync) resyncAsked_ = true;
  std::string out;
  if (starting_) return out;
  // The swap takes the whole queue without copying it, so push() on the server's thread is held up
  // only briefly.
  out.swap(queued_);
  allowance_ = kMaxQueued;
  return out;
}

void Feed::close() {
  {
    std::lock_guard<std::mutex> lock(m_);
    // Final: nothing resets it, and push(), begin() and restart() return early once it is set, so
    // the queue stays empty.
    closed_ = true;
    queued_.clear();
  }
  cv_.notify_all();
}

std::string jsonText(const json& j) {
  // An indent of -1 keeps the text on one line, and line breaks inside strings are escaped.
  // sseEvent() relies on this, since a raw line break would end the data field early. The replace
  // handler substitutes U+FFFD where the default one would throw.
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

// The length is a parameter because the two callers get it differently: attach() from a summary,
// objectChanged() from the object's own data. The data itself is not put in the JSON.
json objectJson(const Object& o, const std::string& ownerName, size_t dataLength) {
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
          {"data_length", dataLength}};
}

// Heights and textures of a node's 64 cells; a malformed record gives none.
json terrainJson(const PlacedTerrainNode& t) {
  json heights = json::array(), textures = json::array();
  Reader r(t.node.cells.data(), t.node.cells.size());
  float h = 0;
  uint16_t tex = 0;
  // Each cell takes six bytes, a float and a 16-bit number. Both are read before either is stored,
  // so the two arrays keep the same length.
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

// Whether a name could be a world's: no NUL (a C comparison would stop
// there and find a shorter name) and nothing that is not UTF-8.
bool plausibleName(const std::string& name) {
  size_t i = 0, n = name.size();
  if (n == 0) return false;
  while (i < n) {
    auto c = static_cast<unsigned char>(name[i]);
    // The lead byte tells how many continuation bytes follow; 9 marks a byte that cannot lead. For
    // C3 A9, C3 >> 5 is 6, so one follows; C3 & 0x1F is 3, and 3 << 6 | 0x29 gives U+00E9.
    size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    if (c == 0 || more == 9 || (more == 1 && c < 0xC2) || i + more >= n) return false;
    uint32_t cp = more == 0 ? c : c & (0x3F >> more);
    for (size_t k = 1; k <= more; ++k) {
      auto d = static_cast<unsigned char>(name[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Refuses three- and four-byte forms of values that fit a shorter one, surrogates, and values
    // past U+10FFFF. Overlong two-byte forms were already refused by the 0xC2 test above.
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += more + 1;
  }
  return true;
}

std::string join(const std::vector<std::shared_ptr<const std::string>>& parts) {
  size_t n = 0;
  for (auto& p : parts) n += p->size() + 1;
  std::string out;
  // One byte per part for commas and two for the brackets, so the text is built in a single
  // allocation.
  out.reserve(n + 2);
  out += '[';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += *parts[i];
  }
  out += ']';
  return out;
}

}  // namespace

WebHub::WebHub(asio::io_context& io, const Server& server)
    : io_(io), server_(server), moveTimer_(io), summaryTimer_(io) {}

WebHub::~WebHub() { detach(); }

void WebHub::attach() {
  // Read once at the start, a slice of the database at a time; from then
  // on the observer keeps every mirror current.
  for (auto& w : server_.worlds()) {
    const Scene& s = w->scene();
    Mirror m;
    m.name = s.info.name;
    m.settings = s.settings;
    for (auto& kv : s.avatars) m.avatars[kv.first] = avatarJson(*kv.second);
    // Pages by id rather than by offset: each slice starts after the last id seen, and a short
    // slice ends the loop. 2,500 objects come as 1,000, 1,000 and 500; exactly 2,000 need a third,
    // empty slice.
    for (int after = 0;;) {
      auto slice = s.store.objectSummaries(s.info.id, after, 1000);
      for (auto& o : slice) {
        // Each owner is looked up once. Owner 0 and unknown users are cached as an empty name, so
        // they do not cost a query per object.
        if (!ownerNames_.count(o.object.owner)) {
          auto u = o.object.owner ? s.store.userById(o.object.owner) : std::nullopt;
          ownerNames_[o.object.owner] = u ? u->name : std::string();
        }
        m.objects[o.object.id] = std::make_shared<const std::string>(
            jsonText(objectJson(o.object, ownerNames_[o.object.owner], o.dataLength)));
        after = o.object.id;
      }
      if (slice.size() < 1000) break;
    }
    for (auto& t : s.store.terrainNodes(s.info.id))
      m.terrain[{t.tz, t.tx, t.nz, t.nx}] =
          std::make_shared<const std::string>(jsonText(terrainJson(t)));
    {
      std::lock_guard<std::mutex> lock(m_);
      mirrors_[s.info.id] = std::move(m);
    }
    // Registered only once the mirror is in place, since the callbacks ignore a world that has no
    // mirror.
    w->observe(this);
  }
}

void WebHub::detach() {
  // Observers go first, so no callback arrives while the feeds are closed and the mirrors dropped.
  // Closing the feeds wakes HTTP threads waiting in take().
  for (auto& w : server_.worlds()) w->observe(nullptr);
  moveTimer_.cancel();
  summaryTimer_.cancel();
  std::lock_guard<std::mutex> lock(m_);
  for (auto& kv : mirrors_)
    for (auto& f : kv.second.feeds) f->close();
  for (auto& f : front_) f->close();
  mirrors_.clear();
  front_.clear();
}

WebHub::Mirror* WebHub::mirror(int world) {
  auto it = mirrors_.find(world);
  return it == mirrors_.end() ? nullptr : &it->second;
}

const WebHub::Mirror* WebHub::mirror(int world) const {
  auto it = mirrors_.find(world);
  return it == mirrors_.end() ? nullptr : &it->second;
}

std::optional<int> WebHub::find(const std::string& name) const {
  if (!plausibleName(name)) return std::nullopt;
  std::lock_guard<std::mutex> lock(m_);
  for (auto& kv : mirrors_)
    if (kv.second.name.size() == name.size() &&
        strncasecmp(kv.second.name.data(), name.data(), name.size()) == 0)
      return kv.first;
  return std::nullopt;
}

json WebHub::worlds() const {
  json out = json::array();
  for (auto& w : server_.worlds()) {
    const Scene& s = w->scene();
    size_t objects = 0;
    {
      // Held only to read the object count. The rest comes from the server's own state, which is
      // why this method must stay on its thread.
      std::lock_guard<std::mutex> lock(m_);
      if (auto m = mirror(s.info.id)) objects = m->objects.size();
    }
    auto owner = ownerNames_.find(s.info.owner);
    std::string ownerName;
    if (owner != ownerNames_.end()) {
      ownerName = owner->second;
    } else if (auto u = s.info.owner ? s.store.userById(s.info.owner) : std::nullopt) {
      ownerName = u->name;
    }
    out.push_back({{"name", s.info.name},
                   {"tls", s.info.tls},
                   {"port", w->port},
                   {"owner", ownerName},
                   {"users", w->population()},
                   {"objects", objects},
                   {"visibility", s.visibility.radius()}});
  }
  return out;
}

json WebHub::sessions() const {
  // Where each session is, by the worlds' own lists: one account may be
  // in two worlds at once.
  std::map<int, std::string> where;
  for (auto& w : server_.worlds())
    for (auto& kv : w->scene().avatars) where[kv.first] = w->info().name;
  json out = json::array();
  if (const Universe* u = server_.universe())
    u->forEachSession([&](int id, const std::string& user, const std::string& avatar,
                          const std::string& peer, int session) {
      // Session 0 is not looked up; it gives an empty world name, as does a session that no world
      // lists.
      auto it = session ? where.find(session) : where.end();
      out.push_back({{"user_id", id},
                     {"user", user},
                     {"name", avatar},
                     {"peer", peer},
                     {"world", it == where.end() ? std::string() : it->second}});
    });
  return out;
}

json WebHub::avatars(int world) const {
  json out = json::array();
  std::lock_guard<std::mutex> lock(m_);
  if (auto m = mirror(world))
    for (auto& kv : m->avatars) out.push_back(kv.second);
  return out;
}

json WebHub::chat(int world) const {
  std::lock_guard<std::mutex> lock(m_);
  auto m = mirror(world);
  return m ? json(m->chat) : json::array();
}

json WebHub::objects(int world, size_t offset, size_t limit) const {
  std::vector<Text> page;
  size_t total = 0;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (auto m = mirror(world)) {
      total = m->objects.size();
      auto it = m->objects.begin();
      // Clamped so that an offset past the end gives an empty page with the right total. With 120
      // objects, offset 100 and limit 50 the page holds 20.
      std::advance(it, std::min(offset, total));
      for (; it != m->objects.end() && page.size() < std::min(limit, kPageLimit); ++it)
        page.push_back(it->second);
    }
  }
  json list = json::array();
  // Parsing is the slow part, so it runs after the lock is released; the shared pointers keep the
  // texts alive even if an object changes meanwhile.
  for (auto& t : page) list.push_back(json::parse(*t));
  return {{"total", total}, {"offset", offset}, {"objects", std::move(list)}};
}

std::string WebHub::terrain(int world) const {
  std::vector<Text> nodes;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (auto m = mirror(world))
      for (auto& kv : m->terrain) nodes.push_back(kv.second);
  }
  return join(nodes);
}

void WebHub::subscribe(int world, const std::shared_ptr<Feed>& f) {
  // Copied under the lock (pointers to texts), made into text outside it.
  std::string name;
  json settings = json::object(), avatars = json::array(), chat;
  std::vector<Text> objects, terrain;
  {
    std::lock_guard<std::mutex> lock(m_);
    Mirror* m = mirror(world);
    // A world without a mirror, as after detach(), closes the feed, so the page's thread does not
    // wait for events that cannot come.
    if (!m) return f->close();
    name = m->name;
    for (auto& kv : m->settings) settings[kv.first] = kv.second;
    for (auto& kv : m->avatars) avatars.push_back(kv.second);
    chat = json(m->chat);
    objects.reserve(std::min(m->objects.size(), kObjectLimit));
    for (auto& kv : m->objects) {
      if (objects.size() == kObjectLimit) break;
      objects.push_back(kv.second);
    }
    for (auto& kv : m->terrain) terrain.push_back(kv.second);
    // Events from here on follow the snapshot.
    f->begin();
    // A resync subscribes the same feed again, so its old entry is removed first; a second one
    // would deliver each event twice. Closed feeds are swept out on the way.
    m->feeds.erase(
        std::remove_if(m->feeds.begin(), m->feeds.end(),
                       [&](const std::shared_ptr<Feed>& g) { return g == f || g->closed(); }),
        m->feeds.end());
    // Copy, begin() and registration share one locked section, and callbacks publish under the
    // same lock. So a change is either in the copy or queued behind it.
    m->feeds.push_back(f);
  }
  std::string text = "event: snapshot\ndata: {\"world\":" + jsonText(name) +
                     ",\"settings\":" + jsonText(settings) + ",\"avatars\":" + jsonText(avatars) +
                     ",\"objects\":" + join(objects) +
                     ",\"object_limit\":" + std::to_string(kObjectLimit) +
                     ",\"terrain\":" + join(terrain) + ",\"chat\":" + jsonText(chat) + "}\n\n";
  f->restart(text);
}

void WebHub::subscribeFront(const std::shared_ptr<Feed>& f) {
  // No begin() is needed here: the summary is made and queued on the same thread that pushes later
  // ones.
  f->restart(summary());
  front_.push_back(f);
  // The feed must already be in front_, because tickSummary() stops the timer when it finds the
  // list empty.
  if (!summaryTimerSet_) tickSummary();
}

std::string WebHub::summary() const {
  // worlds() takes m_ itself and the mutex is not recursive, so this must not be called with the
  // lock held.
  return sseEvent("summary", {{"worlds", worlds()}, {"sessions", sessions()}});
}

size_t WebHub::feeds() const {
  std::lock_guard<std::mutex> lock(m_);
  size_t n = front_.size();
  for (auto& kv : mirrors_) n += kv.second.feeds.size();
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

// The caller holds m_, which guards the feed list and keeps events in the order of the mirror's
// changes.
void WebHub::publish(Mirror& m, const std::string& event) {
  prune(m.feeds);
  for (auto& f : m.feeds) f->push(event);
}

void WebHub::entered(const WorldInfo& world, const Avatar& a) {
  json j = avatarJson(a);
  std::lock_guard<std::mutex> lock(m_);
  Mirror* m = mirror(world.id);
  if (!m) return;
  // The enter event carries the position, so a move still pending for this session is dropped.
  m->moved.erase(a.session);
  m->avatars[a.session] = j;
  if (!m->feeds.empty()) publish(*m, sseEvent("enter", j));
}

void WebHub::moved(const WorldInfo& world, const Avatar& a) {
  std::lock_guard<std::mutex> lock(m_);
  Mirror* m = mirror(world.id);
  if (!m) return;
  auto it = m->avatars.find(a.session);
  if (it != m->avatars.end()) {
    json& j = it->second;
    j["x"] = a.x;
    j["y"] = a.y;
    j["z"] = a.z;
    j["yaw"] = a.yaw;
    j["pitch"] = a.pitch;
    j["type"] = a.type;
  }
  if (m->feeds.empty()) return;
  // Moves go out in batches: a page needs where each avatar is now, not
  // every step it took, and a batch bounds the events however fast bots move.
  m->moved.insert(a.session);
  if (moveTimerSet_) return;
  moveTimerSet_ = true;
  moveTimer_.expires_after(kMoveBatch);
  moveTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    // Cleared before the flush, so the next move arms a new timer. A cancelled wait returns above
    // without touching the hub.
    moveTimerSet_ = false;
    flushMoves();
  });
}

void WebHub::flushMoves() {
  std::lock_guard<std::mutex> lock(m_);
  for (auto& kv : mirrors_) {
    Mirror& m = kv.second;
    if (m.moved.empty()) continue;
    json batch = json::array();
    for (int session : m.moved) {
      auto it = m.avatars.find(session);
      if (it == m.avatars.end()) continue;
      const json& a = it->second;
      // Reading a const json by key requires the key to exist; avatarJson() sets all five. The
      // order in this array is what the page has to rely on, as no names are sent.
      batch.push_back({session, a["x"], a["y"], a["z"], a["yaw"], a["pitch"]});
    }
    m.moved.clear();
    if (!batch.empty()) publish(m, sseEvent("moves", batch));
  }
}

void WebHub::left(const WorldInfo& world, const Avatar& a) {
  std::lock_guard<std::mutex> lock(m_);
  Mirror* m = mirror(world.id);
  if (!m) return;
  // Forgetting the pending move keeps a later batch from naming an avatar the page was told has
  // left.
  m->moved.erase(a.session);
  m->avatars.erase(a.session);
  if (!m->feeds.empty()) publish(*m, sseEvent("leave", {{"session", a.session}}));
}

void WebHub::chat(const WorldInfo& world, const Avatar& from, const std::string& name,
                  const std::string& text, bool console) {
  json line = {{"time", int64_t(std::time(nullptr))},
               {"session", from.session},
               {"name", name},
               {"text", text},
               {"console", console}};
  std::lock_guard<std::mutex> lock(m_);
  Mirror* m = mirror(world.id);
  if (!m) return;
  // Published before the line is moved into the history, which would leave it empty. The 201st
  // line pushes out the oldest.
  if (!m->feeds.empty()) publish(*m, sseEvent("chat", line));
  m->chat.push_back(std::move(line));
  if (m->chat.size() > kChatLines) m->chat.pop_front();
}

void WebHub::objectChanged(const WorldInfo& world, const Object& o) {
  if (!ownerNames_.count(o.owner)) {
    const World* w = nullptr;
    for (auto& candidate : server_.worlds())
      if (candidate->info().id == world.id) w = candidate.get();
    auto u = w && o.owner ? w->scene().store.userById(o.owner) : std::nullopt;
    ownerNames_[o.owner] = u ? u->name : std::string();
  }
  auto text = std::make_shared<const std::string>(
      jsonText(objectJson(o, ownerNames_[o.owner], o.data.size())));
  std::lock_guard<std::mutex> lock(m_);
  Mirror* m = mirror(world.id);
  if (!m) return;
  // Replaces the pointer and not the text, so a snapshot being built from the old one is
  // undisturbed.
  m->objects[o.id] = text;
  if (!m->feeds.empty()) publish(*m, "event: object\ndata: " + *text + "\n\n");
}

void WebHub::objectDeleted(const WorldInfo& world, int id) {
  std::lock_guard<std::mutex> lock(m_);
  Mirror* m = mirror(world.id);
  if (!m) return;
  m->objects.erase(id);
  if (!m->feeds.empty()) publish(*m, sseEvent("delete", {{"id", id}}));
}

void WebHub::terrainChanged(const WorldInfo& world, int tx, int tz, int nx, int nz) {
  const World* w = nullptr;
  for (auto& candidate : server_.worlds())
    if (candidate->info().id == world.id) w = candidate.get();
  if (!w) return;
  // The callback gives only coordinates, so the node is read back from the store, before the lock
  // is taken.
  auto node = w->scene().store.terrainNode(world.id, tx, tz, nx, nz);
  if (!node) return;
  auto text = std::make_shared<const std::string>(jsonText(terrainJson({tx, tz, nx, nz, *node})));
  std::lock_guard<std::mutex> lock(m_);
  Mirror* m = mirror(world.id);
  if (!m) return;
  // The key puts z before x, as in attach(): tx 1, tz 2, nx 3, nz 4 is stored under {2, 1, 4, 3}.
  // Another order would add a second entry instead of replacing the node.
  m->terrain[{tz, tx, nz, nx}] = text;
  if (!m->feeds.empty()) publish(*m, "event: terrain\ndata: " + *text + "\n\n");
}

void WebHub::settingChanged(const WorldInfo& world, const std::string& key,
                            const std::string& value) {
  std::lock_guard<std::mutex> lock(m_);
  // Only the mirror changes, with no event; a page gets the value in its next snapshot.
  if (Mirror* m = mirror(world.id)) m->settings[key] = value;
}

void WebHub::tickSummary() {
  prune(front_);
  // With no pages left the timer is not armed again, and the cleared flag lets subscribeFront()
  // start it anew.
  summaryTimerSet_ = !front_.empty();
  if (front_.empty()) return;
  std::string now = summary();
  // Compared as whole text, so an unchanged universe sends nothing.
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
