// SPDX-License-Identifier: Apache-2.0
#include "socks.h"

#include <arpa/inet.h>
#include <mbedtls/platform_util.h>

#include <cstdio>

namespace davize {

namespace {

// Runs the client's half of a SOCKS4a or SOCKS5 exchange as a state machine that only builds and
// parses bytes. The constructor either queues the first message in output_ or fails at once. After
// that the caller alternates between sending output_, reporting progress through sent(), and
// feeding replies to consume(), which picks a parser by kind_ and phase_. A parser asks for more
// bytes, queues the next message, finishes or fails. SOCKS5 passes through greeting, optional
// authentication and connect, while SOCKS4a has a single request and reply. Once step_ is kDone or
// kFailed, later input, closure or timeout changes nothing.
void wipe(std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) mbedtls_platform_zeroize(bytes.data(), bytes.size());
  bytes.clear();
}

// Both protocols carry the port high byte first, so 1080 (0x0438) goes out as 04 38 whatever the
// host's byte order.
void putPort(std::vector<unsigned char>& out, unsigned short port) {
  out.push_back(static_cast<unsigned char>(port >> 8));
  out.push_back(static_cast<unsigned char>(port & 0xFF));
}

const char* socks5ReplyText(unsigned code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by its rules";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "an unassigned reply code";
  }
}

// Code 90 is absent because socks4Reply() takes it as success before it asks for any text.
const char* socks4ReplyText(unsigned code) {
  switch (code) {
    case 91: return "request rejected or failed";
    case 92: return "request rejected: it could not reach the client's identd";
    case 93: return "request rejected: identd reported another user id";
    default: return "an unknown reply code";
  }
}

}  // namespace

// Any kind other than kSocks5 is treated as SOCKS4a. The body either queues a first message or
// calls fail(), so usable() gives a firm answer as soon as construction ends.
SocksClient::SocksClient(int kind, const std::string& proxyHost, unsigned short proxyPort,
                         const std::string& targetHost, unsigned short targetPort,
                         const ProxyCredentials& credentials)
    : kind_(kind == kSocks5 ? kSocks5 : kSocks4a),
      proxyHost_(proxyHost),
      proxyPort_(proxyPort),
      targetHost_(targetHost),
      targetPort_(targetPort),
      credentials_(credentials) {
  unsigned char address[16];
  if (targetHost_.empty()) {
    fail("no target host to ask it for");
  } else if (kind_ == kSocks4a) {
    // The address field of a SOCKS4 request is four bytes wide, so an IPv6 literal has no place in
    // it.
    if (inet_pton(AF_INET6, targetHost_.c_str(), address) == 1) {
      fail("SOCKS4a cannot ask for an IPv6 address (" + targetHost_ + "); use SOCKS5");
    } else {
      startSocks4();
    }
  } else if (targetHost_.size() > 255) {
    fail("the target's name is over the 255 bytes SOCKS5 can carry");
  } else if (credentials_.user.size() > 255 || credentials_.password.size() > 255) {
    // SOCKS5 puts each of these lengths in a single byte. The checks here are what make the
    // narrowing casts in startAuthentication() and startConnect() lossless.
    fail("a user name or password is over the 255 bytes SOCKS5 can carry");
  } else {
    startGreeting();
  }
}

SocksClient::~SocksClient() {
  wipe(output_);
  wipe(input_);
}

std::string SocksClient::proxyName() const {
  return std::string(kindName()) + " proxy " + proxyHost_ + " port " + std::to_string(proxyPort_);
}

std::string SocksClient::targetName() const {
  return targetHost_ + " port " + std::to_string(targetPort_);
}

// Emptying output_ along with setting kFailed ensures that no remainder of a request is left to
// send after the exchange has ended.
void SocksClient::fail(const std::string& why) {
  failure_ = proxyName() + ": " + why;
  step_ = kFailed;
  phase_ = kFinished;
  wipe(output_);
}

void SocksClient::sent(std::size_t count) {
  // A count equal to or past the end empties the buffer, so the erase below runs only with a count
  // inside it.
  if (count >= output_.size()) {
    wipe(output_);
    return;
  }
  mbedtls_platform_zeroize(output_.data(), count);
  output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(count));
}

