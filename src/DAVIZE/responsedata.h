// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace davize {

// The outcome of a connect, login or enter, queued for a blocking call.
class Response {
 public:
  static constexpr int kConnectUniverse = -1;
  static constexpr int kLogin = 1;
  static constexpr int kEnter = 2;

  Response(int kind, int result, int id) : kind(kind), id(id), result(result) {}
  virtual ~Response() = default;

  int kind;
  int id;
  int result;
};

class ResponseSearch {
 public:
  ResponseSearch(int kind, int id) : kind_(kind), id_(id) {}
  bool operator()(const Response& r) const { return r.kind == kind_ && r.id == id_; }

 private:
  int kind_;
  int id_;
};

}  // namespace davize
