// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "secret.h"

namespace davize {

struct ProxyCredentials {
  Secret user;
  Secret password;
};

// The client's side of a SOCKS4a or SOCKS5 (RFC 1928, with RFC 1929's user
// name and password) exchange, on a connection already made to the proxy,
// that asks it to connect to the target. Knows nothing of sockets: the
// caller sends output(), reads at most wanted() bytes (so that nothing of
// the target's own stream is taken) and hands them to consume().
class SocksClient {
 public:
  enum Kind { kSocks4a = 1, kSocks5 = 2 };
  enum Step { kNeedMore, kSend, kDone, kFailed };

  SocksClient(int kind, const std::string& proxyHost, unsigned short proxyPort,
              const std::string& targetHost, unsigned short targetPort,
              const ProxyCredentials& credentials);
  ~SocksClient();
  SocksClient(const SocksClient&) = delete;
  SocksClient& operator=(const SocksClient&) = delete;

  // False when the target cannot be asked for at all (failure() says why);
  // nothing is to be sent then.
  bool usable() const { return step_ != kFailed; }
  // The client's next message; the caller removes what it sent.
  std::vector<unsigned char>& output() { return output_; }
  // Drops what was sent, zeroing it (it may hold the password).
  void sent(std::size_t count);
  std::size_t wanted() const;
  Step consume(const unsigned char* data, std::size_t length);
  bool done() const { return step_ == kDone; }
  // The proxy closed or lost the connection before the exchange ended.
  void closed();
  // The proxy said nothing conclusive within the given time.
  void timedOut(int seconds);
  const std::string& failure() const { return failure_; }
  // "SOCKS5 proxy 127.0.0.1 port 1080": how failures name the proxy.
  std::string proxyName() const;
  const char* kindName() const { return kind_ == kSocks5 ? "SOCKS5" : "SOCKS4a"; }
  const std::string& proxyHost() const { return proxyHost_; }
  unsigned short proxyPort() const { return proxyPort_; }
  std::string targetName() const;

 private:
  enum Phase { kGreeting, kAuthentication, kConnect, kFinished };
  void fail(const std::string& why);
  void startSocks4();
  void startGreeting();
  void startAuthentication();
  void startConnect();
  Step socks4Reply();
  Step greetingReply();
  Step authenticationReply();
  Step connectReply();
  std::string firstBytes() const;

  int kind_;
  std::string proxyHost_;
  unsigned short proxyPort_;
  std::string targetHost_;
  unsigned short targetPort_;
  ProxyCredentials credentials_;
  Phase phase_ = kGreeting;
  Step step_ = kSend;
  std::vector<unsigned char> output_;
  std::vector<unsigned char> input_;
  std::string failure_;
};

}  // namespace davize
