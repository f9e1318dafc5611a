// SPDX-License-Identifier: Apache-2.0
// The universe: login (the slow hash on a pool of its own), users, friends,
// join and invite relays, and enter tickets for the worlds.
#pragma once

#include <asio.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "clock.hpp"
#include "log.hpp"
#include "options.hpp"
#include "protocol.hpp"
#include "store.hpp"
#include "throttle.hpp"
#include "tickets.hpp"
#include "world.hpp"

namespace zeldev {

class Universe {
 public:
  using Worlds = std::vector<std::unique_ptr<World>>;
  Universe(asio::io_context& io, Store& store, const Options& options, Tickets& tickets,
           const Worlds& worlds, const Clock& clock, const Log& log);
  ~Universe();

  void connected(Link& link);
  void message(Link& link, uint8_t type, Reader& r);
  void left(Link& link);
  bool loggedIn(Link& link) const;
  // Expires relays and tickets.
  void sweep(Clock::time_point now);
  // Waits for the password checks under way.
  void stop();
  // Every logged-in connection, for an onlooker on the server's thread:
  // f(user id, account name, avatar name, peer address, the session of its
  // last enter or 0).
  template <class F>
  void forEachSession(F&& f) const {
    for (auto& kv : clients_)
      if (kv.second->userId && !kv.second->gone)
        f(kv.second->userId, kv.second->userName, kv.second->avatarName, kv.first->peer(),
          kv.second->session);
  }

 private:
  struct Client {
    explicit Client(Link& l) : link(l) {}
    Link& link;
    bool gone = false;  // the connection closed; link is not to be used
    int userId = 0;
    std::string userName, avatarName;
    int session = 0;      // handed out by the last enter
    std::string address;  // the peer's, without the port
    bool loginInProgress = false;
    std::shared_ptr<asio::steady_timer> retry;  // a login waiting for its turn
  };
  struct Attempt {
    std::string name, password, avatar;
  };
  // Password checks under way from one address, and the logins waiting for
  // one of them to end.
  struct Gate {
    int checking = 0;
    std::vector<std::pair<std::weak_ptr<Client>, Attempt>> waiting;
  };
  struct Relay {
    bool join = true;
    std::weak_ptr<Client> asker;
    int askerTid = 0;
    int target = 0;
    std::string targetName;
    Clock::time_point expires;
  };

  void login(const std::shared_ptr<Client>& c, Reader& r);
  void attempt(const std::shared_ptr<Client>& c, const Attempt& a);
  void loginDone(Client& c);
  bool failedLately(const std::string& address, Clock::time_point now) const;
  void checked(const std::string& address);
  void failed(const std::string& address, Clock::time_point at);
  // Runs a password check on the pool. Checks for addresses that have not
  // failed go first, whenever they were queued, so an honest login never
  // waits behind a queue of guesses.
  void hash(const std::string& address, std::function<void()> check);
  void loginChecked(Client& c, const User& u, const std::string& avatar, bool ok);
  void worldList(Client& c, Reader& r);
  void userAttributes(Client& c, Reader& r);
  void friendsGet(Client& c, Reader& r);
  void friendAdd(Client& c, Reader& r);
  void friendDelete(Client& c, Reader& r);
  void ask(const std::shared_ptr<Client>& c, Reader& r, bool join);
  void joinReply(Client& c, Reader& r);
  void inviteReply(Client& c, Reader& r);
  void enter(Client& c, Reader& r);
  Client* online(int user) const;
  void goOffline(Client& c);
  void finishRelay(int id, uint8_t result, const std::string& place);

  asio::io_context& io_;
  Store& store_;
  const Options& opt_;
  Tickets& tickets_;
  const Worlds& worlds_;
  const Clock& clock_;
  const Log& log_;
  std::map<Link*, std::shared_ptr<Client>> clients_;
  std::map<int, std::vector<Client*>> online_;  // user id -> logged-in universe clients
  std::map<int, Relay> relays_;
  int nextRelay_ = 1;
  // A digest kept from an earlier good login spares the slow hash for bots
  // that log in again and again with the same account.
  std::map<std::pair<int, std::string>, std::string> verified_;  // (user, salt) -> keyed digest
  std::string verifySecret_;
  // Every login takes a token of its address and of its account and a good
  // one gives them back, so guessing runs at the buckets' rate while an
  // honest login elsewhere goes straight to the hash.
  Buckets<std::string> loginByAddress_;
  Buckets<int> loginByAccount_;
  std::map<std::string, Clock::time_point> lastFailure_;  // by address, while recent
  std::map<std::string, Gate> gates_;                     // by address, while in use
  Buckets<int> relaysToUser_;
  std::mutex hashMutex_;  // guards the two below, shared with the pool
  std::deque<std::pair<std::string, std::function<void()>>> checks_;
  std::set<std::string> suspect_;  // addresses in lastFailure_
  asio::thread_pool hashPool_{2};
};

}  // namespace zeldev
