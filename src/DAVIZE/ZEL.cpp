// SPDX-License-Identifier: Apache-2.0
// Lifecycle, handlers, waiting and attributes.
#include <cstring>

#include "api.h"

using davize::guarded;
using davize::ZELInstance_;

namespace {
// The C interface for an instance's lifetime, waiting, handlers and attributes. Most calls turn
// the opaque handle into a ZELInstance_, check the index and then read or write one slot of the
// tables that the message handlers also fill. outOfRange guards those tables with one unsigned
// comparison: -1 becomes 4294967295 and is refused like any index that is too large. Work that can
// throw runs inside guarded, whose first argument is the result given back on failure.
bool outOfRange(int number, int count) {
  return static_cast<unsigned int>(number) >= static_cast<unsigned int>(count);
}
}  // namespace

extern "C" {

// Only an exact match is accepted, so a caller built for a newer or an older version is refused
// alike.
int zel_init(int version) {
  return version == ZEL_VERSION ? ZEL_RC_SUCCESS : ZEL_RC_VERSION_MISMATCH;
}

zel_instance zel_create(const zel_net_config* config) {
  // The type is spelled out because nullptr alone would not deduce to zel_instance.
  return guarded<zel_instance>(nullptr, [&] {
    ZELInstance_* instance = new ZELInstance_(config);
    return instance->handle();
  });
}

// A handle that gives no instance counts as already destroyed and returns success. A second call
// while a requested destroy is still pending returns ZEL_RC_INVALID_INDEX.
int zel_destroy(zel_instance instance) {
  ZELInstance_* self = ZELInstance_::from(instance);
  if (self == nullptr) return ZEL_RC_SUCCESS;
  if (self->destroying()) return ZEL_RC_INVALID_INDEX;
  // From inside a handler: the library code below it still uses the instance.
  if (self->inUse()) {
    self->requestDestroy();
  } else {
    delete self;
  }
  return ZEL_RC_SUCCESS;
}

int zel_wait(zel_instance instance, int milliseconds) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  return guarded(ZEL_RC_CONNECTION_ERROR, [&] { return self->wait(milliseconds); });
}

// There is one handler per event, and a new one replaces the old. The index is checked because a C
// caller can pass any integer as the enum.
int zel_event_set(zel_instance instance, zel_event_t event, zel_event_handler handler) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (outOfRange(event, ZELInstance_::kEventCount)) return ZEL_RC_INVALID_INDEX;
  self->eventHandlers[event] = handler;
  return ZEL_RC_SUCCESS;
}

int zel_callback_set(zel_instance instance, zel_callback_t callback, zel_callback_handler handler) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (outOfRange(callback, ZELInstance_::kCallbackCount)) return ZEL_RC_INVALID_INDEX;
  self->callbackHandlers[callback] = handler;
  return ZEL_RC_SUCCESS;
}

void* zel_user_data(zel_instance instance) {
  ZEL_INSTANCE_READ_OR(instance, nullptr);
  return self->userData;
}

// Has no result to report with, so a bad handle or an instance being destroyed is ignored
// silently.
void zel_user_data_set(zel_instance instance, void* data) {
  ZELInstance_* self = ZELInstance_::from(instance);
  if (self != nullptr && !self->destroying()) self->userData = data;
}

// Returns 0 for a bad handle or index as well as for a stored 0; zel_int_get tells these apart.
int zel_int(zel_instance instance, int attribute) {
  ZEL_INSTANCE_READ_OR(instance, 0);
  if (outOfRange(attribute, ZELInstance_::kIntCount)) return 0;
  return self->ints[attribute];
}

int zel_int_get(zel_instance instance, int attribute, int* value) {
  ZEL_INSTANCE_READ_OR(instance, ZEL_RC_INVALID_INDEX);
  if (outOfRange(attribute, ZELInstance_::kIntCount)) return ZEL_RC_INVALID_INDEX;
  // A null value is allowed, which makes the call a plain check of handle and index.
  if (value != nullptr) *value = self->ints[attribute];
  return ZEL_RC_SUCCESS;
}

int zel_int_set(zel_instance instance, int attribute, int value) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (outOfRange(attribute, ZELInstance_::kIntCount)) return ZEL_RC_INVALID_INDEX;
  self->ints[attribute] = value;
  return ZEL_RC_SUCCESS;
}

