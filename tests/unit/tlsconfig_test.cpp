// SPDX-License-Identifier: Apache-2.0
// The TLS configuration built from a trust bundle: a bundle that parses only
// in part trusts less than its author meant, and must be refused.
#include "tlsconfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "handlers.h"

namespace {

std::string builtInUniverseBundle() {
  const char* text = reinterpret_cast<const char*>(davize::universeCert);
  return std::string(text, strnlen(text, davize::universeCertLength));
}

struct BundleCase {
  const char* name;
  std::string pem;
  bool accepted;
  const char* step;  // part of the failed step's words
};

TEST(TlsClientConfig, BuildsOnlyFromABundleWhoseEveryCertificateParses) {
  const std::string good = builtInUniverseBundle();
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  const BundleCase cases[] = {
      {"the built-in bundle", good, true, ""},
      {"a good certificate, then a broken one", good + broken, false, "does not parse"},
      {"a broken certificate, then a good one", broken + good, false, "does not parse"},
      {"only a broken certificate", broken, false, "mbedtls_x509_crt_parse"},
  };
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const char* step = "";
    int code = 0;
    auto config = davize::TlsClientConfig::build(
        reinterpret_cast<const unsigned char*>(c.pem.c_str()), c.pem.size() + 1, &step, &code);
    EXPECT_EQ(config != nullptr, c.accepted);
    if (!c.accepted) {
      EXPECT_NE(std::strstr(step, c.step), nullptr) << step;
      EXPECT_LT(code, 0);
    }
  }
}

}  // namespace
