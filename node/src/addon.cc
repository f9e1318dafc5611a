// SPDX-License-Identifier: Apache-2.0
// Node-API binding of libzel. Every bot of one Node environment shares one
// epoll table; libuv watches that table's descriptor and its next timer, so
// the library runs inside Node's own loop and nothing polls on an interval.
//
// The library calls back with attribute numbers only; which attributes make
// up each event and callback is described once, in JavaScript (lib/fields.js,
// from the numbers of the generated lib/header.js), and handed over at load
// time. Values cross as positional arguments, as many as the description has,
// and the JavaScript side builds the plain objects, which V8 does much faster
// than property-by-property creation through Node-API.
//
// A bot keeps the process alive only while JavaScript says it holds it (a
// request pending, or listeners and a live session): the libuv handles are
// unreferenced otherwise, so a forgotten bot never keeps Node running.

#include <napi.h>
#include <uv.h>
#include <zel.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

struct Field {
  char type;  // 'i' integer, 'f' float (as double), 's' string, 'd' data
  int attribute;
};

class Bot;

// Per-environment state (a worker thread has its own): the shared table and
// the two libuv handles that drive it.
struct Loop {
  explicit Loop(napi_env e) : env(e) {}
  ~Loop();

  void ensureStarted();
  void botOpened(Bot* bot);
  void botClosed(Bot* bot);
  void dispatch();
  void rearm();
  void stopHandles();
  void destroyNow(zel_instance instance);
  void setHeld(Bot* bot, bool held);
  void updateRef();
  void leave();
  void flushLogs();

  napi_env env;
  uv_loop_t* uvLoop = nullptr;
  zel_net_config table{};
  bool tableReady = false;
  uv_poll_t* poll = nullptr;
  uv_timer_t* timer = nullptr;
  bool polling = false;
  napi_async_context asyncContext = nullptr;
  napi_ref resource = nullptr;

  std::vector<Bot*> open;                   // bots holding an instance
  std::unordered_set<Bot*> wrappers;        // every native bot alive
  int depth = 0;                            // > 0 while the library runs
  std::size_t instances = 0;
  std::unordered_set<Bot*> held;            // bots that keep the process alive
  std::vector<Bot*> logging;                // bots with log lines to hand on

  std::vector<std::vector<Field>> events;
  std::vector<napi_ref> eventFunctions;  // per event, called with the bot as `this`
  std::vector<std::vector<Field>> callbacks;
};

// Marks a stretch inside the library: log lines are handed on once the
// outermost stretch ends.
class Busy {
 public:
  explicit Busy(Loop* loop) : loop_(loop) { ++loop_->depth; }
  ~Busy() {
    if (--loop_->depth == 0) loop_->leave();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Loop* loop_;
};

void onPoll(uv_poll_t* handle, int, int) { static_cast<Loop*>(handle->data)->dispatch(); }
void onTimer(uv_timer_t* handle) { static_cast<Loop*>(handle->data)->dispatch(); }
void freeHandle(uv_handle_t* handle) { delete handle; }

class Bot : public Napi::ObjectWrap<Bot> {
 public:
  static Napi::Function Define(Napi::Env env);
  explicit Bot(const Napi::CallbackInfo& info);
  ~Bot() override;

  zel_instance instance() const { return instance_; }
  void flushLog();
  // The environment is going away: the instance goes with it, unheard.
  void detach() {
    loop_ = nullptr;
    instance_ = nullptr;
  }

 private:
  static void onEvent(zel_instance instance, zel_event_t event);
  static void onCallback(zel_instance instance, int result, int reference);
  static void onReconnect(zel_instance instance, const zel_reconnect_report* report);
  static void onLog(void* context, int level, const char* line);
  void release();
  void deliver(napi_ref handler, napi_ref receiver, const std::vector<Field>& fields, napi_value* lead,
               std::size_t leadCount);
  void invoke(napi_ref handler, std::size_t argc, napi_value* argv, napi_ref receiver = nullptr);

  Napi::Value close(const Napi::CallbackInfo& info);
  Napi::Value isOpen(const Napi::CallbackInfo& info);
  Napi::Value setInt(const Napi::CallbackInfo& info);
  Napi::Value setDouble(const Napi::CallbackInfo& info);
  Napi::Value setString(const Napi::CallbackInfo& info);
  Napi::Value setData(const Napi::CallbackInfo& info);
  Napi::Value getInt(const Napi::CallbackInfo& info);
  Napi::Value getDouble(const Napi::CallbackInfo& info);
  Napi::Value getString(const Napi::CallbackInfo& info);
  Napi::Value errorDetail(const Napi::CallbackInfo& info);
  Napi::Value call(const Napi::CallbackInfo& info);
  Napi::Value proxyCredentials(const Napi::CallbackInfo& info);
  Napi::Value resolver(const Napi::CallbackInfo& info);
  Napi::Value reconnect(const Napi::CallbackInfo& info);
  Napi::Value reconnectOff(const Napi::CallbackInfo& info);
  Napi::Value hold(const Napi::CallbackInfo& info);
  Napi::Value logLevel(const Napi::CallbackInfo& info);

