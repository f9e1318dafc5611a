#include "instance.h"

#include <algorithm>
#include <cstring>

#include "ZEL_Net_BSD.h"
#include "packetwriter.h"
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

ZELInstance_::ZELInstance_(const zel_net_config* config) {
  if (config != nullptr) {
    netConfig_ = *config;
  } else {
    SelectWaiter::initNetConfig(&netConfig_);
    ownsDefaultBackEnd_ = true;
  }
}

ZELInstance_::~ZELInstance_() {
  universe_.reset();
  world_.reset();
  responses_.clear();
  worldRequests_.clear();
  universeRequests_.clear();
  if (ownsDefaultBackEnd_) SelectWaiter::destroyNetConfig(&netConfig_);
}

void ZELInstance_::requestDestroy() {
  destroying_ = true;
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
  handler(handle(), event);
}

bool ZELInstance_::callCallback(zel_callback_t callback, int result, int reference) {
  zel_callback_handler handler = callbackHandlers[callback];
  if (handler == nullptr || destroying_) return false;
  ints[ZEL_CURRENT_CALLBACK] = callback;
  handler(handle(), result, reference);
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

void ZELInstance_::recordUniverse(std::unique_ptr<CallbackInfo> info) {
  const int id = info->transactionId;
  universeRequests_[id] = std::move(info);
}

void ZELInstance_::recordWorld(std::unique_ptr<CallbackInfo> info) {
  const int id = info->transactionId;
  worldRequests_[id] = std::move(info);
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
  if (ints[ZEL_PROXY_TYPE] == 1) {
    if (!validPort(ints[ZEL_PROXY_PORT])) return -1;
    return socket->connectToHostSocks4a(host, port, strings[ZEL_PROXY_HOST].c_str(),
                                        static_cast<unsigned short>(ints[ZEL_PROXY_PORT]));
  }
  return socket->connectToHost(host, port);
}

int ZELInstance_::sendToUniverse(PacketWriter& writer) {
  if (!universe_ || !universeReady) return ZEL_RC_NOT_IN_UNIVERSE;
  // A body the length field cannot describe is refused, never truncated.
  return universe_->Send(writer) == 0 ? ZEL_RC_SUCCESS : ZEL_RC_INVALID_SIZE;
}

int ZELInstance_::sendToWorld(PacketWriter& writer) {
  if (!world_ || !worldReady) return ZEL_RC_NOT_IN_WORLD;
  return world_->Send(writer) == 0 ? ZEL_RC_SUCCESS : ZEL_RC_INVALID_SIZE;
}

std::unique_ptr<Response> ZELInstance_::waitForResponse(int kind, int id, int seconds, int* rc) {
  const std::time_t start = clock.now();
  const ResponseSearch search(kind, id);
  for (;;) {
    const int r = wait(100);
    if (r != 0) {
      *rc = r;
      return nullptr;
    }
    auto it = std::find_if(responses_.begin(), responses_.end(),
                           [&](const std::unique_ptr<Response>& p) { return search(*p); });
    if (it != responses_.end()) {
      std::unique_ptr<Response> found = std::move(*it);
      responses_.erase(it);
      *rc = ZEL_RC_SUCCESS;
      return found;
    }
    if (clock.now() - start >= seconds) {
      *rc = ZEL_RC_TIMEOUT;
      return nullptr;
    }
  }
}

void ZELInstance_::deliverOutcome(zel_callback_t callback, int kind, int result) {
  if (callCallback(callback, result, 0)) return;
  responses_.push_back(std::unique_ptr<Response>(new Response(kind, result, 0)));
}

void ZELInstance_::sendEnterResult(int result) {
  if (result == ZEL_RC_SUCCESS) worldReady = true;
  deliverOutcome(ZEL_CALLBACK_ENTER, Response::kEnter, result);
}

void ZELInstance_::replaceUniverse(std::unique_ptr<Socket> socket) {
  std::unique_ptr<Socket> old = std::move(universe_);
  universe_ = std::move(socket);
  old.reset();
}

void ZELInstance_::replaceWorld(std::unique_ptr<Socket> socket) {
  std::unique_ptr<Socket> old = std::move(world_);
  world_ = std::move(socket);
  old.reset();
}

}  // namespace davize
