// SPDX-License-Identifier: Apache-2.0
#include "universe.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <algorithm>
#include <array>

namespace zeldev {

// Serves clients from connection to departure: after the switch to TLS, message() hands each
// request to its handler, which replies on the client's link. A login passes the address and
// account buckets and then a cached digest or a slow hash on hashPool_; the pool posts its result
// back to io_, where the shared maps are changed. Good logins enter online_, through which join
// and invite requests find their target; each such request stays in relays_ until it is answered,
// times out or loses a party. sweep() has to be called regularly to expire tickets, failures and
// relays.
Universe::Universe(asio::io_context& io, Store& store, const Options& options, Tickets& tickets,
                   const Worlds& worlds, const Clock& clock, const Log& log)
    : io_(io),
      store_(store),
      opt_(options),
      tickets_(tickets),
      worlds_(worlds),
      clock_(clock),
      log_(log),
      verifySecret_(randomBytes(32)),
      loginByAddress_(options.failedLoginBurst,
                      1 / std::max(0.001, options.failedLoginIntervalSeconds)),
      loginByAccount_(options.failedLoginBurst,
                      1 / std::max(0.001, options.failedLoginIntervalSeconds)),
      relaysToUser_(2.0 * options.maxDirectedPerSecond, options.maxDirectedPerSecond) {}

Universe::~Universe() { stop(); }

// Lets the pool run every queued check before its threads end. The results are posted to io_, so
// they take effect only while that context still runs.
void Universe::stop() { hashPool_.join(); }

void Universe::connected(Link& link) {
  auto c = std::make_shared<Client>(link);
  // Cuts at the last colon, so the port goes and an address that has colons of its own stays
  // whole. The gates, buckets and failure times all go by this string, so every connection from
  // one address shares them.
  c->address = link.peer().substr(0, link.peer().rfind(':'));
  clients_[&link] = c;
}

bool Universe::loggedIn(Link& link) const {
  auto it = clients_.find(&link);
  return it != clients_.end() && it->second->userId != 0;
}

void Universe::message(Link& link, uint8_t type, Reader& r) {
  auto it = clients_.find(&link);
  if (it == clients_.end()) return;
  // A copy of the pointer keeps the client alive even if the handler's work leads to its entry
  // being erased.
  std::shared_ptr<Client> c = it->second;
  // Until TLS is on, only the request to start it is taken; any other type closes the connection,
  // so no login is read from plain text.
  if (link.tls() != Link::Tls::On) {
    if (type == kStartTls)
      link.upgrade(Writer(kStartTls).frame());
    else
      link.close("universe request before TLS");
    return;
  }
  // Login, join and invite get the shared pointer, because timers, waiting logins or relays refer
  // to the client after this call returns.
  if (type == kLogin) return login(c, r);
  switch (type) {
    case kWorldList: return worldList(*c, r);
    case kUserAttributes: return userAttributes(*c, r);
    case kFriends: return friendsGet(*c, r);
    case kFriendAdd: return friendAdd(*c, r);
    case kFriendDelete: return friendDelete(*c, r);
    case kJoin: return ask(c, r, true);
    case kJoinReply: return joinReply(*c, r);
    case kInvite: return ask(c, r, false);
    case kInviteReply: return inviteReply(*c, r);
    case kEnter: return enter(*c, r);
    default: return;  // unknown or misplaced types are dropped
  }
}

void Universe::left(Link& link) {
  auto it = clients_.find(&link);
  if (it == clients_.end()) return;
  std::shared_ptr<Client> c = it->second;
  clients_.erase(it);
  // A timer or a hash result may still hold this client. They test the flag before they use link,
  // which is no longer valid once this call is over.
  c->gone = true;
  if (c->retry) c->retry->cancel();
  if (!c->userId) return;
  // Must come before online() is asked below, or this connection could still count as the user's.
  goOffline(*c);
  // The ids are collected first because finishRelay() erases from relays_, which would break the
  // loop over it.
  std::vector<int> dropped, unavailable;
  for (auto& kv : relays_) {
    auto asker = kv.second.asker.lock();
    // A relay belongs to the connection that asked, so it ends with that connection even if the
    // user has others open.
    if (!asker || asker == c)
      dropped.push_back(kv.first);
    else if (kv.second.target == c->userId)
      unavailable.push_back(kv.first);
  }
  for (int id : dropped) relays_.erase(id);
  // The target of a relay is a user, not a connection: while another connection of theirs is open,
  // it can still answer.
  if (!online(c->userId))
    for (int id : unavailable) finishRelay(id, RelayResult::kUnavailable, "");
  log_("user %s (%d) left the universe", c->userName.c_str(), c->userId);
}

void Universe::sweep(Clock::time_point now) {
  tickets_.expire(now);
  loginByAddress_.prune(now);
  loginByAccount_.prune(now);
  // The pool's threads read suspect_ in hash(), so it changes only under this lock, and an address
  // leaves it together with its entry in lastFailure_.
  std::lock_guard<std::mutex> lock(hashMutex_);
  for (auto it = lastFailure_.begin(); it != lastFailure_.end();) {
    if (failedLately(it->first, now)) {
      ++it;
    } else {
      suspect_.erase(it->first);
      it = lastFailure_.erase(it);
    }
  }
  relaysToUser_.prune(now);
  // Collected first for the same reason as in left(): finishing a relay erases it from the map.
  std::vector<int> late;
  for (auto& kv : relays_)
    if (kv.second.expires < now) late.push_back(kv.first);
  for (int id : late) finishRelay(id, RelayResult::kTimedOut, "");
}

void Universe::login(const std::shared_ptr<Client>& c, Reader& r) {
  uint8_t format = 0;
  Attempt a;
  if (!r.u8(format) || !r.str(a.name) || !r.str(a.password) || !r.str(a.avatar))
    return c->link.send(Writer(kLogin).u8(LoginResult::kMalformed).i32(0).frame());
  // Requests behind the login stay unread until it is answered, so they are
  // answered after it, in order, and cost the server nothing meanwhile.
  c->loginInProgress = true;
  c->link.hold(true);
  // This may answer at once and lift the hold through loginDone(), so the hold has to be in place
  // before it.
  attempt(c, a);
}

// An address stays suspect until its whole burst would have come back
// twice over since its last failure.
bool Universe::failedLately(const std::string& address, Clock::time_point now) const {
  // With a burst of 5 and an interval of 10 seconds, an address stays suspect for 2 * 5 * 10 = 100
  // seconds after its last failure; each new failure starts that time again.
  auto it = lastFailure_.find(address);
  return it != lastFailure_.end() &&
         now - it->second < std::chrono::duration<double>(2 * opt_.failedLoginBurst *
                                                          opt_.failedLoginIntervalSeconds);
}

// Every path that answers an attempt has to end here, or the link stays held and the client's
// later requests are never read.
void Universe::loginDone(Client& c) {
  c.loginInProgress = false;
  c.link.hold(false);
}

// Only failures take tokens, and no more checks run at once for an address
// than it has tokens left, so guesses made side by side are slowed as much
// as guesses made one after the other, while good logins pass at the speed
// of the hash.
void Universe::attempt(const std::shared_ptr<Client>& c, const Attempt& a) {
  // An attempt can run again from the timer or from checked(), long after the request, so the
  // connection may have closed by now.
  if (c->gone || c->link.closed()) return;
  // Looked up afresh on each try, so a change to the account during a wait counts.
  auto u = store_.userByName(a.name);
  std::string digest;
  if (u) {
    digest.assign(EVP_MAX_MD_SIZE, '\0');
    unsigned dlen = 0;
    // The cache compares an HMAC of salt and password under a key drawn at startup, so verified_
    // holds no password. The salt is part of the map's key too, so a new salt misses the old
    // entry.
    std::string keyed = u->password.salt + a.password;
    HMAC(EVP_sha256(), verifySecret_.data(), int(verifySecret_.size()),
         reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(),
         reinterpret_cast<unsigned char*>(&digest[0]), &dlen);
    // The buffer was sized for the longest digest; SHA-256 fills 32 bytes of it, and the rest must
    // go or the comparison would include padding.
    digest.resize(dlen);
    // A password already proven right costs no hash, so it waits for no
    // token either: only guesses are slowed.
    auto cached = verified_.find({u->id, u->password.salt});
    if (cached != verified_.end() && cached->second == digest) {
      loginChecked(*c, *u, a.avatar, true);
      return loginDone(*c);
    }
  }
  auto now = clock_.now();
  // This creates the gate if there is none. The paths below that start no check erase it again
  // when it is idle, so the map keeps only addresses in use.
  Gate& gate = gates_[c->address];
  // Each running check counts as a token already spent, since it may yet fail. With 5 tokens and 4
  // checks running, room is 1 and a fifth may start; with 5 running, room is 0 and the login
  // waits.
  double room = loginByAddress_.available(c->address, now) - gate.checking;
  if (room < 1 && gate.checking > 0) {
    gate.waiting.emplace_back(c, a);  // the next check to end wakes it
    return;
  }
  // Room below 1 here means that no check is running, so only time can help. With 0.4 tokens and
  // 0.1 per second, the wait is 0.6 / 0.1 = 6 seconds.
  double wait = room < 1 ? (1 - room) / loginByAddress_.perSecond() : 0;
  // The account's bucket holds back only addresses that have failed
  // lately, so that guesses from elsewhere never keep its owner out.
  if (u && failedLately(c->address, now)) wait = std::max(wait, loginByAccount_.wait(u->id, now));
  if (wait > 0) {
    if (gate.checking == 0 && gate.waiting.empty()) gates_.erase(c->address);
    // Sleeps at most about a second and then looks at everything again, so a long wait is made of
    // short steps and a token or cached digest that turns up meanwhile is soon noticed. The added
    // millisecond makes up for the fraction cut off by the cast.
    c->retry = std::make_shared<asio::steady_timer>(
        io_, std::chrono::milliseconds(int64_t(std::min(wait, 1.0) * 1000) + 1));
    // The handler owns the client and a copy of the attempt. A cancelled timer comes back with an
    // error and ends the attempt there.
    c->retry->async_wait([this, c, a](const asio::error_code& ec) {
      if (!ec) attempt(c, a);
    });
    return;
  }
  c->retry.reset();
  // An unknown name costs the address a token but runs no hash, and there is no account bucket to
  // charge.
  if (!u) {
    if (gate.checking == 0 && gate.waiting.empty()) gates_.erase(c->address);
    loginByAddress_.charge(c->address, now);
    failed(c->address, now);
    log_("%s: login failed: unknown user '%s'", c->link.peer().c_str(), a.name.c_str());
    c->link.send(Writer(kLogin).u8(LoginResult::kUnknownUser).i32(0).frame());
    return loginDone(*c);
  }
  // Counted before the check is queued, so the next attempt already sees it; checked() takes it
  // off again.
  gate.checking++;
  // The pool's thread works on copies only and does not touch the store or the client.
  User user = *u;
  std::string avatar = a.avatar, password = a.password;
  bool anyPassword = opt_.anyPassword;
  hash(c->address, [this, c, user, avatar, password, digest, anyPassword] {
    bool ok = anyPassword || verifyPassword(password, user.password);
    // Back on io_, where the buckets, gates and client maps are used without a lock.
    asio::post(io_, [this, c, user, avatar, ok, digest] {
      // The tokens go before checked() wakes the waiting logins. In the other order, they would
      // see the check ended but its token still there, and one guess too many could start.
      if (!ok) {
        auto at = clock_.now();
        loginByAddress_.charge(c->address, at);
        loginByAccount_.charge(user.id, at);
        failed(c->address, at);
      }
      // Runs even if the client has left, or the gate would count this check for good and hold
      // back others from the address.
      checked(c->address);
      if (c->gone || c->link.closed()) return;
      if (ok) verified_[{user.id, user.password.salt}] = digest;
      loginChecked(*c, user, avatar, ok);
      loginDone(*c);
    });
  });
}

// Keeps two records in step: lastFailure_ with the time, for failedLately(), and suspect_ with the
// bare address, which the pool can read under the mutex.
void Universe::failed(const std::string& address, Clock::time_point at) {
  lastFailure_[address] = at;
  std::lock_guard<std::mutex> lock(hashMutex_);
  suspect_.insert(address);
}

void Universe::hash(const std::string& address, std::function<void()> check) {
  {
    std::lock_guard<std::mutex> lock(hashMutex_);
    checks_.emplace_back(address, std::move(check));
  }
  // One run per check queued; each takes the best check waiting then.
  asio::post(hashPool_, [this] {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> lock(hashMutex_);
      if (checks_.empty()) return;
      // Looked up when a thread becomes free, not when the check was queued, so an address that
      // has failed since then also falls behind. If every waiting address is suspect, the oldest
      // check goes.
      auto it = std::find_if(checks_.begin(), checks_.end(),
                             [this](const auto& job) { return !suspect_.count(job.first); });
      if (it == checks_.end()) it = checks_.begin();
      next = std::move(it->second);
      checks_.erase(it);
    }
    // Runs outside the lock, so the slow hash blocks neither the other thread nor the server's
    // thread when it queues more.
    next();
  });
}