  Loop* loop_ = nullptr;
  zel_instance instance_ = nullptr;
  Napi::ObjectReference receiver_;  // the JavaScript bot, `this` of the event functions
  Napi::FunctionReference callbackHandler_;
  Napi::FunctionReference reconnectHandler_;
  Napi::FunctionReference logHandler_;
  std::vector<std::pair<int, std::string>> log_;  // lines not handed on yet
};

// ---------------------------------------------------------------- loop

Loop::~Loop() {
  for (Bot* bot : wrappers) {
    if (bot->instance() != nullptr) {
      zel_destroy(bot->instance());
      --instances;
    }
    bot->detach();
  }
  if (poll != nullptr) {
    uv_poll_stop(poll);
    uv_close(reinterpret_cast<uv_handle_t*>(poll), freeHandle);
  }
  if (timer != nullptr) {
    uv_timer_stop(timer);
    uv_close(reinterpret_cast<uv_handle_t*>(timer), freeHandle);
  }
  if (tableReady) zel_net_epoll_destroy(&table);
  for (napi_ref f : eventFunctions) {
    if (f != nullptr) napi_delete_reference(env, f);
  }
  if (asyncContext != nullptr) napi_async_destroy(env, asyncContext);
  if (resource != nullptr) napi_delete_reference(env, resource);
}

void Loop::ensureStarted() {
  if (tableReady) return;
  if (zel_net_epoll_init(&table) != ZEL_RC_SUCCESS) {
    Napi::Error::New(env, "zel: the epoll table cannot be created").ThrowAsJavaScriptException();
    return;
  }
  tableReady = true;
  napi_get_uv_event_loop(env, &uvLoop);
  poll = new uv_poll_t;
  if (uv_poll_init(uvLoop, poll, zel_net_epoll_fd(&table)) != 0) {
    delete poll;
    poll = nullptr;
    Napi::Error::New(env, "zel: libuv cannot watch the epoll descriptor").ThrowAsJavaScriptException();
    return;
  }
  poll->data = this;
  timer = new uv_timer_t;
  uv_timer_init(uvLoop, timer);
  timer->data = this;
  updateRef();

  napi_value object;
  napi_value name;
  napi_create_object(env, &object);
  napi_create_reference(env, object, 1, &resource);
  napi_create_string_utf8(env, "zel", NAPI_AUTO_LENGTH, &name);
  napi_async_init(env, object, name, &asyncContext);
}

void Loop::botOpened(Bot* bot) {
  open.push_back(bot);
  ++instances;
  if (!polling && poll != nullptr) {
    uv_poll_start(poll, UV_READABLE, onPoll);
    polling = true;
  }
}

void Loop::botClosed(Bot* bot) {
  open.erase(std::remove(open.begin(), open.end(), bot), open.end());
  logging.erase(std::remove(logging.begin(), logging.end(), bot), logging.end());
  setHeld(bot, false);
  if (open.empty() && depth == 0) stopHandles();
}

void Loop::setHeld(Bot* bot, bool hold) {
  if (hold) {
    held.insert(bot);
  } else {
    held.erase(bot);
  }
  updateRef();
}

// Referenced handles keep the loop alive; unreferenced ones still deliver
// while something else does.
void Loop::updateRef() {
  auto apply = [this](uv_handle_t* handle) {
    if (handle == nullptr) return;
    if (held.empty()) {
      uv_unref(handle);
    } else {
      uv_ref(handle);
    }
  };
  apply(reinterpret_cast<uv_handle_t*>(poll));
  apply(reinterpret_cast<uv_handle_t*>(timer));
}

void Loop::leave() { flushLogs(); }

void Loop::flushLogs() {
  // A listener may log through another bot or close one: take the list first.
  while (!logging.empty()) {
    std::vector<Bot*> now;
    now.swap(logging);
    for (Bot* bot : now) bot->flushLog();
  }
}

// Stopped handles are inactive, so they no longer keep the process alive.
void Loop::stopHandles() {
  if (poll != nullptr && polling) uv_poll_stop(poll);
  polling = false;
  if (timer != nullptr) uv_timer_stop(timer);
}

void Loop::destroyNow(zel_instance instance) {
  // Inside a handler of this very instance too: see zel_destroy.
  zel_destroy(instance);
  --instances;
}

void Loop::dispatch() {
  if (open.empty()) {
    stopHandles();
    return;
  }
  {
    Napi::HandleScope scope(env);
    // Promise reactions and nextTick callbacks queued by the handlers run as
    // this scope closes, after the wait has returned.
    Napi::CallbackScope callbackScope(env, asyncContext);
    Busy busy(this);
    zel_wait(open.front()->instance(), 0);
  }
  if (open.empty()) {
    stopHandles();
  } else {
    rearm();
  }
}

void Loop::rearm() {
  if (!tableReady || open.empty()) return;
  const int milliseconds = zel_net_epoll_timeout(&table);
  if (milliseconds < 0) {
    uv_timer_stop(timer);
  } else {
    uv_timer_start(timer, onTimer, static_cast<uint64_t>(milliseconds), 0);
  }
}

Loop* loopOf(Napi::Env env) { return env.GetInstanceData<Loop>(); }

// ---------------------------------------------------------------- bot

Napi::Function Bot::Define(Napi::Env env) {
  return DefineClass(env, "NativeBot",
                     {
                         InstanceMethod<&Bot::close>("close"),
                         InstanceMethod<&Bot::isOpen>("isOpen"),
                         InstanceMethod<&Bot::setInt>("setInt"),
                         InstanceMethod<&Bot::setDouble>("setDouble"),
                         InstanceMethod<&Bot::setString>("setString"),
                         InstanceMethod<&Bot::setData>("setData"),
                         InstanceMethod<&Bot::getInt>("getInt"),
                         InstanceMethod<&Bot::getDouble>("getDouble"),
                         InstanceMethod<&Bot::getString>("getString"),
                         InstanceMethod<&Bot::errorDetail>("errorDetail"),
                         InstanceMethod<&Bot::call>("call"),
                         InstanceMethod<&Bot::proxyCredentials>("proxyCredentials"),
                         InstanceMethod<&Bot::resolver>("resolver"),
                         InstanceMethod<&Bot::reconnect>("reconnect"),
                         InstanceMethod<&Bot::reconnectOff>("reconnectOff"),
                         InstanceMethod<&Bot::hold>("hold"),
                         InstanceMethod<&Bot::logLevel>("logLevel"),
                     });
}

Bot::Bot(const Napi::CallbackInfo& info) : Napi::ObjectWrap<Bot>(info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsObject() || !info[1].IsFunction()) {
    Napi::TypeError::New(env, "NativeBot(bot, onCallback[, onReconnect[, onLog]])").ThrowAsJavaScriptException();
    return;
  }
  Loop* loop = loopOf(env);
  loop->wrappers.insert(this);
  loop_ = loop;
  loop->ensureStarted();
  if (env.IsExceptionPending()) return;
  instance_ = zel_create(&loop->table);
  if (instance_ == nullptr) {
    Napi::Error::New(env, "zel: out of memory").ThrowAsJavaScriptException();
    return;
  }
  zel_user_data_set(instance_, this);
  for (std::size_t e = 0; e < loop->events.size(); ++e) {
    zel_event_set(instance_, static_cast<zel_event_t>(e), onEvent);
  }
  // Every callback set: connect, login and enter then never block the loop.
  for (std::size_t c = 0; c < loop->callbacks.size(); ++c) {
    zel_callback_set(instance_, static_cast<zel_callback_t>(c), onCallback);
  }
  receiver_ = Napi::Persistent(info[0].As<Napi::Object>());
  callbackHandler_ = Napi::Persistent(info[1].As<Napi::Function>());
  if (info.Length() > 2 && info[2].IsFunction()) reconnectHandler_ = Napi::Persistent(info[2].As<Napi::Function>());
  if (info.Length() > 3 && info[3].IsFunction()) logHandler_ = Napi::Persistent(info[3].As<Napi::Function>());
  loop->botOpened(this);
}

