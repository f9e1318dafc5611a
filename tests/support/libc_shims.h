// SPDX-License-Identifier: Apache-2.0
// libc calls interposed for the back-end test binaries. Each passes through
// to libc unless a test arms it; a test that arms one disarms it again.
#pragma once

#include <string>

namespace shim {
extern int refuseAtOncePort;  // connect() to this port fails with ECONNREFUSED at once
// Names served by the test DNS server (dnsServers()): kTwoAddresses has
// 127.0.0.2 then 127.0.0.3, which connect() sends to 127.0.0.1 port
// firstPort and secondPort; kUnresolvable does not exist.
extern const char* const kTwoAddresses;
extern const char* const kUnresolvable;
extern int firstPort;
extern int secondPort;
extern int connectCalls;  // every TCP connect() in the process, armed or not
// The test DNS server, started at the first call and kept for the process:
// "127.0.0.1:port" for the resolver. Empty when it could not start.
std::string dnsServers();
// socket(): -1 fails creation; a value >= 0 moves the new descriptor there.
// Disarms itself after one call.
extern bool armSocket;
extern int socketResult;
}  // namespace shim
