// SPDX-License-Identifier: Apache-2.0
#include "password.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace zeldev {

// Makes and checks salted password hashes with OpenSSL: hashing draws a fresh salt and derives 32
// bytes from it, and checking repeats the derivation with the stored salt and iteration count. A
// failure inside OpenSSL throws, so callers get no half-made result.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&out[0]), static_cast<int>(n)) != 1)
    throw std::runtime_error("random generator failed");
  return out;
}

static std::string derive(const std::string& password, const std::string& salt, int iterations) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(&out[0])) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

PasswordHash hashPassword(const std::string& password, int iterations) {
  PasswordHash h;
  h.salt = randomBytes(16);
  h.iterations = iterations;
  h.hash = derive(password, h.salt, iterations);
  return h;
}

bool verifyPassword(const std::string& password, const PasswordHash& stored) {
  // A default-constructed hash has zero iterations and is refused here; the size test keeps the
  // comparison below within the stored bytes.
  if (stored.iterations <= 0 || stored.hash.size() != 32) return false;
  std::string h = derive(password, stored.salt, stored.iterations);
  // Takes the same time wherever the bytes first differ.
  return CRYPTO_memcmp(h.data(), stored.hash.data(), h.size()) == 0;
}

}  // namespace zeldev