Bot::~Bot() {
  if (loop_ == nullptr) return;
  // Collected without close(): possible only once the handlers are gone,
  // which close() alone does, so this is the environment tearing down.
  release();
  loop_->wrappers.erase(this);
}

void Bot::release() {
  if (instance_ == nullptr || loop_ == nullptr) return;
  zel_user_data_set(instance_, nullptr);
  // The log handler's context is this object, which may go before the
  // library releases an instance destroyed inside its own handler.
  zel_log_set(instance_, nullptr, nullptr, 0);
  log_.clear();
  loop_->botClosed(this);
  loop_->destroyNow(instance_);
  instance_ = nullptr;
}

// Lines are kept while the library runs and handed on once it has returned,
// so a listener never runs in the middle of a library call.
void Bot::onLog(void* context, int level, const char* line) {
  Bot* bot = static_cast<Bot*>(context);
  if (bot == nullptr || bot->loop_ == nullptr) return;
  if (bot->log_.empty()) bot->loop_->logging.push_back(bot);
  bot->log_.emplace_back(level, line != nullptr ? line : "");
  if (bot->loop_->depth == 0) bot->loop_->flushLogs();
}

void Bot::flushLog() {
  if (loop_ == nullptr || logHandler_.IsEmpty()) {
    log_.clear();
    return;
  }
  std::vector<std::pair<int, std::string>> lines;
  lines.swap(log_);
  napi_env env = loop_->env;
  for (const auto& [level, text] : lines) {
    if (logHandler_.IsEmpty()) break;
    napi_handle_scope scope;
    napi_open_handle_scope(env, &scope);
    napi_value argv[2];
    napi_create_int32(env, level, &argv[0]);
    napi_create_string_utf8(env, text.c_str(), text.size(), &argv[1]);
    invoke(logHandler_, 2, argv);
    napi_close_handle_scope(env, scope);
  }
}