// A check has ended: every login waiting on the address looks again (most
// find the password now cached, or wait on).
void Universe::checked(const std::string& address) {
  auto it = gates_.find(address);
  if (it == gates_.end()) return;
  it->second.checking--;
  // Moved out before the gate may be erased and before any attempt runs, because an attempt can
  // join the same gate's waiting list or erase the gate.
  auto waiting = std::move(it->second.waiting);
  if (it->second.checking == 0) gates_.erase(it);
  for (auto& w : waiting)
    if (auto c = w.first.lock()) attempt(c, w.second);
}

void Universe::loginChecked(Client& c, const User& u, const std::string& avatar, bool ok) {
  const char* peer = c.link.peer().c_str();
  if (!ok) {
    log_("%s: login failed: wrong password for '%s'", peer, u.name.c_str());
    return c.link.send(Writer(kLogin).u8(LoginResult::kWrongPassword).i32(0).frame());
  }
  // Tested after the password, so only someone who knows it learns that the account is disabled.
  if (u.disabled) {
    log_("%s: login refused: account '%s' is disabled", peer, u.name.c_str());
    return c.link.send(Writer(kLogin).u8(LoginResult::kDisabled).i32(0).frame());
  }
  // A connection may log in again as someone else; it has to leave the old user's list while
  // userId still names that user.
  if (c.userId && c.userId != u.id) goOffline(c);
  // Compared before userId is overwritten, so that a repeated login does not put the same pointer
  // in online_ twice.
  bool already = c.userId == u.id;
  c.userId = u.id;
  c.userName = u.name;
  c.avatarName = avatar.empty() ? u.name : avatar;
  if (!already) online_[u.id].push_back(&c);
  log_("%s: login ok: user %s (%d) as %s", peer, u.name.c_str(), u.id, c.avatarName.c_str());
  c.link.send(Writer(kLogin).u8(LoginResult::kOk).i32(u.id).str(c.avatarName).frame());
}

