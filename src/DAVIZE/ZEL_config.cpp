// SPDX-License-Identifier: Apache-2.0
// Run-time configuration: trust bundles, time limits, the version text.
#include <mbedtls/build_info.h>
#include <mbedtls/x509_crt.h>

#include <cstring>

#include "ZEL_Net_BSD.h"
#include "ZEL_Net_Epoll.h"
#include "api.h"

using davize::guarded;

#ifndef ZEL_VERSION_STRING
// Stands in only when the build does not define the macro, so the version text below still
// compiles.
#define ZEL_VERSION_STRING "unknown"
#endif
#if ZEL_DEVELOPMENT_TRUST
// Chosen at compile time: a build where ZEL_DEVELOPMENT_TRUST is undefined or 0 takes the operator
// text instead.
#define ZEL_TRUST_TEXT "development trust bundles (they trust a locally generated CA)"
#else
#define ZEL_TRUST_TEXT "operator trust bundles"
#endif

extern "C" {

// Checks a PEM bundle by parsing it into a throwaway chain, then keeps the text itself for the
// given trust chain. A null bundle clears the chain, while an empty string is refused. On any
// refusal the bundle set earlier stays in place.
int zel_trust_set(zel_instance instance, int chain, const char* pem) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  // The chain indexes the trust array below, so it must be checked first.
  if (chain != ZEL_TRUST_UNIVERSE && chain != ZEL_TRUST_WORLD) {
    return self->refuse(ZEL_RC_INVALID_INDEX, "no such trust chain");
  }
  if (pem == nullptr) {
    self->trust[chain].clear();
    return ZEL_RC_SUCCESS;
  }
  return guarded(ZEL_RC_FAILED, [&] {
    // Parsed here, so that a bad bundle is refused now rather than at the
    // next handshake; every certificate in it must parse.
    mbedtls_x509_crt parsed;
    mbedtls_x509_crt_init(&parsed);
    // Mbed TLS recognises PEM only when the length counts the terminating null, hence the length +
    // 1 below.
    const std::size_t length = std::strlen(pem);
    const int r = length == 0
                      ? MBEDTLS_ERR_X509_INVALID_FORMAT
                      : mbedtls_x509_crt_parse(&parsed, reinterpret_cast<const unsigned char*>(pem),
                                               length + 1);
    // Freed before the result is looked at, so neither the refusal nor an exception while its text
    // is built can leak the parsed chain.
    mbedtls_x509_crt_free(&parsed);
    if (r != 0) {
      // A positive result counts the certificates that failed while others parsed; a negative one
      // is an error code for the whole input.
      const std::string why = r > 0 ? std::to_string(r) + " certificate(s) in it do not parse"
                                    : davize::tlsErrorText(r);
      return self->refuse(ZEL_RC_TLS_ERROR, "the trust bundle was refused: " + why);
    }
    self->trust[chain] = pem;
    return ZEL_RC_SUCCESS;
  });
}

// Finds the resolver behind the instance's network back end and hands it the server list. With an
// epoll loop that resolver belongs to the loop, so the change reaches every instance sharing it.
int zel_resolver_set(zel_instance instance, const char* servers) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (servers != nullptr && std::strlen(servers) > 1024) {
    return self->refuse(ZEL_RC_STRING_TOO_LONG, "a resolver server list is over 1,024 bytes");
  }
  return guarded(ZEL_RC_FAILED, [&] {
    const zel_net_config& config = self->netConfig();
    davize::Resolver* resolver = nullptr;
    // The wait function identifies the back end, and only a match makes the cast of the context
    // valid. The static_cast fixes the exact signature to compare.
    if (config.wait == static_cast<int (*)(void*, int)>(&davize::SelectWaiter::wait)) {
      resolver = &static_cast<davize::SelectWaiter*>(config.context)->resolver;
    } else if (davize::EpollLoop* loop = davize::EpollLoop::fromConfig(&config)) {
      resolver = &loop->resolver();
    }
    if (resolver == nullptr) {
      return self->refuse(ZEL_RC_NOT_SUPPORTED,
                          "the instance's network back end resolves names itself");
    }
    std::string error;
    if (!resolver->setServers(servers, error)) return self->refuse(ZEL_RC_FAILED, error);
    return ZEL_RC_SUCCESS;
  });
}

int zel_timeout_set(zel_instance instance, int which, int milliseconds) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  // Indexed by the ZEL_TIMEOUT_ constants, so the order here must follow their values.
  int* limits[] = {&self->connectLimitMs, &self->loginLimitMs, &self->enterLimitMs};
  if (which < ZEL_TIMEOUT_CONNECT || which > ZEL_TIMEOUT_ENTER) {
    return self->refuse(ZEL_RC_INVALID_INDEX, "no such time limit");
  }
  // 24 hours is 24 * 60 * 60 * 1000 = 86,400,000 ms; both ends of the range are accepted, and 0 is
  // refused.
  if (milliseconds < 1 || milliseconds > 86400000) {
    return self->refuse(ZEL_RC_INVALID_SIZE, "a time limit must be 1 ms to 24 hours");
  }
  *limits[which] = milliseconds;
  return ZEL_RC_SUCCESS;
}

// Null counts as an empty text, so passing null for both clears the credentials. Both lengths are
// checked before either value is replaced.
int zel_proxy_credentials_set(zel_instance instance, const char* user_name, const char* password) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  const std::size_t userLength = user_name != nullptr ? std::strlen(user_name) : 0;
  const std::size_t passwordLength = password != nullptr ? std::strlen(password) : 0;
  if (userLength > 255 || passwordLength > 255) {
    return self->refuse(
        ZEL_RC_STRING_TOO_LONG,
        "a proxy user name or password is over 255 bytes (the most SOCKS5 carries)");
  }
  return guarded(ZEL_RC_FAILED, [&] {
    self->proxyCredentials.user.assign(user_name, userLength);
    self->proxyCredentials.password.assign(password, passwordLength);
    return ZEL_RC_SUCCESS;
  });
}

// The pieces are string literals joined at compile time, so the result needs no instance, lives as
// long as the program and must not be freed.
const char* zel_version_text(void) {
  return "zel " ZEL_VERSION_STRING " (interface 5); Mbed TLS " MBEDTLS_VERSION_STRING
         "; " ZEL_TRUST_TEXT;
}

}  // extern "C"