void Bot::onEvent(zel_instance instance, zel_event_t event) {
  Bot* bot = static_cast<Bot*>(zel_user_data(instance));
  if (bot == nullptr || bot->loop_ == nullptr || event < 0 ||
      static_cast<std::size_t>(event) >= bot->loop_->events.size()) {
    return;
  }
  const napi_ref function = bot->loop_->eventFunctions[static_cast<std::size_t>(event)];
  if (function == nullptr || bot->receiver_.IsEmpty()) return;
  napi_value lead[1];
  napi_create_int32(bot->loop_->env, static_cast<int32_t>(event), &lead[0]);
  bot->deliver(function, bot->receiver_, bot->loop_->events[event], lead, 1);
}

void Bot::onCallback(zel_instance instance, int result, int reference) {
  Bot* bot = static_cast<Bot*>(zel_user_data(instance));
  if (bot == nullptr || bot->loop_ == nullptr) return;
  const int callback = zel_int(instance, ZEL_CURRENT_CALLBACK);
  if (callback < 0 || static_cast<std::size_t>(callback) >= bot->loop_->callbacks.size()) return;
  napi_env env = bot->loop_->env;
  napi_value lead[3];
  napi_create_int32(env, callback, &lead[0]);
  napi_create_int32(env, result, &lead[1]);
  napi_create_int32(env, reference, &lead[2]);
  bot->deliver(bot->callbackHandler_, nullptr, bot->loop_->callbacks[callback], lead, 3);
}

void Bot::onReconnect(zel_instance instance, const zel_reconnect_report* report) {
  Bot* bot = static_cast<Bot*>(zel_user_data(instance));
  if (bot == nullptr || bot->loop_ == nullptr || report == nullptr) return;
  napi_env env = bot->loop_->env;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  napi_value argv[6];
  napi_create_int32(env, report->what, &argv[0]);
  napi_create_int32(env, report->connection, &argv[1]);
  napi_create_int32(env, report->attempt, &argv[2]);
  napi_create_int32(env, report->delay_ms, &argv[3]);
  napi_create_int32(env, report->cause, &argv[4]);
  // The detail lives only for this call: copied into a JavaScript string.
  napi_create_string_utf8(env, report->detail != nullptr ? report->detail : "", NAPI_AUTO_LENGTH, &argv[5]);
  bot->invoke(bot->reconnectHandler_, 6, argv);
  napi_close_handle_scope(env, scope);
}

void Bot::deliver(napi_ref handler, napi_ref receiver, const std::vector<Field>& fields, napi_value* lead,
                  std::size_t leadCount) {
  napi_env env = loop_->env;
  if (handler == nullptr) return;
  napi_handle_scope scope;
  napi_open_handle_scope(env, &scope);
  // As many values as the description has: on the stack for the usual sizes.
  napi_value stackArgs[32];
  std::vector<napi_value> heapArgs;
  napi_value* argv = stackArgs;
  if (leadCount + fields.size() > sizeof stackArgs / sizeof stackArgs[0]) {
    heapArgs.resize(leadCount + fields.size());
    argv = heapArgs.data();
  }
  std::size_t argc = 0;
  for (std::size_t i = 0; i < leadCount; ++i) argv[argc++] = lead[i];
  for (const Field& f : fields) {
    napi_value v = nullptr;
    switch (f.type) {
      case 'i':
        napi_create_int32(env, zel_int(instance_, f.attribute), &v);
        break;
      case 'f':
        napi_create_double(env, zel_double(instance_, f.attribute), &v);
        break;
      case 's': {
        const char* s = zel_string(instance_, f.attribute);
        napi_create_string_utf8(env, s != nullptr ? s : "", NAPI_AUTO_LENGTH, &v);
        break;
      }
      default: {
        int length = 0;
        const char* data = zel_data(instance_, f.attribute, &length);
        void* copy = nullptr;
        if (data == nullptr || length < 0) length = 0;
        napi_create_buffer_copy(env, static_cast<std::size_t>(length), data, &copy, &v);
        break;
      }
    }
    argv[argc++] = v;
  }
  invoke(handler, argc, argv, receiver);
  napi_close_handle_scope(env, scope);
}

void Bot::invoke(napi_ref handler, std::size_t argc, napi_value* argv, napi_ref self) {
  napi_env env = loop_->env;
  if (handler == nullptr) return;
  napi_value fn;
  napi_value receiver;
  napi_get_reference_value(env, handler, &fn);
  if (self != nullptr) {
    napi_get_reference_value(env, self, &receiver);
  } else {
    napi_get_undefined(env, &receiver);
  }
  napi_value ignored;
  if (napi_call_function(env, receiver, fn, argc, argv, &ignored) != napi_ok) {
    // A listener threw: reported as Node reports any uncaught exception,
    // and the library goes on with the rest of its pass.
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) {
      napi_value error;
      napi_get_and_clear_last_exception(env, &error);
      napi_fatal_exception(env, error);
    }
  }
}

Napi::Value Bot::close(const Napi::CallbackInfo& info) {
  release();
  // The handlers hold the JavaScript bot; letting go makes both collectable.
  receiver_.Reset();
  callbackHandler_.Reset();
  reconnectHandler_.Reset();
  logHandler_.Reset();
  return info.Env().Undefined();
}

