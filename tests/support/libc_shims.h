// libc calls interposed for the back-end test binaries. Each passes through
// to libc unless a test arms it; a test that arms one disarms it again.
#pragma once

namespace shim {
extern int refuseAtOncePort;             // connect() to this port fails with ECONNREFUSED at once
extern const char* const kTwoAddresses;  // resolves to 127.0.0.1:firstPort, then :secondPort
extern const char* const kUnresolvable;  // getaddrinfo() answers EAI_NONAME
extern int firstPort;
extern int secondPort;
extern int connectCalls;  // every connect() in the process, armed or not
// socket(): -1 fails creation; a value >= 0 moves the new descriptor there.
// Disarms itself after one call.
extern bool armSocket;
extern int socketResult;
}  // namespace shim
