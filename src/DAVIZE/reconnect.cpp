// SPDX-License-Identifier: Apache-2.0
#include "reconnect.h"

#include <sys/random.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>

#include "api.h"
#include "handlers.h"
#include "instance.h"
#include "socket.h"

namespace davize {

namespace {

constexpr int kConnect = 0, kLogin = 1, kEnter = 2;

// Gives the index into owned_ for a kind of response. Kinds other than the universe connect pass
// through unchanged, so they must themselves be valid indexes.
int slotOf(int kind) { return kind == Response::kConnectUniverse ? kConnect : kind; }

// Different for every instance, without state shared between them: the
// kernel's randomness, or failing that the instance's address and the clock.
std::seed_seq::result_type seedFor(const void* self) {
  std::uint32_t seed = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting when the kernel's pool is not ready yet;
  // a short or failed read falls through to the address and clock.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const auto address = reinterpret_cast<std::uintptr_t>(self);
  return static_cast<std::uint32_t>(address ^ (address >> 32) ^
                                    static_cast<std::uintptr_t>(t.tv_nsec) ^
                                    static_cast<std::uintptr_t>(t.tv_sec));
}

// The timer is a Socket used for its timeout alone, through setTimerHook, so its connection
// callbacks have nothing to do.
void timerConnected(Socket*, void*, int) {}
void timerDisconnected(Socket*, void*, int) {}
int timerMessage(void*, PacketReader&) { return 0; }

// Indexed by Link, as made_ is: 0 for the universe, 1 for the world.
const char* const kLinkNames[] = {"universe", "world"};

}  // namespace

Reconnector::Reconnector(ZELInstance_& self) : self_(self), random_(seedFor(&self)) {}

Reconnector::~Reconnector() {
  wipeCredentials();
  wipePending();
}

void Reconnector::enable(int firstMs, int longestMs, int attempts, zel_reconnect_handler handler) {
  firstMs_ = firstMs;
  longestMs_ = longestMs;
  attempts_ = attempts;
  handler_ = handler;
  // Calling this again while reconnection is on changes the delays, the limit and the handler, and
  // leaves a running restoration and the remembered session alone.
  if (enabled_) return;
  enabled_ = true;
  // Turned on in the middle of a session: what is up now is what to keep.
  // The password of a login made before cannot be known.
  loggedIn_ =
      self_.universe() != nullptr && self_.universeReady && !self_.strings[ZEL_MY_NAME].empty();
  wantUniverse_ = loggedIn_;
  // Taken only from a world that is ready; one still being entered is not yet something to
  // restore.
  if (self_.world() != nullptr && self_.worldReady) world_ = self_.enteringWorld;
}

// owned_ is kept, so that a late answer to a request the restoration had sent is still recognized
// by outcome() and not taken for the application's.
void Reconnector::disable() {
  enabled_ = false;
  stopTimer();
  phase_ = Phase::Idle;
  wipeCredentials();
  wipePending();
  world_.clear();
  wantUniverse_ = false;
  haveState_ = false;
}

void Reconnector::wipeCredentials() {
  user_.wipe();
  password_.wipe();
  avatar_.wipe();
  // Cleared with the strings, because loginStep() goes by this flag to decide whether there is a
  // login to repeat.
  haveLogin_ = false;
  loginHost_.clear();
  loginPort_ = 0;
}

void Reconnector::wipePending() {
  pendingUser_.wipe();
  pendingPassword_.wipe();
  pendingAvatar_.wipe();
  pendingLogin_ = 0;
}

// ---------------------------------------------------------------- the application

void Reconnector::appConnect(const std::string& host, int port) {
  // A new session: nothing of the old one is restored.
  if (haveLogin_ && (host != loginHost_ || port != loginPort_)) wipeCredentials();
  // Its answer, if any, would come from the universe being left.
  wipePending();
  stopTimer();
  phase_ = Phase::Idle;
  attempt_ = 0;
  lastAttempts_ = 0;
  // Zero means that no restoration has happened in this session, so lost() treats the next loss as
  // a fresh one.
  restoredAt_ = 0;
  // Set again by a successful login, not by the connect: a universe nobody logged in to is not
  // restored for its own sake.
  wantUniverse_ = false;
  loggedIn_ = false;
  world_.clear();
  pendingEnter_ = 0;
  made_[0] = made_[1] = false;
}

// Holds the credentials under the request's ticket until outcome() sees its answer. Success moves
// them into the kept login; a refusal wipes them. A second login replaces the pending one, whose
// answer then no longer matches.
void Reconnector::appLogin(const char* user, const char* password, const char* avatar,
                           unsigned ticket) {
  if (!enabled_) return;
  wipePending();
  pendingUser_.assign(user, std::strlen(user));
  pendingPassword_.assign(password, std::strlen(password));
  pendingAvatar_.assign(avatar, std::strlen(avatar));
  pendingLogin_ = ticket;
}

void Reconnector::appEnter(const std::string& world, unsigned ticket) {
  // The old world is given up at once, while the new one becomes world_ only when its enter
  // succeeds. A failed enter therefore leaves no world to restore.
  world_.clear();
  if (!enabled_) return;
  pendingWorld_ = world;
  pendingEnter_ = ticket;
  // With the old world dropped, a restoration that ran just for its sake may have nothing left to
  // do.
  reconsider();
}

void Reconnector::appLeave() {
  world_.clear();
  pendingEnter_ = 0;
  reconsider();
}

void Reconnector::appDisconnectUniverse() {
  wantUniverse_ = false;
  // The connection no longer counts as made by the restoration, so its loss is not handled as a
  // failed step and it is not released a second time.
  made_[0] = false;
  if (phase_ == Phase::Connecting || phase_ == Phase::LoggingIn) {
    // Without a world to return to, the restoration has lost its purpose and ends quietly. With
    // one, the universe is still needed to enter it, so the step counts as failed and is tried
    // again.
    if (!worldNeeded()) return reconsider();
    // Reported from the timer: the reconnection handler runs inside
    // zel_wait only, never inside the application's own call.
    return failLater(Link::Universe, ZEL_RC_NOT_IN_UNIVERSE,
                     "the application closed the universe connection while it was restored");
  }
  reconsider();
}

// Remembers the latest state, which finish() sends again after a world has been entered anew.
void Reconnector::appState(const double position[5], int type) {
  if (!enabled_) return;
  std::memcpy(position_, position, sizeof position_);
  type_ = type;
  haveState_ = true;
}

// ---------------------------------------------------------------- what is missing

bool Reconnector::worldNeeded() const { return !world_.empty() && self_.world() == nullptr; }

// An open connection is not enough: without a login, startAttempt() must still run the login step.
bool Reconnector::universeUsable() const {
  return self_.universe() != nullptr && self_.universeReady && loggedIn_;
}

// A missing world asks for the universe even if the application has closed it, because the enter
// request goes through the universe. finish() then closes it again.
bool Reconnector::universeNeeded() const {
  return (wantUniverse_ || worldNeeded()) && !universeUsable();
}

void Reconnector::release(Link link, const Socket* only) {
  if (link == Link::Universe) {
    // With only given, nothing is released unless that socket is still the current one; a late
    // loss report must not take down its successor.
    if (self_.universe() == nullptr || (only != nullptr && self_.universe() != only)) return;
    self_.replaceUniverse(nullptr);
    self_.universeReady = false;
    // Answers to these requests would have come over the connection just dropped, so they are no
    // longer waited for.
    self_.forgetOutstanding(Response::kLogin);
    self_.forgetOutstanding(Response::kEnter);
  } else {
    if (self_.world() == nullptr || (only != nullptr && self_.world() != only)) return;
    self_.replaceWorld(nullptr);
    self_.worldReady = false;
  }
}

// ---------------------------------------------------------------- losses

bool Reconnector::lostDuringRestoration(Link link, Socket* lost, int reason) {
  // Applies to connections the restoration opened itself, as made_ records; a false result leaves
  // the loss to be handled otherwise. During a wait the loss just releases the socket, and the
  // next attempt finds it missing.
  if (!enabled_ || phase_ == Phase::Idle || !made_[static_cast<int>(link)]) return false;
  release(link, lost);
  const bool inFlight = phase_ != Phase::Waiting;
  // The world's enter goes through the universe, and a world being entered
  // is part of the step.
  const bool usedByStep = link == Link::Universe ? inFlight : phase_ == Phase::Entering;
  if (usedByStep) {
    // Must come before stepFailed(), which may schedule the next attempt on a new timer; stopping
    // afterwards would cancel that wait.
    stopTimer();
    stepFailed(link, reason == ZEL_RC_TIMEOUT ? ZEL_RC_TIMEOUT : ZEL_RC_CONNECTION_ERROR,
               std::string("the ") + kLinkNames[static_cast<int>(link)] +
                   " connection was lost while it was restored (reason " + std::to_string(reason) +
                   ")");
  }
  return true;
}

void Reconnector::lost(Link link, Socket* lost, int reason) {
  if (!enabled_ || self_.destroying()) return;
  const bool wanted = link == Link::Universe ? wantUniverse_ : !world_.empty();
  if (!wanted) return;
  // Releasing first makes worldNeeded() and universeUsable() see the connection as gone.
  release(link, lost);
  if (link == Link::Universe) loggedIn_ = false;
  const int cause = reason == ZEL_RC_TIMEOUT ? ZEL_RC_TIMEOUT : ZEL_RC_CONNECTION_ERROR;
  const std::string detail = std::string("the ") + kLinkNames[static_cast<int>(link)] +
                             " connection was lost (reason " + std::to_string(reason) + ")";
  if (phase_ == Phase::Idle) {
    // What was lost here belonged to the application's session, so the new restoration starts with
    // nothing of its own.
    made_[0] = made_[1] = false;
    worldRestored_ = false;
    const std::time_t now = self_.clock.now();
    // Settled if nothing was restored before, if the restoration held for kSettledSeconds, or if
    // the clock has been set back, which would make the difference negative.
    const bool settled =
        restoredAt_ == 0 || now < restoredAt_ || now - restoredAt_ >= kSettledSeconds;
    if (settled) {
      attempt_ = 0;
      return schedule(link, cause, detail);
    }
    // Lost again soon after it was restored: the restoration did not hold.
    attempt_ = lastAttempts_;
    const std::string again =
        detail + ", " + std::to_string(now - restoredAt_) + " s after it was restored";
    return stepFailed(link, cause, again);
  }
  // Already restoring: the next step takes this loss in. A step that needed
  // the lost connection has failed.
  if (phase_ != Phase::Waiting && link == Link::Universe) {
    stopTimer();
    stepFailed(link, cause, detail);
  }
}

// ---------------------------------------------------------------- attempts

void Reconnector::schedule(Link link, int cause, const std::string& detail) {
  // Full jitter: the n-th delay anywhere from 0 to first * 2^(n-1), capped.
  long long ceiling = firstMs_;
  // Doubling stops once the cap is reached, so a high attempt count cannot overflow. With 1000
  // first and 60000 longest, three earlier attempts give 8000, and seven stop at 64000, cut to
  // 60000 below.
  for (int n = 0; n < attempt_ && ceiling < longestMs_; ++n) ceiling *= 2;
  if (ceiling > longestMs_) ceiling = longestMs_;
  std::uniform_int_distribution<long long> draw(0, ceiling);
  // The timer takes whole seconds, so the draw is rounded to the nearest: 3400 ms becomes 3 s, and
  // anything under 500 ms fires without a wait. The report gives the rounded delay.
  const int seconds = static_cast<int>((draw(random_) + 500) / 1000);
  phase_ = Phase::Waiting;
  arm(seconds);
  // Names the attempt that will follow the wait, one more than those already begun. The handler
  // runs last, with the phase and timer already in place.
  report(ZEL_RECONNECT_WAITING, link, cause, detail, attempt_ + 1, seconds * 1000);
}

void Reconnector::arm(int seconds) {
  if (!timer_) {
    const ConnectionHandlers handlers = {timerConnected, timerDisconnected, timerMessage};
    timer_ = self_.newSocket(handlers);
    timer_->setTimerHook(onTimer, this);
  }
  if (timer_->handle() != nullptr) self_.netConfig().timeout(timer_->handle(), seconds);
}

void Reconnector::stopTimer() {
  // Released, not just cancelled: it holds a connection's buffers.
  timer_.reset();
  // A failure waiting to be reported depends on the timer, so it is cancelled with it.
  lateFailure_ = false;
}

void Reconnector::onTimer(void* data) {
  Reconnector* self = static_cast<Reconnector*>(data);
  // Spans all of expired(), which can reach the application's handler through report().
  const InstanceUse use(&self->self_);
  self->expired();
}

void Reconnector::failLater(Link link, int cause, const std::string& detail) {
  // Has to precede the assignments below, since stopTimer() clears lateFailure_.
  stopTimer();
  phase_ = Phase::Waiting;
  lateFailure_ = true;
  lateLink_ = link;
  lateCause_ = cause;
  lateDetail_ = detail;
  arm(0);
}

void Reconnector::expired() {
  if (!enabled_) return;
  // A postponed failure is dealt with before the phase is looked at: it borrows Phase::Waiting,
  // which would otherwise start an attempt and count it.
  if (lateFailure_) {
    lateFailure_ = false;
    return stepFailed(lateLink_, lateCause_, lateDetail_);
  }
  switch (phase_) {
    case Phase::Idle: return;
    // Counted when the wait ends, so attempt_ is the number of attempts begun, and the first one
    // runs as 1.
    case Phase::Waiting: ++attempt_; return startAttempt();
    default: break;
  }
  // Both tables are indexed by the value of Phase, with Idle and Waiting first; a change to that
  // enum's order must be made here too.
  static const char* const kSteps[] = {"", "", "connect", "login", "enter"};
  const int limits[] = {0, 0, self_.connectLimitMs, self_.loginLimitMs, self_.enterLimitMs};
  const int step = static_cast<int>(phase_);
  const std::string detail = std::string("no outcome of the reconnection's ") + kSteps[step] +
                             " within " + std::to_string(ZELInstance_::limitSeconds(limits[step])) +
                             " s";
  // Whatever it was waiting for is abandoned; a late answer stays its own.
  const Link link = phase_ == Phase::Entering ? Link::World : Link::Universe;
  // A late enter costs just the world connection and keeps the login. A late connect or login
  // drops the universe, so the next attempt connects afresh.
  if (phase_ == Phase::Entering) {
    release(Link::World);
  } else {
    release(Link::Universe);
  }
  self_.diagnostics.fail(detail);
  stepFailed(link, ZEL_RC_TIMEOUT, detail);
}

// Looks at what is missing now, not at what was lost when the wait began, and resumes at the
// earliest missing step: connect, login or enter. If everything is back in the meantime, it
// finishes as restored.
void Reconnector::startAttempt() {
  if (!universeNeeded() && !worldNeeded()) return finish();
  if (self_.universe() != nullptr && self_.universeReady) {
    if (!loggedIn_) return loginStep();
    return enterStep();
  }
  connectStep();
}

void Reconnector::connectStep() {
  if (self_.universeHost.empty()) {
    return giveUp(Link::Universe, ZEL_RC_NOT_IN_UNIVERSE,
                  "no universe to reconnect to: zel_connect_universe was never called");
  }
  phase_ = Phase::Connecting;
  made_[0] = true;
  // Remembered so that failureSince() can tell whether this step recorded a failure of its own.
  failuresBefore_ = self_.diagnostics.failures();
  // Armed before connecting, because the outcome may arrive from inside connectSocket() and go on
  // to the next step, whose timer would be overwritten by arming afterwards.
  arm(ZELInstance_::limitSeconds(self_.connectLimitMs));
  const unsigned ticket = prepareUniverseConnect(self_);
  ticket_ = ticket;
  // Registered before the connect for the same reason: outcome() must already recognize the
  // ticket.
  own(kConnect, ticket);
  const int r = self_.connectSocket(self_.universe(), self_.universeHost.c_str(),
                                    static_cast<unsigned short>(self_.universePort));
  // A failure the back end reported from inside connect has been handled.
  if (r != 0 && r != -2 && phase_ == Phase::Connecting && ticket_ == ticket) {
    release(Link::Universe);
    stopTimer();
    stepFailed(Link::Universe, ZEL_RC_CONNECTION_ERROR,
               failureSince(failuresBefore_, "the universe connect could not be started"));
  }
}

void Reconnector::loginStep() {
  if (!haveLogin_) {
    return giveUp(Link::Universe, ZEL_RC_NOT_IN_UNIVERSE,
                  "no login to repeat: none succeeded on this universe while reconnection was on");
  }
  // Kept only for the universe it was given to (appConnect forgets it on
  // another); checked again here as the last word before it is sent.
  if (loginHost_ != self_.universeHost || loginPort_ != self_.universePort) {
    return giveUp(Link::Universe, ZEL_RC_NOT_IN_UNIVERSE,
                  "no login to repeat: the kept one belongs to another universe");
  }
  phase_ = Phase::LoggingIn;
  failuresBefore_ = self_.diagnostics.failures();
  arm(ZELInstance_::limitSeconds(self_.loginLimitMs));
  unsigned ticket = 0;
  const int rc =
      sendLoginRequest(self_, user_.c_str(), password_.c_str(), avatar_.c_str(), &ticket);
  if (rc != 0) {
    // After a login that could not be sent, the universe goes too, so the next attempt begins with
    // a new connection.
    release(Link::Universe);
    stopTimer();
    return stepFailed(Link::Universe, rc, failureSince(failuresBefore_, "the login was not sent"));
  }
  ticket_ = ticket;
  own(kLogin, ticket);
}

void Reconnector::enterStep() {
  phase_ = Phase::Entering;
  made_[1] = true;
  // Tells finish() to send the remembered state again and to name the world in its report.
  worldRestored_ = true;
  failuresBefore_ = self_.diagnostics.failures();
  arm(ZELInstance_::limitSeconds(self_.enterLimitMs));
  unsigned ticket = 0;
  const int rc = sendEnterRequest(self_, world_, &ticket);
  // The universe stays up here, so if it is still usable the next attempt goes straight to
  // entering.
  if (rc != 0) {
    stopTimer();
    return stepFailed(Link::World, rc, failureSince(failuresBefore_, "the enter was not sent"));
  }
  ticket_ = ticket;
  own(kEnter, ticket);
}

void Reconnector::finish() {
  stopTimer();
  // The world connection is new and has not had the application's position and type, so they are
  // sent before the restoration is reported.
  if (worldRestored_ && haveState_ && self_.world() != nullptr) sendState(self_, position_, type_);
  // Opened only to enter again: the application had given it back.
  if (!wantUniverse_ && made_[0]) release(Link::Universe);
  // Copied, because the fields are reset before the handler runs; it then finds the reconnector
  // idle.
  const int attempts = attempt_;
  const Link link = worldRestored_ ? Link::World : Link::Universe;
  phase_ = Phase::Idle;
  // Kept for lost(), which continues from this count if the connection drops again soon.
  lastAttempts_ = attempt_;
  restoredAt_ = self_.clock.now();
  attempt_ = 0;
  made_[0] = made_[1] = false;
  worldRestored_ = false;
  report(ZEL_RECONNECT_RESTORED, link, 0, "", attempts, 0);
}

// Ends a restoration whose purpose is gone after the application left, entered elsewhere or closed
// the universe. It does so without a report, and not while something wanted is still missing.
void Reconnector::reconsider() {
  if (phase_ == Phase::Idle || universeNeeded() || worldNeeded()) return;
  // The world's socket can exist before its enter is answered, so worldNeeded() may already be
  // false; the step must still run to its outcome.
  if (phase_ == Phase::Entering && !world_.empty()) return;
  stopTimer();
  if (!wantUniverse_ && made_[0]) release(Link::Universe);
  phase_ = Phase::Idle;
  attempt_ = 0;
  made_[0] = made_[1] = false;
}

void Reconnector::stepFailed(Link link, int cause, const std::string& detail) {
  // Refusals that another attempt cannot change.
  if (cause == ZEL_RC_INVALID_LOGIN || cause == ZEL_RC_NOT_FOUND || cause == ZEL_RC_LOGIN_REFUSED) {
    return giveUp(link, cause, detail);
  }
  // Zero means no limit. With a limit of 3, the failure of the third attempt gives up, while that
  // of the second schedules another.
  if (attempts_ > 0 && attempt_ >= attempts_) return giveUp(link, cause, detail);
  schedule(link, cause, detail);
}

void Reconnector::giveUp(Link link, int cause, const std::string& detail) {
  stopTimer();
  phase_ = Phase::Idle;
  const int attempts = attempt_;
  attempt_ = 0;
  // Tested before wantUniverse_ is cleared below: a universe the application still wants stays
  // open, and one opened just to reach the world is closed.
  if (!wantUniverse_ && made_[0]) release(Link::Universe);
  made_[0] = made_[1] = false;
  // Nothing is restored any more until the application connects again.
  wantUniverse_ = false;
  world_.clear();
  if (cause == ZEL_RC_INVALID_LOGIN || cause == ZEL_RC_NOT_FOUND || cause == ZEL_RC_LOGIN_REFUSED) {
    // Refused credentials are forgotten, so they are not sent again; after other causes, such as a
    // timeout, they stay.
    wipeCredentials();
  }
  report(ZEL_RECONNECT_GAVE_UP, link, cause, detail, attempts, 0);
}

// ---------------------------------------------------------------- outcomes

void Reconnector::own(int kind, unsigned ticket) {
  std::vector<unsigned>& list = owned_[slotOf(kind)];
  list.push_back(ticket);
  // Tickets of connections since replaced are never answered.
  if (list.size() > 8) list.erase(list.begin());
}

bool Reconnector::owns(int kind, unsigned ticket) {
  std::vector<unsigned>& list = owned_[slotOf(kind)];
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == ticket) {
      // Removed on the match, so a ticket is recognized once.
      list.erase(it);
      return true;
    }
  }
  return false;
}