Napi::Value Bot::isOpen(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), instance_ != nullptr);
}

namespace {
// Arguments come from index.js, which has checked them and names them in its
// errors; these checks only keep a wrong value from being wrapped or guessed.
bool isInt32(const Napi::Value& v) {
  if (!v.IsNumber()) return false;
  const double d = v.As<Napi::Number>().DoubleValue();
  return d >= -2147483648.0 && d <= 2147483647.0 && std::floor(d) == d;
}

// signature: i 32-bit integer, d finite number, s string, S string or null,
// a array, b Buffer; one letter per argument from `first` on.
bool checkArgs(const Napi::CallbackInfo& info, std::size_t first, const char* signature) {
  Napi::Env env = info.Env();
  for (std::size_t k = 0; signature[k] != '\0'; ++k) {
    const std::size_t n = first + k;
    const Napi::Value v = n < info.Length() ? info[n] : env.Undefined();
    bool ok = false;
    switch (signature[k]) {
      case 'i': ok = isInt32(v); break;
      case 'd': ok = v.IsNumber() && std::isfinite(v.As<Napi::Number>().DoubleValue()); break;
      case 's': ok = v.IsString(); break;
      case 'S': ok = v.IsString() || v.IsNull(); break;
      case 'a': ok = v.IsArray(); break;
      case 'b': ok = v.IsBuffer(); break;
      default: break;
    }
    if (!ok) {
      char message[96];
      std::snprintf(message, sizeof message, "zel: argument %zu must be of kind '%c'", n, signature[k]);
      if (signature[k] == 'i' && v.IsNumber()) {
        Napi::RangeError::New(env, message).ThrowAsJavaScriptException();
      } else {
        Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
      }
      return false;
    }
  }
  return true;
}
int intArg(const Napi::CallbackInfo& info, std::size_t i) { return info[i].As<Napi::Number>().Int32Value(); }
double doubleArg(const Napi::CallbackInfo& info, std::size_t i) { return info[i].As<Napi::Number>().DoubleValue(); }
std::string stringArg(const Napi::CallbackInfo& info, std::size_t i) {
  return info[i].IsString() ? info[i].As<Napi::String>().Utf8Value() : std::string();
}
}  // namespace

// A closed bot answers every request as an instance the library does not know.
#define ZEL_REQUIRE_OPEN(info)                                                   \
  if (instance_ == nullptr) return Napi::Number::New(info.Env(), ZEL_RC_INVALID_INDEX)
#define ZEL_REQUIRE_ARGS(info, first, signature) \
  if (!checkArgs(info, first, signature)) return info.Env().Undefined()

Napi::Value Bot::setInt(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_ARGS(info, 0, "ii");
  ZEL_REQUIRE_OPEN(info);
  return Napi::Number::New(info.Env(), zel_int_set(instance_, intArg(info, 0), intArg(info, 1)));
}

Napi::Value Bot::setDouble(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_ARGS(info, 0, "id");
  ZEL_REQUIRE_OPEN(info);
  return Napi::Number::New(info.Env(), zel_double_set(instance_, intArg(info, 0), doubleArg(info, 1)));
}

Napi::Value Bot::setString(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_ARGS(info, 0, "is");
  ZEL_REQUIRE_OPEN(info);
  zel_string_set(instance_, intArg(info, 0), stringArg(info, 1).c_str());
  return Napi::Number::New(info.Env(), 0);
}

Napi::Value Bot::setData(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_ARGS(info, 0, "ib");
  ZEL_REQUIRE_OPEN(info);
  Napi::Buffer<char> data = info[1].As<Napi::Buffer<char>>();
  if (data.Length() > 0x7fffffff) return Napi::Number::New(info.Env(), ZEL_RC_INVALID_SIZE);
  return Napi::Number::New(info.Env(),
                           zel_data_set(instance_, intArg(info, 0), static_cast<int>(data.Length()), data.Data()));
}

Napi::Value Bot::getInt(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_ARGS(info, 0, "i");
  return Napi::Number::New(info.Env(), instance_ != nullptr ? zel_int(instance_, intArg(info, 0)) : 0);
}

Napi::Value Bot::getDouble(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_ARGS(info, 0, "i");
  return Napi::Number::New(info.Env(), instance_ != nullptr ? zel_double(instance_, intArg(info, 0)) : 0.0);
}

Napi::Value Bot::getString(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_ARGS(info, 0, "i");
  const char* s = instance_ != nullptr ? zel_string(instance_, intArg(info, 0)) : nullptr;
  return Napi::String::New(info.Env(), s != nullptr ? s : "");
}

Napi::Value Bot::errorDetail(const Napi::CallbackInfo& info) {
#if ZEL_NODE_HAVE_TEXTS
  const char* s = instance_ != nullptr ? zel_error_detail(instance_) : nullptr;
#else
  const char* s = nullptr;
#endif
  return Napi::String::New(info.Env(), s != nullptr ? s : "");
}

