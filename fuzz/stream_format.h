// SPDX-License-Identifier: Apache-2.0
#pragma once

// The input format of the stream target, shared with the seed generator.
//
// Byte 0 sets the session up: bit 0 makes the world a TLS world, bit 1 keeps
// the instance out of any world (universe only), bit 2 names the world by
// address only (an empty host in the enter reply).
// Every step after it starts with a control byte c:
//   bit 0     the connection: 0 universe, 1 world
//   bits 1-2  0: the next chunkSize(c >> 3) bytes arrive and READ_READY is raised
//             1: the same bytes are queued without a notification, so that
//                one READ_READY later reads several chunks
//             2: a notification, by (c >> 3) & 3: READ_READY at the end of the
//                stream, DISCONNECT, WRITE_READY, CONNECT with value c >> 5
//             3: the clock advances c >> 3 seconds and the timer expires
#include <cstddef>

namespace zelfuzz {

enum : unsigned char { kSetupTlsWorld = 1, kSetupNoWorld = 2, kSetupAddressOnly = 4 };
enum : unsigned char { kOpDeliver = 0, kOpQueue = 1, kOpNotify = 2, kOpTimer = 3 };
enum : unsigned char {
  kNotifyEnd = 0,
  kNotifyDisconnect = 1,
  kNotifyWrite = 2,
  kNotifyConnect = 3
};

// Read sizes from 1 byte to 8 KiB, so that frames arrive both in pieces and
// many at once.
inline std::size_t chunkSize(unsigned n) { return n < 24 ? n + 1 : std::size_t{64} << (n - 24); }

inline unsigned char control(int connection, unsigned op, unsigned argument) {
  return static_cast<unsigned char>((connection & 1) | (op << 1) | (argument << 3));
}

}  // namespace zelfuzz
