// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <new>

#include "instance.h"
#include "zel.h"

namespace davize {

// Runs an exported function's body so that no exception crosses the C
// boundary; only allocation failure can throw inside the library.
template <typename R, typename F>
R guarded(R fallback, F&& body) {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

inline const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace davize

// A null instance, or one a handler has destroyed, is refused with this
// result; otherwise the instance is held (InstanceUse) until the function
// returns.
#define ZEL_INSTANCE_OR(handle, fallback)                          \
  davize::ZELInstance_* self = davize::ZELInstance_::from(handle); \
  if (self == nullptr || self->destroying()) return fallback;      \
  const davize::InstanceUse instanceUse(self)

// For the attribute getters, which an event handler calls for every field:
// they reach no handler and free nothing, so the instance need not be held.
#define ZEL_INSTANCE_READ_OR(handle, fallback)                           \
  const davize::ZELInstance_* self = davize::ZELInstance_::from(handle); \
  if (self == nullptr || self->destroying()) return fallback