// The requests by name, with their arguments' kinds in the C function's order
// (see checkArgs); index.js learns the numbers from the addon's `requests`.
#define ZEL_NODE_REQUESTS(X)                                                                               \
  X(connectUniverse, "si") X(disconnectUniverse, "") X(login, "sss") X(worldList, "i")                     \
  X(userAttributesById, "i") X(userAttributesByName, "s") X(friendsGet, "") X(friendAddByName, "s")         \
  X(friendDelete, "i") X(join, "i") X(joinAccept, "isddddd") X(joinDecline, "i") X(invite, "isddddd")      \
  X(inviteAccept, "i") X(inviteDecline, "i") X(enter, "s") X(leave, "") X(stateChange, "")                  \
  X(avatarClick, "i") X(teleportAvatar, "isddddd") X(say, "s") X(consoleMessage, "issiiii")                 \
  X(urlSend, "isi") X(worldSettingSet, "ssi") X(worldPermissionUserSet, "sii")                              \
  X(worldPermissionSessionSet, "sii") X(worldPermissionsGetMy, "") X(worldPermissionsGetByUser, "i")       \
  X(worldPermissionsGetAll, "") X(objectAdd, "") X(objectChange, "") X(objectDelete, "i") X(objectGet, "i") \
  X(objectLoad, "") X(objectClick, "iiddd") X(objectBumpBegin, "ii") X(objectBumpEnd, "ii")                 \
  X(queryCell, "ii") X(queryCellRevision, "iii") X(terrainQuery, "iia") X(terrainNodeSet, "iiiib")         \
  X(trustSet, "iS") X(timeoutSet, "ii") X(record, "S")

enum Request {
#define ZEL_NODE_ENUM(name, signature) k_##name,
  ZEL_NODE_REQUESTS(ZEL_NODE_ENUM)
#undef ZEL_NODE_ENUM
      kRequestCount
};

const char* const kSignatures[] = {
#define ZEL_NODE_SIGNATURE(name, signature) signature,
    ZEL_NODE_REQUESTS(ZEL_NODE_SIGNATURE)
#undef ZEL_NODE_SIGNATURE
};

