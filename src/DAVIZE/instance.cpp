// SPDX-License-Identifier: Apache-2.0
#include "instance.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "ZEL_Net_BSD.h"
#include "packetwriter.h"
#include "reconnect.h"
#include "socket.h"

namespace davize {

void DataEntry::set(std::size_t newLength, const char* source) {
  // A buffer large enough is reused: every object record and terrain node
  // stores one, and a fresh allocation each time showed in the profile.
  // memmove, since source may point into it (an application handing back
  // what zel_data returned).
  if (source != nullptr && buffer && newLength <= capacity) {
    if (newLength > 0) std::memmove(buffer.get(), source, newLength);
    length = newLength;
    return;
  }
  // Copied before the old buffer goes, for the same reason.
  std::unique_ptr<char[]> copy;
  std::size_t copyCapacity = 0;
  if (source != nullptr) {
    // Also for a length of 0: a present but empty buffer differs from none.
    copyCapacity = newLength == 0 ? 1 : newLength;
    copy.reset(new char[copyCapacity]);
    if (newLength > 0) std::memcpy(copy.get(), source, newLength);
  }
  buffer = std::move(copy);
  capacity = copyCapacity;
  length = buffer ? newLength : 0;
}

char* DataEntry::space(std::size_t newLength) {
  if (!buffer || newLength > capacity) {
    capacity = newLength == 0 ? 1 : newLength;
    buffer.reset(new char[capacity]);
  }
  length = newLength;
  return buffer.get();
}

ZELInstance_::ZELInstance_(const zel_net_config* config) {
  if (config != nullptr) {
    netConfig_ = *config;
  } else {
    SelectWaiter::initNetConfig(&netConfig_);
    ownsDefaultBackEnd_ = true;
  }
}

ZELInstance_::~ZELInstance_() {
  // First: its timer is a connection of this back end.
  reconnect.reset();
  universe_.reset();
  world_.reset();
  responses_.clear();
  worldRequests_.clear();
  universeRequests_.clear();
  if (ownsDefaultBackEnd_) SelectWaiter::destroyNetConfig(&netConfig_);
}

void ZELInstance_::requestDestroy() {
  destroying_ = true;
  if (reconnect) reconnect->disable();
  // Nothing more arrives or leaves; the Sockets whose notification is
  // running see themselves gone, as when a handler leaves the world.
  replaceUniverse(nullptr);
  replaceWorld(nullptr);
  universeReady = false;
  worldReady = false;
}

void ZELInstance_::callEvent(zel_event_t event) {
  zel_event_handler handler = eventHandlers[event];
  if (handler == nullptr || destroying_) return;
  ints[ZEL_CURRENT_EVENT] = event;
  try {
    handler(handle(), event);
  } catch (const std::exception& e) {
    reportHandlerException("event", event, e.what());
  } catch (...) {
    reportHandlerException("event", event, "an exception that is not a std::exception");
  }
}

void ZELInstance_::reportHandlerException(const char* kind, int number, const char* what) {
  // Stopped here, where the library's state is whole, rather than at the
  // boundary after unwinding through a connection in mid-message.
  diagnostics.report(ZEL_LOG_ERROR, "the %s %d handler threw: %s", kind, number, what);
}

bool ZELInstance_::callCallback(zel_callback_t callback, int result, int reference) {
  zel_callback_handler handler = callbackHandlers[callback];
  if (handler == nullptr || destroying_) return false;
  ints[ZEL_CURRENT_CALLBACK] = callback;
  try {
    handler(handle(), result, reference);
  } catch (const std::exception& e) {
    reportHandlerException("callback", callback, e.what());
  } catch (...) {
    reportHandlerException("callback", callback, "an exception that is not a std::exception");
  }
  return true;
}

int ZELInstance_::wait(int milliseconds) {
  if (destroying_) return ZEL_RC_INVALID_INDEX;
  if (netConfig_.wait == nullptr) return ZEL_RC_NOT_SUPPORTED;
  if (inWait_) return ZEL_RC_RECURSIVE_WAIT;
  // Cleared however the back end's wait ends, an exception included, or
  // every later wait would be refused as recursive.
  struct InWait {
    bool& flag;
    explicit InWait(bool& f) : flag(f) { flag = true; }
    ~InWait() { flag = false; }
  } inWait(inWait_);
  const int r = netConfig_.wait(netConfig_.context, milliseconds);
  // A handler destroyed the instance: a blocking call waiting here stops.
  if (destroying_) return ZEL_RC_INVALID_INDEX;
  return r == 0 ? ZEL_RC_SUCCESS : ZEL_RC_CONNECTION_ERROR;
}

int ZELInstance_::recordAndSend(Link link, std::unique_ptr<CallbackInfo> info,
                                PacketWriter& writer) {
  const int id = info->transactionId;
  if (link == Link::Universe) {
    universeRequests_[id] = std::move(info);
    return sendToUniverse(writer);
  }
  worldRequests_[id] = std::move(info);
  return sendToWorld(writer);
}

int ZELInstance_::recordAndSend(Link link, zel_callback_t callback, int id, PacketWriter& writer) {
  return recordAndSend(
      link,
      std::unique_ptr<CallbackInfo>(new CallbackInfo(id, callback, ints[ZEL_REFERENCE_NUMBER])),
      writer);
}

std::unique_ptr<CallbackInfo> ZELInstance_::takeUniverseRecord(int id) {
  auto it = universeRequests_.find(id);
  if (it == universeRequests_.end()) return nullptr;
  std::unique_ptr<CallbackInfo> info = std::move(it->second);
  universeRequests_.erase(it);
  return info;
}

std::unique_ptr<CallbackInfo> ZELInstance_::takeWorldRecord(int id) {
  auto it = worldRequests_.find(id);
  if (it == worldRequests_.end()) return nullptr;
  std::unique_ptr<CallbackInfo> info = std::move(it->second);
  worldRequests_.erase(it);
  return info;
}

int ZELInstance_::connectSocket(Socket* socket, const char* host, unsigned short port) {
  const unsigned failuresBefore = diagnostics.failures();
  const int proxy = ints[ZEL_PROXY_TYPE];
  if (proxy == ZEL_PROXY_SOCKS4A || proxy == ZEL_PROXY_SOCKS5) {
    if (!validPort(ints[ZEL_PROXY_PORT])) {
      diagnostics.fail("proxy port " + std::to_string(ints[ZEL_PROXY_PORT]) +
                       " is outside 1 to 65535");
      return -1;
    }
    const std::string proxyHost = strings[ZEL_PROXY_HOST].str();
    if (proxyHost.empty()) {
      diagnostics.fail("a proxy is selected but ZEL_PROXY_HOST is empty");
      return -1;
    }
    const unsigned short proxyPort = static_cast<unsigned short>(ints[ZEL_PROXY_PORT]);
    const int r = socket->connectThroughProxy(proxy, host, port, proxyHost.c_str(), proxyPort,
                                              proxyCredentials);
    if (r != 0 && r != -2 && diagnostics.failures() == failuresBefore) {
      ConnectFailure failure;
      if (r > 0) failure.systemError = r;
      diagnostics.fail(std::string("could not reach the ") +
                       (proxy == ZEL_PROXY_SOCKS5 ? "SOCKS5" : "SOCKS4a") +
                       " proxy: " + describeConnectFailure(failure, proxyHost, proxyPort));
    }
    return r;
  }
  const std::string target = host;
  const int r = socket->connectToHost(host, port);
  // The socket may be gone: a failure the back end did not explain is
  // explained from its result alone.
  if (r != 0 && r != -2 && diagnostics.failures() == failuresBefore) {
    ConnectFailure failure;
    if (r > 0) failure.systemError = r;
    diagnostics.fail(describeConnectFailure(failure, target, port));
  }
  return r;
}

std::unique_ptr<Socket> ZELInstance_::newSocket(const ConnectionHandlers& handlers) {
  return std::unique_ptr<Socket>(new Socket(netConfig_, handlers, this, &clock, &diagnostics));
}

namespace {
std::string oversize(PacketWriter& writer) {
  return "a message of " + std::to_string(writer.bodySize()) +
         " bytes is over the 65,535-byte frame limit and was not sent";
}
}  // namespace

int ZELInstance_::sendToUniverse(PacketWriter& writer) {
  if (!universe_ || !universeReady) {
    return refuse(ZEL_RC_NOT_IN_UNIVERSE,
                  "not in a universe (no universe connection, or its TLS handshake has not "
                  "completed)");
  }
  if (!universe_->usable()) {
    return refuse(ZEL_RC_NOT_IN_UNIVERSE, "not in a universe (its connection was lost)");
  }
  // A body the length field cannot describe is refused, never truncated.
  if (universe_->Send(writer) == 0) return ZEL_RC_SUCCESS;
  return refuse(ZEL_RC_INVALID_SIZE, oversize(writer));
}

int ZELInstance_::sendToWorld(PacketWriter& writer) {
  if (!world_ || !worldReady) {
    return refuse(ZEL_RC_NOT_IN_WORLD,
                  "not in a world (no world connection, or its enter has not completed)");
  }
  if (!world_->usable()) {
    return refuse(ZEL_RC_NOT_IN_WORLD, "not in a world (its connection was lost)");
  }
  if (world_->Send(writer) == 0) return ZEL_RC_SUCCESS;
  return refuse(ZEL_RC_INVALID_SIZE, oversize(writer));
}

std::unique_ptr<Response> ZELInstance_::waitForResponse(int kind, unsigned ticket, int seconds,
                                                        int* rc) {
  // However the wait ends, a later outcome of this ticket is nobody's.
  struct Expecting {
    ZELInstance_& self;
    int kind;
    ~Expecting() { self.expectOutcome(kind, 0); }
  } expecting{*this, kind};
  expectOutcome(kind, ticket);
  const std::time_t start = clock.now();
  const ResponseSearch search(kind, static_cast<int>(ticket));
  for (bool first = true;; first = false) {
    // The outcome may already be here (a connect refused inside connect).
    if (!first) {
      const int r = wait(100);
      if (r != 0) {
        if (r == ZEL_RC_RECURSIVE_WAIT) {
          diagnostics.fail(
              "a blocking call inside a handler of the same instance: the request was sent, its "
              "outcome goes to its callback if one is set when it arrives");
        }
        *rc = r;
        return nullptr;
      }
    }
    auto it = std::find_if(responses_.begin(), responses_.end(),
                           [&](const std::unique_ptr<Response>& p) { return search(*p); });
    if (it != responses_.end()) {
      std::unique_ptr<Response> found = std::move(*it);
      responses_.erase(it);
      *rc = ZEL_RC_SUCCESS;
      return found;
    }
    if (!first && clock.now() - start >= seconds) {
      static const char* const kNames[] = {"connect", "login", "enter"};
      diagnostics.fail(std::string("no outcome of the ") + kNames[slot(kind)] + " within " +
                       std::to_string(seconds) + " s");
      *rc = ZEL_RC_TIMEOUT;
      return nullptr;
    }
  }
}

void ZELInstance_::deliverOutcome(zel_callback_t callback, int kind, int result, unsigned ticket) {
  // The reconnection's own requests end there, unseen by the application.
  if (reconnect && reconnect->outcome(kind, result, ticket)) return;
  ++outcomes_;
  if (callCallback(callback, result, 0)) return;
  if (ticket == 0 || tickets_[slot(kind)].waiting != ticket) {
    diagnostics.log(ZEL_LOG_DEBUG, "an outcome (%d) nobody waits for was dropped", result);
    return;
  }
  const ResponseSearch search(kind, static_cast<int>(ticket));
  for (const std::unique_ptr<Response>& r : responses_) {
    if (search(*r)) return;  // the first outcome of a request stands
  }
  responses_.push_back(
      std::unique_ptr<Response>(new Response(kind, result, static_cast<int>(ticket))));
}

void ZELInstance_::dropOutcome(int kind) {
  responses_.erase(
      std::remove_if(responses_.begin(), responses_.end(),
                     [&](const std::unique_ptr<Response>& r) { return r->kind == kind; }),
      responses_.end());
}

void ZELInstance_::sendEnterResult(int result, unsigned ticket) {
  if (result == ZEL_RC_SUCCESS) worldReady = true;
  deliverOutcome(ZEL_CALLBACK_ENTER, Response::kEnter, result, ticket);
}

void ZELInstance_::replaceUniverse(std::unique_ptr<Socket> socket) {
  if (reconnect) reconnect->universeReplaced();
  std::unique_ptr<Socket> old = std::move(universe_);
  universe_ = std::move(socket);
  old.reset();
}

void ZELInstance_::replaceWorld(std::unique_ptr<Socket> socket) {
  worldLoginPending = false;
  std::unique_ptr<Socket> old = std::move(world_);
  world_ = std::move(socket);
  old.reset();
}

Reconnector& ZELInstance_::reconnector() {
  if (!reconnect) reconnect.reset(new Reconnector(*this));
  return *reconnect;
}

void ZELInstance_::raiseLoss(bool universe, Socket* socket, int reason) {
  const Reconnector::Link link = universe ? Reconnector::Link::Universe : Reconnector::Link::World;
  if (reconnect && reconnect->lostDuringRestoration(link, socket, reason)) return;
  callEvent(universe ? ZEL_EVENT_UNIVERSE_DISCONNECT : ZEL_EVENT_WORLD_DISCONNECT);
  // The handler may have destroyed the instance, or turned the policy off.
  if (reconnect) reconnect->lost(link, socket, reason);
}

}  // namespace davize
