// SPDX-License-Identifier: Apache-2.0
#include "secret.h"

#include <mbedtls/platform_util.h>

#include <cstring>

namespace davize {

void Secret::assign(const char* text, std::size_t length) {
  wipe();
  if (text == nullptr || length == 0) return;
  bytes_.reset(new char[length + 1]);
  std::memcpy(bytes_.get(), text, length);
  bytes_[length] = '\0';
  size_ = length;
}

void Secret::wipe() noexcept {
  // A plain memset just before the memory is freed could be optimised away; this call is not. The
  // extra byte is the terminator.
  if (bytes_) mbedtls_platform_zeroize(bytes_.get(), size_ + 1);
  bytes_.reset();
  size_ = 0;
}

}  // namespace davize