Napi::Value Bot::call(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_ARGS(info, 0, "i");
  const int request = intArg(info, 0);
  if (request < 0 || request >= kRequestCount) {
    Napi::RangeError::New(info.Env(), "zel: no such request").ThrowAsJavaScriptException();
    return info.Env().Undefined();
  }
  ZEL_REQUIRE_ARGS(info, 1, kSignatures[request]);
  ZEL_REQUIRE_OPEN(info);
  zel_instance z = instance_;
  auto i = [&](std::size_t n) { return intArg(info, n + 1); };
  auto d = [&](std::size_t n) { return doubleArg(info, n + 1); };
  auto f = [&](std::size_t n) { return static_cast<float>(doubleArg(info, n + 1)); };
  auto s = [&](std::size_t n) { return stringArg(info, n + 1); };
  int rc = ZEL_RC_NOT_IMPLEMENTED;
  {
    Busy busy(loop_);
    switch (request) {
      case k_connectUniverse: rc = zel_connect_universe(z, s(0).c_str(), i(1)); break;
      case k_disconnectUniverse: rc = zel_disconnect_universe(z); break;
      case k_login: rc = zel_login(z, s(0).c_str(), s(1).c_str(), s(2).c_str()); break;
      case k_worldList: rc = zel_world_list(z, i(0)); break;
      case k_userAttributesById: rc = zel_user_attributes_by_id(z, i(0)); break;
      case k_userAttributesByName: rc = zel_user_attributes_by_name(z, s(0).c_str()); break;
      case k_friendsGet: rc = zel_friends_get(z); break;
      case k_friendAddByName: rc = zel_friend_add_by_name(z, s(0).c_str()); break;
      case k_friendDelete: rc = zel_friend_delete(z, i(0)); break;
      case k_join: rc = zel_join(z, i(0)); break;
      case k_joinAccept: rc = zel_join_accept(z, i(0), s(1).c_str(), d(2), d(3), d(4), f(5), f(6)); break;
      case k_joinDecline: rc = zel_join_decline(z, i(0)); break;
      case k_invite: rc = zel_invite(z, i(0), s(1).c_str(), d(2), d(3), d(4), f(5), f(6)); break;
      case k_inviteAccept: rc = zel_invite_accept(z, i(0)); break;
      case k_inviteDecline: rc = zel_invite_decline(z, i(0)); break;
      case k_enter: rc = zel_enter(z, s(0).c_str()); break;
      case k_leave: rc = zel_leave(z); break;
      case k_stateChange: rc = zel_state_change(z); break;
      case k_avatarClick: rc = zel_avatar_click(z, i(0)); break;
      case k_teleportAvatar: rc = zel_teleport_avatar(z, i(0), s(1).c_str(), f(2), f(3), f(4), f(5), f(6)); break;
      case k_say: rc = zel_say(z, s(0).c_str()); break;
      case k_consoleMessage:
        rc = zel_console_message(z, i(0), s(1).c_str(), s(2).c_str(), i(3), i(4), i(5), i(6));
        break;
      case k_urlSend: rc = zel_url_send(z, i(0), s(1).c_str(), i(2)); break;
      case k_worldSettingSet: rc = zel_world_setting_set(z, s(0).c_str(), s(1).c_str(), i(2)); break;
      case k_worldPermissionUserSet: rc = zel_world_permission_user_set(z, s(0).c_str(), i(1), i(2)); break;
      case k_worldPermissionSessionSet: rc = zel_world_permission_session_set(z, s(0).c_str(), i(1), i(2)); break;
      case k_worldPermissionsGetMy: rc = zel_world_permissions_get_my(z); break;
      case k_worldPermissionsGetByUser: rc = zel_world_permissions_get_by_user(z, i(0)); break;
      case k_worldPermissionsGetAll: rc = zel_world_permissions_get_all(z); break;
      case k_objectAdd: rc = zel_object_add(z); break;
      case k_objectChange: rc = zel_object_change(z); break;
      case k_objectDelete: rc = zel_object_delete(z, i(0)); break;
      case k_objectGet: rc = zel_object_get(z, i(0)); break;
      case k_objectLoad: rc = zel_object_load(z); break;
      case k_objectClick: rc = zel_object_click(z, i(0), i(1), f(2), f(3), f(4)); break;
      case k_objectBumpBegin: rc = zel_object_bump_begin(z, i(0), i(1)); break;
      case k_objectBumpEnd: rc = zel_object_bump_end(z, i(0), i(1)); break;
      case k_queryCell: rc = zel_query_cell(z, i(0), i(1)); break;
      case k_queryCellRevision: rc = zel_query_cell_revision(z, i(0), i(1), i(2)); break;
      case k_terrainQuery: {
        int revision[4][4] = {};
        Napi::Array a = info[3].As<Napi::Array>();
        for (uint32_t k = 0; k < 16 && k < a.Length(); ++k) {
          Napi::Value v = a.Get(k);
          revision[k / 4][k % 4] = isInt32(v) ? v.As<Napi::Number>().Int32Value() : 0;
        }
        rc = zel_terrain_query(z, i(0), i(1), revision);
        break;
      }
      case k_terrainNodeSet: {
        zel_terrain_cell_t cells[64] = {};
        Napi::Buffer<char> b = info[5].As<Napi::Buffer<char>>();
        if (b.Length() != sizeof cells) {
          rc = ZEL_RC_INVALID_SIZE;
          break;
        }
        std::copy(b.Data(), b.Data() + sizeof cells, reinterpret_cast<char*>(cells));
        rc = zel_terrain_node_set(z, i(0), i(1), i(2), i(3), cells);
        break;
      }
      case k_trustSet: {
        const bool none = info[2].IsNull();
        const std::string pem = s(1);
        rc = zel_trust_set(z, i(0), none ? nullptr : pem.c_str());
        break;
      }
      case k_timeoutSet: rc = zel_timeout_set(z, i(0), i(1)); break;
      case k_record: {
        const bool none = info[1].IsNull();
        const std::string path = s(0);
        rc = zel_record(z, none ? nullptr : path.c_str());
        break;
      }
      default: break;
    }
  }
  // A request may arm a timer (a connect's time limit, for one).
  if (loop_->depth == 0) loop_->rearm();
  return Napi::Number::New(info.Env(), rc);
}

// proxyCredentials(user, password): anything but strings offers none.
Napi::Value Bot::proxyCredentials(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_OPEN(info);
  const bool given = info.Length() > 1 && info[0].IsString() && info[1].IsString();
  const std::string user = given ? stringArg(info, 0) : std::string();
  const std::string password = given ? stringArg(info, 1) : std::string();
  return Napi::Number::New(info.Env(), zel_proxy_credentials_set(instance_, given ? user.c_str() : nullptr,
                                                                 given ? password.c_str() : nullptr));
}

// resolver(servers): anything but a string returns to the system's servers.
Napi::Value Bot::resolver(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_OPEN(info);
  const bool given = info.Length() > 0 && info[0].IsString();
  const std::string servers = given ? stringArg(info, 0) : std::string();
  return Napi::Number::New(info.Env(), zel_resolver_set(instance_, given ? servers.c_str() : nullptr));
}

// reconnect(firstDelayMs, longestDelayMs, attempts): reports go to the
// constructor's third function.
Napi::Value Bot::reconnect(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_ARGS(info, 0, "iii");
  ZEL_REQUIRE_OPEN(info);
  const int rc = zel_reconnect_set(instance_, intArg(info, 0), intArg(info, 1), intArg(info, 2), onReconnect);
  if (loop_->depth == 0) loop_->rearm();
  return Napi::Number::New(info.Env(), rc);
}

Napi::Value Bot::reconnectOff(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_OPEN(info);
  return Napi::Number::New(info.Env(), zel_reconnect_off(instance_));
}

// hold(yes): whether this bot keeps the process alive (index.js decides).
Napi::Value Bot::hold(const Napi::CallbackInfo& info) {
  if (instance_ != nullptr && loop_ != nullptr) loop_->setHeld(this, info.Length() > 0 && info[0].ToBoolean());
  return info.Env().Undefined();
}

