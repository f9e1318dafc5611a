// SPDX-License-Identifier: Apache-2.0
#include "fake_net.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "instance.h"

namespace zeltest {

namespace {
// Implements an in-memory network back end through a table of static callbacks, plus helpers that
// build and split big-endian messages. The library passes the FakeNet back as context when it
// creates a socket or waits, and the Handle returned by create to the per-socket calls. Handles
// die in destroy, while the FakeSocket records stay in the FakeNet for later inspection. Incoming
// bytes go from deliver through a notification to recv; outgoing bytes collect in send until
// takeSent or takeFrames picks them up.
struct Handle {
  FakeNet* net;
  FakeSocket* socket;
};
}  // namespace

// Any other character is skipped without ending a pair, so "0 5" gives the single byte 05, while
// "7F 0" throws.
Bytes hex(const std::string& text) {
  Bytes out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      continue;
    value = value * 16 + static_cast<unsigned>(d);
    if (++digits == 2) {
      out.push_back(static_cast<char>(value));
      value = 0;
      digits = 0;
    }
  }
  if (digits != 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string toHex(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The cast keeps a byte such as FF from being sign-extended and printed as FFFFFFFF where char
    // is signed.
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  return out;
}

FakeNet::FakeNet() = default;
FakeNet::~FakeNet() = default;

zel_net_config FakeNet::table() {
  zel_net_config t{};
  t.create = create;
  t.destroy = destroy;
  t.connect = connect;
  t.send = send;
  t.recv = recv;
  t.timeout = timeout;
  // Read when the table is built, so hasWait must be set before table() or createInstance().
  t.wait = hasWait ? wait : nullptr;
  t.context = this;
  return t;
}

zel_instance FakeNet::createInstance() {
  const zel_net_config t = table();
  zel_instance instance = zel_create(&t);
  // The clock keeps a pointer to this object, which must therefore outlive the instance's use of
  // it.
  davize::ZELInstance_::from(instance)->clock = davize::Clock{clock, this};
  return instance;
}

std::time_t FakeNet::clock(void* context) { return static_cast<FakeNet*>(context)->now; }

void* FakeNet::create(void* connection, void* context) {
  FakeNet* net = static_cast<FakeNet*>(context);
  net->sockets.push_back(std::unique_ptr<FakeSocket>(new FakeSocket()));
  // Grows in step with sockets, because takeSent looks up its offset by socket index.
  net->takenPerSocket_.push_back(0);
  FakeSocket* s = net->sockets.back().get();
  s->connection = connection;
  s->index = static_cast<int>(net->sockets.size() - 1);
  net->calls.push_back("create " + std::to_string(s->index));
  return new Handle{net, s};
}

void FakeNet::destroy(void* handle) {
  Handle* h = static_cast<Handle*>(handle);
  h->socket->destroyed = true;
  h->socket->destroyCalls++;
  h->socket->timer = -1;
  h->net->calls.push_back("destroy " + std::to_string(h->socket->index));
  delete h;
}

int FakeNet::connect(void* handle, const char* host, unsigned short port) {
  Handle* h = static_cast<Handle*>(handle);
  FakeNet* net = h->net;
  FakeSocket* s = h->socket;
  s->host = host;
  s->port = port;
  net->calls.push_back("connect " + std::to_string(s->index) + " " + s->host + ":" +
                       std::to_string(port));
  // Read before notifying, so a handler that changes connectResult affects only later connects.
  const int result = net->connectResult;
  // The handle may be destroyed by the notification: keep nothing of it.
  if (net->notifyConnectInside)
    zel_net_notify(s->connection, ZEL_NET_NOTIFY_CONNECT, net->connectNotifyValue);
  return result;
}

int FakeNet::send(void* handle, const char* data, unsigned int length) {
  Handle* h = static_cast<Handle*>(handle);
  FakeNet* net = h->net;
  FakeSocket* s = h->socket;
  if (net->record) {
    s->sendLengths.push_back(length);
    net->calls.push_back("send " + std::to_string(s->index) + " " + std::to_string(length));
  }
  int r = static_cast<int>(length);
  if (!net->sendScript.empty()) {
    r = net->sendScript.front();
    net->sendScript.pop_front();
    // A script entry is capped at the offer: for 10 bytes, 4 accepts 4 and 50 accepts 10. Zero or
    // negative entries are returned as they are and store nothing.
    if (r > static_cast<int>(length)) r = static_cast<int>(length);
  }
  if (r > 0 && net->record) s->sent.append(data, static_cast<std::size_t>(r));
  return r;
}

int FakeNet::recv(void* handle, char* buffer, unsigned int size) {
  Handle* h = static_cast<Handle*>(handle);
  FakeSocket* s = h->socket;
  if (s->incoming.empty()) return s->endOfStream ? 0 : -2;
  Bytes& chunk = s->incoming.front();
  // At most one chunk is read per call, and a remainder stays at the front: 5 queued bytes read
  // with size 2 come out as 2, 2 and 1.
  const std::size_t n = std::min<std::size_t>(size, chunk.size());
  std::memcpy(buffer, chunk.data(), n);
  chunk.erase(0, n);
  if (chunk.empty()) s->incoming.pop_front();
  return static_cast<int>(n);
}

int FakeNet::timeout(void* handle, int seconds) {
  Handle* h = static_cast<Handle*>(handle);
  h->socket->timeoutCalls++;
  // Any negative argument disarms the timer, though the call log keeps the value as passed.
  h->socket->timer = seconds < 0 ? -1 : seconds;
  h->net->calls.push_back("timeout " + std::to_string(h->socket->index) + " " +
                          std::to_string(seconds));
  return 0;
}

int FakeNet::wait(void* context, int milliseconds) {
  FakeNet* net = static_cast<FakeNet*>(context);
  net->waitCalls++;
  net->waitMilliseconds.push_back(milliseconds);
  // The clock moves before the scripted steps run, so they see the new time.
  net->now += net->secondsPerWait;
  if (!net->duringWait.empty()) {
    // The step leaves the queue before it runs, so it can queue further steps or cause a nested
    // wait without being run twice.
    std::function<void()> step = std::move(net->duringWait.front());
    net->duringWait.pop_front();
    step();
  }
  if (net->everyWait) net->everyWait();
  return net->waitResult;
}

void FakeNet::notify(FakeSocket& s, int type, int value) {
  zel_net_notify(s.connection, type, value);
}

void FakeNet::deliver(FakeSocket& s, const Bytes& bytes) {
  // Queued before the notification, since the library may call recv from inside it.
  s.incoming.push_back(bytes);
  notify(s, ZEL_NET_NOTIFY_READ_READY);
}

// A 300-byte body gets the prefix 01 2C.
Bytes framed(const Bytes& body) {
  Bytes frame;
  frame.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
  frame.push_back(static_cast<char>(body.size() & 0xFF));
  return frame + body;
}

void FakeNet::deliverFrame(FakeSocket& s, const Bytes& body) { deliver(s, framed(body)); }

Bytes FakeNet::takeSent(FakeSocket& s) {
  // Only this offset advances; sent keeps the whole history.
  std::size_t& taken = takenPerSocket_.at(static_cast<std::size_t>(s.index));
  Bytes out = s.sent.substr(taken);
  taken = s.sent.size();
  return out;
}

// The bytes count as taken even when this throws, so a second call won't return them. The sent
// bytes 00 02 41 42 00 00 give two bodies, "AB" and an empty one.
std::vector<Bytes> FakeNet::takeFrames(FakeSocket& s) {
  const Bytes bytes = takeSent(s);
  std::vector<Bytes> frames;
  std::size_t i = 0;
  while (i + 2 <= bytes.size()) {
    const std::size_t n =
        (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (i + 2 + n > bytes.size()) throw std::runtime_error("incomplete frame sent");
    frames.push_back(bytes.substr(i + 2, n));
    i += 2 + n;
  }
  // Reached with one byte left over, too few for a length.
  if (i != bytes.size()) throw std::runtime_error("incomplete frame header sent");
  return frames;
}

Body& Body::u8(unsigned v) {
  bytes_.push_back(static_cast<char>(v & 0xFF));
  return *this;
}
// u8 masks each value to its low byte, so 7000 becomes 1B 58.
Body& Body::u16(unsigned v) {
  u8(v >> 8);
  return u8(v);
}
Body& Body::i32(int v) {
  // Unsigned, so the shifts don't depend on the sign; -2 becomes FF FF FF FE.
  const auto u = static_cast<std::uint32_t>(v);
  u8(u >> 24);
  u8(u >> 16);
  u8(u >> 8);
  return u8(u);
}
Body& Body::f32(float v) {
  std::uint32_t bits;
  // Copies the bit pattern instead of converting the value: 1.0f goes out as 3F 80 00 00.
  std::memcpy(&bits, &v, 4);
  return i32(static_cast<int>(bits));
}
Body& Body::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  // The high half goes first, which keeps all eight bytes big-endian.
  i32(static_cast<int>(bits >> 32));
  return i32(static_cast<int>(bits & 0xFFFFFFFFu));
}
// One length byte and no terminator: "abc" becomes 03 61 62 63.
Body& Body::str(const std::string& s) {
  u8(static_cast<unsigned>(s.size()));
  bytes_ += s;
  return *this;
}
// Like str but with a two-byte length, so "abc" starts with 00 03.
Body& Body::lstr(const std::string& s) {
  u16(static_cast<unsigned>(s.size()));
  bytes_ += s;
  return *this;
}
// Adds no length, for fixed-size fields or bytes that already carry their own.
Body& Body::raw(const Bytes& b) {
  bytes_ += b;
  return *this;
}

}  // namespace zeltest
