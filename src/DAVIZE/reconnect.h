// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "secret.h"
#include "zel.h"

namespace davize {

class Socket;
class ZELInstance_;

// The opt-in policy that brings an instance back after a loss: it repeats
// the last successful login, enters the last world again and resends the
// last state, through the same tickets and outcomes as the application's
// own calls, with a back-end timer for its delays and time limits. Made by
// the first zel_reconnect_set and kept until the instance goes.
class Reconnector {
 public:
  // A restored connection counts as restored for good once it has stayed up
  // this long; lost sooner, the loss is one more failed attempt, so that a
  // server that accepts and drops at once meets the backoff and the limit.
  static constexpr int kSettledSeconds = 60;

  enum class Link { Universe = ZEL_RECONNECT_UNIVERSE, World = ZEL_RECONNECT_WORLD };

  explicit Reconnector(ZELInstance_& self);
  ~Reconnector();
  Reconnector(const Reconnector&) = delete;
  Reconnector& operator=(const Reconnector&) = delete;

  void enable(int firstMs, int longestMs, int attempts, zel_reconnect_handler handler);
  // Stops any restoration silently and wipes the credentials.
  void disable();
  bool enabled() const { return enabled_; }
  bool restoring() const { return phase_ != Phase::Idle; }

  // What the application does, as far as the policy cares.
  // A connect to another universe (host and port) forgets the kept login:
  // its password belongs to the universe where it succeeded.
  void appConnect(const std::string& host, int port);
  void appLogin(const char* user, const char* password, const char* avatar, unsigned ticket);
  void appEnter(const std::string& world, unsigned ticket);
  void appLeave();
  void appDisconnectUniverse();
  void appState(const double position[5], int type);
  void universeReplaced() { loggedIn_ = false; }

  // Every connect, login and enter outcome passes here first; true when it
  // answers one of the policy's own requests (the application never sees it).
  bool outcome(int kind, int result, unsigned ticket);
  // A connection was lost. Before the application's event: true when the
  // loss belongs to the restoration (no event is raised). After it: starts
  // or extends a restoration if the connection is wanted back.
  bool lostDuringRestoration(Link link, Socket* lost, int reason);
  void lost(Link link, Socket* lost, int reason);

 private:
  enum class Phase { Idle, Waiting, Connecting, LoggingIn, Entering };

  static void onTimer(void* data);
  void expired();
  bool worldNeeded() const;
  bool universeUsable() const;
  bool universeNeeded() const;
  void startAttempt();
  void connectStep();
  void loginStep();
  void enterStep();
  void finish();
  // Ends the restoration without a report when nothing is left to restore.
  void reconsider();
  void stepFailed(Link link, int cause, const std::string& detail);
  // A step failed by the application's own call: its report waits for the
  // timer, at the next zel_wait.
  void failLater(Link link, int cause, const std::string& detail);
  void giveUp(Link link, int cause, const std::string& detail);
  void schedule(Link link, int cause, const std::string& detail);
  void arm(int seconds);
  void stopTimer();
  void release(Link link, const Socket* only = nullptr);
  void own(int kind, unsigned ticket);
  bool owns(int kind, unsigned ticket);
  std::string failureSince(unsigned failuresBefore, const std::string& otherwise) const;
  void report(int what, Link link, int cause, const std::string& detail, int attempt, int delayMs);
  void wipeCredentials();
  void wipePending();

  ZELInstance_& self_;
  bool enabled_ = false;
  int firstMs_ = 1000;
  int longestMs_ = 60000;
  int attempts_ = 0;  // 0: no limit
  zel_reconnect_handler handler_ = nullptr;
  std::mt19937 random_;

  // The last successful login, and the universe it succeeded on; the one
  // sent, until its answer.
  Secret user_, password_, avatar_;
  bool haveLogin_ = false;
  std::string loginHost_;
  int loginPort_ = 0;
  Secret pendingUser_, pendingPassword_, pendingAvatar_;
  unsigned pendingLogin_ = 0;
  // The world to be in (empty: none); the one asked for, until its answer.
  std::string world_;
  std::string pendingWorld_;
  unsigned pendingEnter_ = 0;
  bool wantUniverse_ = false;  // logged in, and not given back by the application
  bool loggedIn_ = false;      // on the current universe connection
  bool haveState_ = false;
  double position_[5] = {};
  int type_ = 0;

  Phase phase_ = Phase::Idle;
  int attempt_ = 0;              // attempts made in this restoration
  int lastAttempts_ = 0;         // attempts the last restoration took
  std::time_t restoredAt_ = 0;   // when it finished (0: none since the application's connect)
  unsigned ticket_ = 0;          // of the step in flight
  unsigned failuresBefore_ = 0;  // failures explained when the step began
  bool made_[2] = {};            // connections this restoration opened
  bool worldRestored_ = false;
  std::vector<unsigned> owned_[3];
  std::unique_ptr<Socket> timer_;
  bool lateFailure_ = false;  // failLater's report is due at the timer
  Link lateLink_ = Link::Universe;
  int lateCause_ = 0;
  std::string lateDetail_;
};

}  // namespace davize
