// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "zel.h"

namespace davize {

// One request in flight that a transaction result will complete.
class CallbackInfo {
 public:
  CallbackInfo(int transactionId, zel_callback_t callback, int reference)
      : transactionId(transactionId), callback(callback), reference(reference) {}
  virtual ~CallbackInfo() = default;

  int transactionId;
  zel_callback_t callback;
  int reference;
};

// Change and delete results carry no id: the record remembers it.
class ObjectCallbackInfo : public CallbackInfo {
 public:
  ObjectCallbackInfo(int transactionId, zel_callback_t callback, int reference, int objectId)
      : CallbackInfo(transactionId, callback, reference), objectId(objectId) {}

  int objectId;
};

}  // namespace davize