double zel_double(zel_instance instance, int attribute) {
  ZEL_INSTANCE_READ_OR(instance, 0.0);
  if (outOfRange(attribute, ZELInstance_::kFloatCount)) return 0.0;
  return self->floats[attribute];
}

int zel_double_get(zel_instance instance, int attribute, double* value) {
  ZEL_INSTANCE_READ_OR(instance, ZEL_RC_INVALID_INDEX);
  if (outOfRange(attribute, ZELInstance_::kFloatCount)) return ZEL_RC_INVALID_INDEX;
  if (value != nullptr) *value = self->floats[attribute];
  return ZEL_RC_SUCCESS;
}

int zel_double_set(zel_instance instance, int attribute, double value) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (outOfRange(attribute, ZELInstance_::kFloatCount)) return ZEL_RC_INVALID_INDEX;
  self->floats[attribute] = value;
  return ZEL_RC_SUCCESS;
}

// Attributes are stored as double, so large values lose precision here: 16777217 comes back as
// 16777216.
float zel_float(zel_instance instance, int attribute) {
  ZEL_INSTANCE_READ_OR(instance, 0.0f);
  if (outOfRange(attribute, ZELInstance_::kFloatCount)) return 0.0f;
  return static_cast<float>(self->floats[attribute]);
}

// Goes through a local double, so the caller's variable is left untouched when the call fails.
int zel_float_get(zel_instance instance, int attribute, float* value) {
  double d = 0.0;
  const int rc = zel_double_get(instance, attribute, &d);
  if (rc == ZEL_RC_SUCCESS && value != nullptr) *value = static_cast<float>(d);
  return rc;
}

int zel_float_set(zel_instance instance, int attribute, float value) {
  return zel_double_set(instance, attribute, static_cast<double>(value));
}

// The pointer leads into the attribute itself, not to a copy, and may become invalid when the
// attribute is next set or cleared, which several message handlers do right after their event. An
// empty attribute gives "", not null.
const char* zel_string(zel_instance instance, int attribute) {
  ZEL_INSTANCE_READ_OR(instance, nullptr);
  if (outOfRange(attribute, ZELInstance_::kStringCount)) return nullptr;
  return self->strings[attribute].c_str();
}

int zel_string_get(zel_instance instance, int attribute, const char** value) {
  ZEL_INSTANCE_READ_OR(instance, ZEL_RC_INVALID_INDEX);
  if (outOfRange(attribute, ZELInstance_::kStringCount)) return ZEL_RC_INVALID_INDEX;
  if (value != nullptr) *value = self->strings[attribute].c_str();
  return ZEL_RC_SUCCESS;
}

void zel_string_set(zel_instance instance, int attribute, const char* value) {
  ZELInstance_* self = ZELInstance_::from(instance);
  if (self == nullptr || self->destroying() || outOfRange(attribute, ZELInstance_::kStringCount)) {
    return;
  }
  // The assignment may allocate and throw, and an exception must not escape into a C caller.
  guarded(0, [&] {
    // Copied up to the NUL, so the caller may reuse its buffer at once.
    self->strings[attribute] = value != nullptr ? value : "";
    return 0;
  });
}

// Hands out the stored buffer without copying it. An object message without data gives a non-null
// pointer and length 0, so test the length, not only the pointer. On a bad index the length is not
// written.
const char* zel_data(zel_instance instance, int attribute, int* length) {
  ZEL_INSTANCE_READ_OR(instance, nullptr);
  if (outOfRange(attribute, ZELInstance_::kDataCount)) return nullptr;
  const davize::DataEntry& entry = self->data[attribute];
  if (length != nullptr) *length = static_cast<int>(entry.length);
  return entry.buffer.get();
}

int zel_data_set(zel_instance instance, int attribute, int length, const char* data) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  if (outOfRange(attribute, ZELInstance_::kDataCount)) return ZEL_RC_INVALID_INDEX;
  // Must come before the cast below, which would turn -1 into an enormous size.
  if (length < 0) return ZEL_RC_INVALID_SIZE;
  return guarded(ZEL_RC_INVALID_SIZE, [&] {
    self->data[attribute].set(static_cast<std::size_t>(length), data);
    return ZEL_RC_SUCCESS;
  });
}

}  // extern "C"