// online_ holds plain pointers, so a client must be taken out before it is destroyed. An emptied
// list is erased too.
void Universe::goOffline(Client& c) {
  auto it = online_.find(c.userId);
  if (it == online_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), &c), list.end());
  if (list.empty()) online_.erase(it);
}

// The user's latest universe connection still open.
Universe::Client* Universe::online(int user) const {
  auto it = online_.find(user);
  if (it == online_.end()) return nullptr;
  // Logins are appended, so the search runs backwards to find the latest. A link can be closed
  // before left() has removed its client.
  for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
    if (!(*c)->link.closed()) return *c;
  return nullptr;
}

void Universe::worldList(Client& c, Reader& r) {
  int32_t arg = 0, tid = 0;
  if (!r.i32(arg) || !r.i32(tid)) return;
  if (!c.userId) return c.link.send(result(tid, UserResult::kFailed));
  // One frame for each world, then a result with the request's tid that marks the end of the list.
  for (auto& w : worlds_)
    c.link.send(Writer(kWorldList).u8(1).str(w->info().name).i32(int32_t(w->population())).frame());
  c.link.send(result(tid, UserResult::kOk));
}

void Universe::userAttributes(Client& c, Reader& r) {
  int32_t id = 0;
  if (!r.i32(id) || !c.userId) return;
  auto u = store_.userById(id);
  // An unknown id is still answered, with zeros and empty strings, so the asker can match the
  // reply by its id.
  if (!u)
    return c.link.send(
        Writer(kUserAttributes).i32(id).i32(0).i32(0).i32(0).str("").str("").frame());
  std::string where;
  for (auto& w : worlds_)
    if (w->hosts(id)) where = w->info().name;
  c.link.send(Writer(kUserAttributes)
                  .i32(id)
                  .i32(online(id) ? 1 : 0)
                  .i32(int32_t(u->created))
                  .i32((u->admin ? 1 : 0) | (u->disabled ? 2 : 0))
                  .str(u->name)
                  .str(where)
                  .frame());
}