void SocksClient::startSocks4() {
  // SOCKS4a: an address of 0.0.0.x (x not 0) says that the name follows and
  // the proxy resolves it; a dotted address goes as plain SOCKS4.
  unsigned char address[4] = {0, 0, 0, 1};
  // This relies on inet_pton leaving address alone when the text is not dotted IPv4, so a name
  // goes out with 0.0.0.1. For example.org port 443 and no user id the request is 04 01 01 BB 00
  // 00 00 01 00, then the name and a final 00.
  const bool named = inet_pton(AF_INET, targetHost_.c_str(), address) != 1;
  output_ = {4, 1};
  putPort(output_, targetPort_);
  output_.insert(output_.end(), address, address + 4);
  // SOCKS4 has a user id and no password.
  output_.insert(output_.end(), credentials_.user.data(),
                 credentials_.user.data() + credentials_.user.size());
  // The terminator is sent even for an empty user id, because the proxy finds the start of the
  // name by it.
  output_.push_back(0);
  if (named) {
    output_.insert(output_.end(), targetHost_.begin(), targetHost_.end());
    output_.push_back(0);
  }
  phase_ = kConnect;
  step_ = kSend;
}

void SocksClient::startGreeting() {
  // User name and password are offered only when set; the proxy may still
  // choose to ask for none.
  output_ = {5, 1, 0};
  if (!credentials_.user.empty() || !credentials_.password.empty()) {
    // The second byte counts the methods that follow: 05 01 00 without credentials, 05 02 00 02
    // with them.
    output_[1] = 2;
    output_.push_back(2);
  }
  phase_ = kGreeting;
  step_ = kSend;
}

// Each field follows its own length byte, so an empty user name or password is still sent, as
// length 0. step_ is left alone here and in startConnect(): the parser that calls them returns
// kSend and consume() stores it.
void SocksClient::startAuthentication() {
  output_ = {1, static_cast<unsigned char>(credentials_.user.size())};
  output_.insert(output_.end(), credentials_.user.data(),
                 credentials_.user.data() + credentials_.user.size());
  output_.push_back(static_cast<unsigned char>(credentials_.password.size()));
  output_.insert(output_.end(), credentials_.password.data(),
                 credentials_.password.data() + credentials_.password.size());
  phase_ = kAuthentication;
}

void SocksClient::startConnect() {
  output_ = {5, 1, 0};
  unsigned char address[16];
  if (inet_pton(AF_INET, targetHost_.c_str(), address) == 1) {
    output_.push_back(1);
    output_.insert(output_.end(), address, address + 4);
  } else if (inet_pton(AF_INET6, targetHost_.c_str(), address) == 1) {
    output_.push_back(4);
    output_.insert(output_.end(), address, address + 16);
  } else {
    output_.push_back(3);
    output_.push_back(static_cast<unsigned char>(targetHost_.size()));
    output_.insert(output_.end(), targetHost_.begin(), targetHost_.end());
  }
  putPort(output_, targetPort_);
  phase_ = kConnect;
}

// The count is of bytes missing from the current reply, and it is recomputed from input_ on each
// call, so short reads need no extra bookkeeping.
std::size_t SocksClient::wanted() const {
  if (step_ == kDone || step_ == kFailed) return 0;
  const std::size_t have = input_.size();
  std::size_t whole = 2;
  if (kind_ == kSocks4a) {
    whole = 8;
  } else if (phase_ == kConnect) {
    // VER REP RSV ATYP, the address, the port: the length of the address
    // is known only from what came before it.
    whole = 4;
    if (have >= 4) {
      switch (input_[3]) {
        case 1: whole = 4 + 4 + 2; break;
        case 4: whole = 4 + 16 + 2; break;
        // A name's length byte has to arrive before the total is known. For an 11-byte name the
        // caller is asked for 4 bytes, then 1, then 13, which makes 5 + 11 + 2 = 18.
        case 3: whole = have >= 5 ? 5 + input_[4] + 2 : 5; break;
        default: break;
      }
    }
  }
  return whole > have ? whole - have : 0;
}

SocksClient::Step SocksClient::consume(const unsigned char* data, std::size_t length) {
  if (step_ == kDone || step_ == kFailed) return step_;
  input_.insert(input_.end(), data, data + length);
  if (kind_ == kSocks4a) {
    step_ = socks4Reply();
  } else if (phase_ == kGreeting) {
    step_ = greetingReply();
  } else if (phase_ == kAuthentication) {
    step_ = authenticationReply();
  } else {
    step_ = connectReply();
  }
  // The parsers index from the start of input_, so a finished reply must go before the next one
  // arrives. Bytes past the reply's end would be lost here too, which is why reads must stay
  // within wanted(). On kNeedMore the partial reply is kept.
  if (step_ == kSend || step_ == kDone) wipe(input_);
  return step_;
}

