// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The record buffers shrink to an agreed fragment length only with both
// (scripts/build-mbedtls.sh configures them).
#if !defined(MBEDTLS_SSL_MAX_FRAGMENT_LENGTH) || !defined(MBEDTLS_SSL_VARIABLE_BUFFER_LENGTH)
#error "Mbed TLS needs MBEDTLS_SSL_MAX_FRAGMENT_LENGTH and MBEDTLS_SSL_VARIABLE_BUFFER_LENGTH"
#endif

namespace davize {

// The longest record content the client asks servers to send, as offered
// in the hello: a session whose server agrees has 4 KiB record buffers
// after its handshake instead of 16 KiB ones.
constexpr unsigned char kMaxFragmentCode = MBEDTLS_SSL_MAX_FRAG_LEN_4096;
constexpr std::size_t kMaxFragmentLength = 4096;

// What every client TLS session of one trust bundle reads: the settings, the
// parsed trust chain and the random generator the settings name. Nothing
// here changes once built, except the generator's state as sessions draw
// from it, so any number of sessions on the thread that runs their back end
// may share one. Per-session parts (host name, the verify note) are set on
// the session.
class TlsClientConfig {
 public:
  // Null when a set-up step fails: *step names it, *code is Mbed TLS's.
  static std::shared_ptr<const TlsClientConfig> build(const unsigned char* bundle,
                                                      std::size_t length, const char** step,
                                                      int* code);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  const mbedtls_ssl_config* settings() const { return &settings_; }
  // The same settings asking for no smaller records: for a session whose
  // server ignored the request.
  const mbedtls_ssl_config* fullRecordSettings() const { return &fullRecords_; }
  bool isFor(const unsigned char* bundle, std::size_t length) const;

 private:
  TlsClientConfig();

  std::string bundle_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context randomGenerator_;
  mbedtls_ssl_config settings_;
  mbedtls_ssl_config fullRecords_;
  mbedtls_x509_crt trustedCertificates_;
  mbedtls_x509_crl revocationList_;
};

// The configurations a back end's connections share, one per trust bundle,
// kept until the back end goes (and while a connection still holds one).
class TlsConfigs {
 public:
  std::shared_ptr<const TlsClientConfig> get(const unsigned char* bundle, std::size_t length,
                                             const char** step, int* code);
  std::size_t size() const { return built_.size(); }

 private:
  std::vector<std::shared_ptr<const TlsClientConfig>> built_;
};

}  // namespace davize