void Universe::friendsGet(Client& c, Reader& r) {
  int32_t tid = 0;
  if (!r.i32(tid)) return;
  if (!c.userId) return c.link.send(result(tid, UserResult::kFailed));
  for (int f : store_.friendsOf(c.userId)) {
    auto u = store_.userById(f);
    // A friend entry whose user no longer exists is passed over.
    if (!u) continue;
    c.link.send(Writer(kFriends).i32(f).i32(f).str(u->name).u8(0).u8(online(f) ? 1 : 0).frame());
  }
  c.link.send(result(tid, UserResult::kOk));
}

void Universe::friendAdd(Client& c, Reader& r) {
  int32_t tid = 0;
  std::string name;
  if (!r.i32(tid)) return;
  if (!c.userId || !r.str(name)) return c.link.send(result(tid, UserResult::kFailed));
  auto u = store_.userByName(name);
  // An unknown name and the user's own name fail alike.
  if (!u || u->id == c.userId) return c.link.send(result(tid, UserResult::kFailed));
  store_.addFriend(c.userId, u->id);
  log_("user %s added friend %s", c.userName.c_str(), u->name.c_str());
  c.link.send(result(tid, UserResult::kOk));
}

void Universe::friendDelete(Client& c, Reader& r) {
  int32_t tid = 0, id = 0;
  if (!r.i32(tid)) return;
  bool haveId = r.i32(id);
  // The store is touched only for a logged-in user and an id that was read in full.
  bool ok = c.userId && haveId && store_.removeFriend(c.userId, id);
  if (ok) log_("user %s deleted friend %d", c.userName.c_str(), id);
  c.link.send(
      Writer(kResult).i32(tid).u8(ok ? UserResult::kOk : UserResult::kFailed).i32(id).frame());
}