std::string SocksClient::firstBytes() const {
  std::string text;
  for (std::size_t i = 0; i < input_.size() && i < 8; ++i) {
    // Room for a space, two digits and the terminating zero. A reply of 5 and 255 reads "05 FF".
    char hex[4];
    std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : " %02X", input_[i]);
    text += hex;
  }
  return text;
}

SocksClient::Step SocksClient::socks4Reply() {
  if (input_.size() < 8) return kNeedMore;
  if (input_[0] != 0) {
    fail("did not answer as a SOCKS4a proxy (its reply began " + firstBytes() + ")");
    return kFailed;
  }
  const unsigned code = input_[1];
  // Eight bytes are awaited but only the first two are examined; the port and address after them
  // are not used.
  if (code == 90) {
    phase_ = kFinished;
    return kDone;
  }
  fail("refused to connect to " + targetName() + ": " + socks4ReplyText(code) + " (reply " +
       std::to_string(code) + ")");
  return kFailed;
}

SocksClient::Step SocksClient::greetingReply() {
  if (input_.size() < 2) return kNeedMore;
  if (input_[0] != 5) {
    fail("did not answer as a SOCKS5 proxy (its reply began " + firstBytes() + ")");
    return kFailed;
  }
  const unsigned method = input_[1];
  const bool offeredPassword = !credentials_.user.empty() || !credentials_.password.empty();
  // A proxy may pick "no authentication" even when a password was offered, and the credentials are
  // then never sent.
  if (method == 0) {
    startConnect();
    return kSend;
  }
  // Method 2 counts only if the greeting offered it; otherwise it falls through to the "not
  // offered" failure.
  if (method == 2 && offeredPassword) {
    startAuthentication();
    return kSend;
  }
  if (method == 0xFF) {
    fail(offeredPassword
             ? "accepts none of the authentication methods offered (none, user name and password)"
             : "requires authentication (it accepts no connection without it); set a user name "
               "and password with zel_proxy_credentials_set");
    return kFailed;
  }
  fail("chose authentication method " + std::to_string(method) + ", which was not offered");
  return kFailed;
}

SocksClient::Step SocksClient::authenticationReply() {
  if (input_.size() < 2) return kNeedMore;
  // RFC 1929 says version 1; some proxies answer with SOCKS's own 5.
  if (input_[0] != 1 && input_[0] != 5) {
    fail("did not answer the user name and password as a SOCKS5 proxy (its reply began " +
         firstBytes() + ")");
    return kFailed;
  }
  if (input_[1] != 0) {
    fail("refused the user name and password (status " + std::to_string(input_[1]) + ")");
    return kFailed;
  }
  startConnect();
  return kSend;
}

SocksClient::Step SocksClient::connectReply() {
  if (input_.size() >= 2 && input_[0] != 5) {
    fail("did not answer as a SOCKS5 proxy (its reply began " + firstBytes() + ")");
    return kFailed;
  }
  // A refusal is reported from its first two bytes, so its code is not lost if the proxy closes
  // without sending the rest.
  if (input_.size() >= 2 && input_[1] != 0) {
    const unsigned code = input_[1];
    fail("refused to connect to " + targetName() + ": " + socks5ReplyText(code) + " (reply " +
         std::to_string(code) + ")");
    return kFailed;
  }
  // This must come before the wanted() test. An unknown address type leaves the expected length at
  // 4, so wanted() would return 0 and the reply would pass as complete.
  if (input_.size() >= 4 && input_[3] != 1 && input_[3] != 3 && input_[3] != 4) {
    fail("did not answer as a SOCKS5 proxy (its reply began " + firstBytes() + ")");
    return kFailed;
  }
  // wanted() sizes the reply by phase_, so phase_ has to stay kConnect until after this call.
  if (wanted() > 0) return kNeedMore;
  phase_ = kFinished;
  return kDone;
}

// An outcome already reached stands: a close after success or failure does not overwrite it, and
// timedOut() follows the same rule.
void SocksClient::closed() {
  if (step_ == kDone || step_ == kFailed) return;
  fail("closed the connection before it had answered the request for " + targetName());
}

void SocksClient::timedOut(int seconds) {
  if (step_ == kDone || step_ == kFailed) return;
  fail("did not answer the request for " + targetName() + " within " + std::to_string(seconds) +
       " s");
}

}  // namespace davize
