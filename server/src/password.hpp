// SPDX-License-Identifier: Apache-2.0
// Salted, slow password hashes (PBKDF2-HMAC-SHA256).
#pragma once

#include <string>

namespace zeldev {

struct PasswordHash {
  std::string salt;  // 16 random bytes
  std::string hash;  // 32 bytes
  int iterations = 0;
};

constexpr int kDefaultIterations = 210000;
// Only for tests: accounts are created and checked many times per run.
constexpr int kFastIterations = 1000;

PasswordHash hashPassword(const std::string& password, int iterations);
bool verifyPassword(const std::string& password, const PasswordHash& stored);
std::string randomBytes(size_t n);

}  // namespace zeldev