void Universe::finishRelay(int id, uint8_t byte, const std::string& place) {
  auto it = relays_.find(id);
  // Already answered, timed out or dropped. Since the first ending erases the relay, the asker
  // gets at most one answer.
  if (it == relays_.end()) return;
  Relay rel = it->second;
  relays_.erase(it);
  auto asker = rel.asker.lock();
  if (!asker || asker->gone || asker->link.closed()) return;
  Writer w(kResult);
  w.i32(rel.askerTid).u8(byte);
  // The place is already encoded, so it goes in raw, without a length, ahead of the name. Only an
  // accepted join carries one.
  if (rel.join && byte == RelayResult::kAccepted) w.raw(place.data(), place.size());
  w.str(rel.targetName);
  asker->link.send(w.frame());
  log_("%s %d answered with %u", rel.join ? "join" : "invite", id, unsigned(byte));
}

// A join asks the target for its place; an invite offers the asker's.
void Universe::ask(const std::shared_ptr<Client>& c, Reader& r, bool join) {
  int32_t tid = 0, target = 0;
  if (!r.i32(tid)) return;
  Writer place;
  if (!join) {
    double x = 0, y = 0, z = 0;
    float yaw = 0, pitch = 0;
    std::string world;
    if (!r.i32(target) || !r.f64(x) || !r.f64(y) || !r.f64(z) || !r.f32(yaw) || !r.f32(pitch) ||
        !r.str(world))
      return c->link.send(Writer(kResult).i32(tid).u8(RelayResult::kMalformed).str("").frame());
    // The place is written anew from the values read, so only complete fields are passed on to the
    // target.
    place.f64(x).f64(y).f64(z).f32(yaw).f32(pitch).str(world);
  } else if (!r.i32(target)) {
    return c->link.send(Writer(kResult).i32(tid).u8(RelayResult::kMalformed).str("").frame());
  }
  if (!c->userId)
    return c->link.send(Writer(kResult).i32(tid).u8(RelayResult::kMalformed).str("").frame());
  auto u = store_.userById(target);
  Client* t = online(target);
  if (!u || !t || target == c->userId)
    return c->link.send(
        Writer(kResult).i32(tid).u8(RelayResult::kUnavailable).str(u ? u->name : "").frame());
  // A flood aimed at one user is answered as if the user were away.
  if (!relaysToUser_.take(target, clock_.now())) {
    log_("user %s: %s to %s refused: too many", c->userName.c_str(), join ? "join" : "invite",
         u->name.c_str());
    return c->link.send(
        Writer(kResult).i32(tid).u8(RelayResult::kUnavailable).str(u->name).frame());
  }
  // The target answers with this id, while the asker's own tid is kept in the relay for the final
  // result, since different askers may use the same tid.
  int id = nextRelay_++;
  relays_[id] = {join,   c,       tid,
                 target, u->name, clock_.now() + std::chrono::seconds(opt_.relayTimeoutSeconds)};
  Writer out(join ? kJoin : kInvite);
  out.i32(id).i32(c->userId);
  if (!join) out.raw(place.body().data(), place.bodySize());
  t->link.send(out.str(c->avatarName).frame());
  log_("user %s %s %s (%s %d)", c->userName.c_str(), join ? "asks to join" : "invites",
       u->name.c_str(), join ? "join" : "invite", id);
}

