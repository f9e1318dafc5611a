// SPDX-License-Identifier: Apache-2.0
// Result texts, failure details and the log hook.
#include <cstdio>

#include "api.h"

extern "C" {

// Known codes return string literals that stay valid throughout. Any other code is formatted into
// a buffer, so that text lasts only until the same thread asks about another unknown code.
const char* zel_result_text(int rc) {
  switch (rc) {
    case ZEL_RC_SUCCESS: return "success";
    case ZEL_RC_VERSION_MISMATCH: return "interface version mismatch";
    case ZEL_RC_STRING_TOO_LONG: return "string too long";
    case ZEL_RC_INVALID_LOGIN: return "invalid login (wrong user name or password)";
    case ZEL_RC_ENTER_REFUSED: return "enter refused by the universe";
    case ZEL_RC_NOT_IN_WORLD: return "not in a world";
    case ZEL_RC_CONNECTION_ERROR: return "connection error";
    case ZEL_RC_NOT_IMPLEMENTED: return "not implemented";
    case ZEL_RC_INVALID_INDEX: return "invalid index or instance";
    case ZEL_RC_NOT_ALLOWED: return "not allowed";
    case ZEL_RC_NOT_FOUND: return "not found";
    case ZEL_RC_USER_UNAVAILABLE: return "user unavailable";
    case ZEL_RC_TIMEOUT: return "timed out";
    case ZEL_RC_NOT_IN_UNIVERSE: return "not in a universe";
    case ZEL_RC_INVALID_SIZE: return "invalid size";
    case ZEL_RC_OBJECT_GET_REFUSED: return "object get refused";
    case ZEL_RC_FAILED: return "failed";
    case ZEL_RC_RECURSIVE_WAIT: return "blocking call inside a handler (recursive wait)";
    case ZEL_RC_JOIN_DECLINED: return "join declined";
    case ZEL_RC_LOGIN_REFUSED: return "login refused";
    case ZEL_RC_TLS_ERROR: return "TLS error";
    case ZEL_RC_SETTING_REFUSED: return "setting refused";
    case ZEL_RC_NOT_SUPPORTED: return "not supported";
    case ZEL_RC_INVITE_DECLINED: return "invitation declined";
    case ZEL_RC_OBJECT_REFUSED: return "object refused";
    case ZEL_RC_WORLD_LOGIN_REFUSED: return "world login refused";
    default: break;
  }
  // Per thread: instances may live on different threads.
  static thread_local char unknown[32];
  // The longest case, "unknown result -2147483648", takes 26 characters and a null, which fits the
  // 32 bytes.
  std::snprintf(unknown, sizeof unknown, "unknown result %d", rc);
  return unknown;
}

// Starts recording the session to a path, or stops it when the path is null.
int zel_record(zel_instance instance, const char* path) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  return davize::guarded(ZEL_RC_FAILED, [&] {
    // The current recording is dropped before the new one is created, so if creation fails the
    // instance is left with no recording at all, not with the old one.
    self->diagnostics.setRecording(nullptr);
    if (path == nullptr) return ZEL_RC_SUCCESS;
    std::string error;
    auto recording = davize::SessionRecording::create(path, error);
    if (!recording) {
      // The reason is stored in the diagnostics, where zel_error_detail can read it.
      self->diagnostics.fail(error);
      return ZEL_RC_FAILED;
    }
    self->diagnostics.setRecording(std::move(recording));
    return ZEL_RC_SUCCESS;
  });
}

// Returns text in every case: a bad handle yields a fixed message instead of a result code, so a
// caller can print it without a check.
const char* zel_error_detail(zel_instance instance) {
  ZEL_INSTANCE_OR(instance, "no instance (NULL handle)");
  return self->diagnostics.detail().c_str();
}

// Installs the log handler with its context and level, replacing what was set before.
int zel_log_set(zel_instance instance, zel_log_handler handler, void* context, int level) {
  ZEL_INSTANCE_OR(instance, ZEL_RC_INVALID_INDEX);
  // The level matters only with a handler. A null handler is passed on with whatever level came
  // along, so a caller removing the hook need not supply a valid one.
  if (handler != nullptr && (level < ZEL_LOG_ERROR || level > ZEL_LOG_TRACE)) {
    return ZEL_RC_INVALID_INDEX;
  }
  self->diagnostics.setHook(handler, context, level);
  return ZEL_RC_SUCCESS;
}

}  // extern "C"