// Returns true for an answer to one of the restoration's own requests and false for the
// application's, from which it learns what to restore. An own answer advances the running step if
// it belongs to it; a late one just has its connection tidied up.
bool Reconnector::outcome(int kind, int result, unsigned ticket) {
  // Zero stands for no pending request in pendingLogin_ and pendingEnter_, so it must not reach
  // the comparisons below.
  if (ticket == 0) return false;
  if (!owns(kind, ticket)) {
    // The application's own: what it succeeded in is what is restored.
    if (kind == Response::kLogin && ticket == pendingLogin_) {
      if (result == ZEL_RC_SUCCESS && enabled_) {
        user_ = std::move(pendingUser_);
        password_ = std::move(pendingPassword_);
        avatar_ = std::move(pendingAvatar_);
        // The credentials are tied to the universe that accepted them; loginStep() compares both
        // fields before repeating the login.
        loginHost_ = self_.universeHost;
        loginPort_ = self_.universePort;
        haveLogin_ = true;
        wantUniverse_ = true;
        loggedIn_ = true;
      }
      wipePending();
    } else if (kind == Response::kEnter && ticket == pendingEnter_) {
      if (result == ZEL_RC_SUCCESS && enabled_) world_ = pendingWorld_;
      pendingEnter_ = 0;
    }
    return false;
  }
  // A late answer to an abandoned step carries an older ticket, or finds no step running, and must
  // not move the present one along.
  const bool current = phase_ != Phase::Idle && phase_ != Phase::Waiting && ticket == ticket_;
  // An enter the application has since overruled (it left, or entered
  // elsewhere) must not leave the bot in that world.
  if (!current && kind == Response::kEnter && result == ZEL_RC_SUCCESS &&
      (world_.empty() || pendingEnter_ != 0) && ticket == self_.worldTicket) {
    release(Link::World);
  }
  if (result != ZEL_RC_SUCCESS) {
    // A failed connection is released, so the next attempt sees it missing.
    if (kind == Response::kConnectUniverse && ticket == self_.universeTicket) {
      release(Link::Universe);
    }
    // The ticket comparison spares a world connection that a later enter has opened.
    if (kind == Response::kEnter && ticket == self_.worldTicket) release(Link::World);
  }
  if (!current || !enabled_) return true;
  // The step has its answer, so its time limit ends before the next step or wait arms the timer.
  stopTimer();
  if (kind == Response::kConnectUniverse) {
    if (result != ZEL_RC_SUCCESS) {
      stepFailed(Link::Universe, result,
                 failureSince(failuresBefore_, "the universe connect failed"));
    } else {
      loginStep();
    }
  } else if (kind == Response::kLogin) {
    if (result != ZEL_RC_SUCCESS) {
      // After a refused login the connection is dropped as well; a failed enter leaves the
      // universe up.
      release(Link::Universe);
      stepFailed(Link::Universe, result, failureSince(failuresBefore_, "the login failed"));
    } else {
      loggedIn_ = true;
      if (worldNeeded()) {
        enterStep();
      } else {
        finish();
      }
    }
  } else {
    if (result != ZEL_RC_SUCCESS) {
      stepFailed(Link::World, result, failureSince(failuresBefore_, "the enter failed"));
    } else {
      finish();
    }
  }
  return true;
}