// logLevel(level): lines up to level go to the constructor's fourth
// function; 0 sends none.
Napi::Value Bot::logLevel(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_ARGS(info, 0, "i");
  ZEL_REQUIRE_OPEN(info);
  const int level = intArg(info, 0);
  Busy busy(loop_);
  return Napi::Number::New(info.Env(), level == 0 ? zel_log_set(instance_, nullptr, nullptr, 0)
                                                  : zel_log_set(instance_, onLog, this, level));
}

// ---------------------------------------------------------------- module

// describe(kind, code, types, attributes[, function]): the fields of one event
// ('e') or callback ('c'), in the order the JavaScript builder takes them; an
// event's function is called with the bot as `this`, the event's number and
// exactly those values.
Napi::Value Describe(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Loop* loop = loopOf(env);
  if (info.Length() < 4 || !info[0].IsString() || !info[1].IsNumber() || !info[2].IsString() ||
      !info[3].IsArray()) {
    Napi::TypeError::New(env, "describe(kind, code, types, attributes)").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  const std::string kind = info[0].As<Napi::String>().Utf8Value();
  const int code = info[1].As<Napi::Number>().Int32Value();
  const std::string types = info[2].As<Napi::String>().Utf8Value();
  Napi::Array attributes = info[3].As<Napi::Array>();
  std::vector<std::vector<Field>>* table = kind == "e" ? &loop->events : kind == "c" ? &loop->callbacks : nullptr;
  // Far more than the header's events and callbacks: a bad description, not a table to grow.
  if (table == nullptr || code < 0 || code > 1000 || types.size() != attributes.Length()) {
    Napi::RangeError::New(env, "describe: bad event or callback description").ThrowAsJavaScriptException();
    return env.Undefined();
  }
  if (static_cast<std::size_t>(code) >= table->size()) table->resize(static_cast<std::size_t>(code) + 1);
  if (kind == "e") {
    if (loop->eventFunctions.size() < table->size()) loop->eventFunctions.resize(table->size(), nullptr);
    napi_ref& function = loop->eventFunctions[static_cast<std::size_t>(code)];
    if (function != nullptr) napi_delete_reference(env, function);
    function = nullptr;
    if (info.Length() > 4 && info[4].IsFunction()) napi_create_reference(env, info[4], 1, &function);
  }
  std::vector<Field>* target = &(*table)[static_cast<std::size_t>(code)];
  target->clear();
  for (std::size_t k = 0; k < types.size(); ++k) {
    Napi::Value a = attributes.Get(static_cast<uint32_t>(k));
    target->push_back(Field{types[k], a.IsNumber() ? a.As<Napi::Number>().Int32Value() : 0});
  }
  return env.Undefined();
}

Napi::Value ResultText(const Napi::CallbackInfo& info) {
  ZEL_REQUIRE_ARGS(info, 0, "i");
  const int rc = intArg(info, 0);
#if ZEL_NODE_HAVE_TEXTS
  const char* text = zel_result_text(rc);
  if (text != nullptr) return Napi::String::New(info.Env(), text);
#endif
  char fallback[32];
  std::snprintf(fallback, sizeof fallback, "result %d", rc);
  return Napi::String::New(info.Env(), fallback);
}

// Live native objects, for the tests that look for leaks.
Napi::Value Stats(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Loop* loop = loopOf(env);
  Napi::Object out = Napi::Object::New(env);
  out.Set("wrappers", static_cast<double>(loop->wrappers.size()));
  out.Set("instances", static_cast<double>(loop->instances));
  out.Set("open", static_cast<double>(loop->open.size()));
  out.Set("polling", loop->polling);
  out.Set("held", static_cast<double>(loop->held.size()));
  out.Set("timerActive", loop->timer != nullptr && uv_is_active(reinterpret_cast<uv_handle_t*>(loop->timer)) != 0);
  return out;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  if (zel_init(ZEL_VERSION) != ZEL_RC_SUCCESS) {
    Napi::Error::New(env, "zel: libzel.so does not match this addon's interface version").ThrowAsJavaScriptException();
    return exports;
  }
  env.SetInstanceData<Loop>(new Loop(env));
  exports.Set("NativeBot", Bot::Define(env));
  exports.Set("describe", Napi::Function::New(env, Describe, "describe"));
  exports.Set("resultText", Napi::Function::New(env, ResultText, "resultText"));
  exports.Set("stats", Napi::Function::New(env, Stats, "stats"));
  exports.Set("versionText", Napi::Function::New(
                                 env, [](const Napi::CallbackInfo& info) -> Napi::Value {
                                   const char* text = zel_version_text();
                                   return Napi::String::New(info.Env(), text != nullptr ? text : "");
                                 },
                                 "versionText"));
  Napi::Object requests = Napi::Object::New(env);
#define ZEL_NODE_EXPORT(name, signature) requests.Set(#name, static_cast<double>(k_##name));
  ZEL_NODE_REQUESTS(ZEL_NODE_EXPORT)
#undef ZEL_NODE_EXPORT
  exports.Set("requests", requests);

  return exports;
}

}  // namespace

NODE_API_MODULE(zel, Init)
