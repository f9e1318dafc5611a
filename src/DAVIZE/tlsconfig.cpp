// SPDX-License-Identifier: Apache-2.0
#include "tlsconfig.h"

#include <mbedtls/x509.h>

#include <cstring>

namespace davize {

namespace {
// Fixed and connection-independent: the entropy source makes each seed unique.
const unsigned char kPersonalisation[] = {'z', 'e', 'l', '-', 'c', 'l', 'i', 'e', 'n', 't'};
}  // namespace

TlsClientConfig::TlsClientConfig() {
  mbedtls_ssl_config_init(&settings_);
  mbedtls_ssl_config_init(&fullRecords_);
  mbedtls_x509_crt_init(&trustedCertificates_);
  mbedtls_x509_crl_init(&revocationList_);
  mbedtls_ctr_drbg_init(&randomGenerator_);
  mbedtls_entropy_init(&entropy_);
}

TlsClientConfig::~TlsClientConfig() {
  mbedtls_entropy_free(&entropy_);
  mbedtls_ctr_drbg_free(&randomGenerator_);
  mbedtls_x509_crl_free(&revocationList_);
  mbedtls_x509_crt_free(&trustedCertificates_);
  mbedtls_ssl_config_free(&fullRecords_);
  mbedtls_ssl_config_free(&settings_);
}

bool TlsClientConfig::isFor(const unsigned char* bundle, std::size_t length) const {
  return bundle_.size() == length &&
         (length == 0 || std::memcmp(bundle_.data(), bundle, length) == 0);
}

std::shared_ptr<const TlsClientConfig> TlsClientConfig::build(const unsigned char* bundle,
                                                              std::size_t length, const char** step,
                                                              int* code) {
  std::shared_ptr<TlsClientConfig> c(new TlsClientConfig());
  c->bundle_.assign(reinterpret_cast<const char*>(bundle), length);
  auto failed = [&](const char* name, int r) {
    *step = name;
    *code = r;
    return nullptr;
  };
  int r = mbedtls_ctr_drbg_seed(&c->randomGenerator_, mbedtls_entropy_func, &c->entropy_,
                                kPersonalisation, sizeof kPersonalisation);
  if (r != 0) return failed("mbedtls_ctr_drbg_seed", r);
  r = mbedtls_x509_crt_parse(&c->trustedCertificates_, bundle, length);
  if (r < 0) return failed("mbedtls_x509_crt_parse", r);
  // A positive count is of certificates skipped: the bundle would trust less
  // than its author meant, and a server signed by a skipped authority would
  // be refused for reasons nobody could see.
  if (r > 0) {
    return failed("the trust bundle (a certificate in it does not parse)",
                  MBEDTLS_ERR_X509_INVALID_FORMAT);
  }
  for (mbedtls_ssl_config* settings : {&c->settings_, &c->fullRecords_}) {
    r = mbedtls_ssl_config_defaults(settings, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0) return failed("mbedtls_ssl_config_defaults", r);
    mbedtls_ssl_conf_authmode(settings, MBEDTLS_SSL_VERIFY_REQUIRED);
    // Every session is TLS 1.2, also with a build that offers 1.3.
    mbedtls_ssl_conf_min_tls_version(settings, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_max_tls_version(settings, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_ca_chain(settings, &c->trustedCertificates_, &c->revocationList_);
    mbedtls_ssl_conf_rng(settings, mbedtls_ctr_drbg_random, &c->randomGenerator_);
  }
  // A session's incoming record buffer is sized for the longest record the
  // server may send: 16 KiB unless the server agrees to less, and then it
  // shrinks after the handshake. A session whose server ignores the request
  // changes to fullRecords_ (Socket::runHandshake).
  r = mbedtls_ssl_conf_max_frag_len(&c->settings_, kMaxFragmentCode);
  if (r != 0) return failed("mbedtls_ssl_conf_max_frag_len", r);
  return c;
}

std::shared_ptr<const TlsClientConfig> TlsConfigs::get(const unsigned char* bundle,
                                                       std::size_t length, const char** step,
                                                       int* code) {
  for (const auto& c : built_) {
    if (c->isFor(bundle, length)) return c;
  }
  std::shared_ptr<const TlsClientConfig> c = TlsClientConfig::build(bundle, length, step, code);
  if (c) built_.push_back(c);
  return c;
}

}  // namespace davize