void Universe::joinReply(Client& c, Reader& r) {
  int32_t id = 0;
  uint8_t accept = 0;
  if (!r.i32(id) || !r.u8(accept)) return;
  auto it = relays_.find(id);
  // Only the user who was asked may answer, and only with the matching kind of reply; other ids
  // are ignored without a word.
  if (it == relays_.end() || !it->second.join || it->second.target != c.userId) return;
  if (!accept) return finishRelay(id, RelayResult::kDeclined, "");
  double x = 0, y = 0, z = 0;
  float yaw = 0, pitch = 0;
  std::string world;
  // A place that can't be read ends the relay too, so the asker need not wait for the timeout.
  if (!r.f64(x) || !r.f64(y) || !r.f64(z) || !r.f32(yaw) || !r.f32(pitch) || !r.str(world))
    return finishRelay(id, RelayResult::kMalformed, "");
  finishRelay(id, RelayResult::kAccepted,
              Writer().f64(x).f64(y).f64(z).f32(yaw).f32(pitch).str(world).body());
}

void Universe::inviteReply(Client& c, Reader& r) {
  int32_t id = 0;
  uint8_t accept = 0;
  if (!r.i32(id) || !r.u8(accept)) return;
  auto it = relays_.find(id);
  if (it == relays_.end() || it->second.join || it->second.target != c.userId) return;
  // No place is sent back, since the target already received it with the invite.
  finishRelay(id, accept ? RelayResult::kAccepted : RelayResult::kDeclined, "");
}

void Universe::enter(Client& c, Reader& r) {
  std::string name;
  r.str(name);  // a missing name names no world
  if (!c.userId) {
    log_("%s: enter refused: not logged in", c.link.peer().c_str());
    return c.link.send(Writer(kEnter).u8(EnterResult::kNotLoggedIn).frame());
  }
  World* w = nullptr;
  for (auto& candidate : worlds_)
    if (strcasecmp(candidate->info().name.c_str(), name.c_str()) == 0) w = candidate.get();
  if (!w) {
    log_("user %s: enter refused: no world '%s'", c.userName.c_str(), name.c_str());
    return c.link.send(Writer(kEnter).u8(EnterResult::kNoWorld).frame());
  }
  std::string key = randomBytes(32);
  // The session is given as 0 because issue() picks the real one and returns it.
  int session = tickets_.issue(key, {c.userId, c.avatarName, w->info().id, 0,
                                     clock_.now() + std::chrono::seconds(opt_.enterKeySeconds)});
  c.session = session;
  auto address = asio::ip::make_address(opt_.listenAddress);
  // The client is told the listening address if it is a specific IPv4 one. A wildcard or IPv6
  // address can't be given in these four bytes as a place to connect to, so loopback stands.
  std::array<unsigned char, 4> a{127, 0, 0, 1};
  if (address.is_v4() && address.to_v4() != asio::ip::address_v4::any())
    a = address.to_v4().to_bytes();
  bool tls = w->info().tls;
  // The key is sent as the same 32 bytes under which the ticket was stored, which is how the world
  // finds it.
  c.link.send(Writer(kEnter)
                  .u8(EnterResult::kOk)
                  .raw(key.data(), 32)
                  .raw(a.data(), 4)
                  .u16(w->port)
                  .str(tls ? opt_.tlsWorldHost : "")
                  .u8(tls ? 1 : 0)
                  .i32(session)
                  .frame());
  log_("user %s may enter %s as session %d", c.userName.c_str(), w->info().name.c_str(), session);
}

}  // namespace zeldev