// Prefers the detail recorded since the step began. An unchanged count means that the stored
// detail is from an earlier failure, so the general text is used.
std::string Reconnector::failureSince(unsigned failuresBefore, const std::string& otherwise) const {
  return self_.diagnostics.failures() != failuresBefore ? self_.diagnostics.detail() : otherwise;
}

void Reconnector::report(int what, Link link, int cause, const std::string& detail, int attempt,
                         int delayMs) {
  if (handler_ == nullptr || !enabled_ || self_.destroying()) return;
  zel_reconnect_report r{};
  r.what = what;
  r.connection = static_cast<int>(link);
  r.attempt = attempt;
  r.delay_ms = delayMs;
  r.cause = cause;
  // Points into the caller's string, so the handler must copy it to keep it after returning.
  r.detail = detail.c_str();
  // An exception from the handler is reported and ends here, so the restoration's own callers
  // never see it.
  try {
    handler_(self_.handle(), &r);
  } catch (const std::exception& e) {
    self_.reportHandlerException("reconnect", what, e.what());
  } catch (...) {
    self_.reportHandlerException("reconnect", what, "an exception that is not a std::exception");
  }
}

}  // namespace davize

extern "C" {

int zel_reconnect_set(zel_instance instance, int first_delay_ms, int longest_delay_ms, int attempts,
                      zel_reconnect_handler handler) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  constexpr int kLongest = 86400000;
  // Checked together, so nothing is changed on a refusal: 500 and 400 fail because the longest
  // delay is below the first, while equal delays pass.
  if (first_delay_ms < 1 || longest_delay_ms < first_delay_ms || longest_delay_ms > kLongest ||
      attempts < 0) {
    return self->refuse(ZEL_RC_INVALID_SIZE,
                        "reconnection delays must be 1 to 86,400,000 ms, the longest no shorter "
                        "than the first, and the attempts 0 (no limit) or more");
  }
  return davize::guarded(ZEL_RC_FAILED, [&] {
    self->reconnector().enable(first_delay_ms, longest_delay_ms, attempts, handler);
    return ZEL_RC_SUCCESS;
  });
}

int zel_reconnect_off(zel_instance instance) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  // If reconnection was never set up there is nothing to disable, and the call still succeeds.
  if (self->reconnect) self->reconnect->disable();
  return ZEL_RC_SUCCESS;
}

}  // extern "C"
