// SPDX-License-Identifier: Apache-2.0
/**
 * @file zel.hpp
 * @brief A header-only C++17 interface over zel.h, in namespace zel.
 *
 * - zel::instance owns a zel_instance: movable, not copyable, destroyed with
 *   it. A moved-from instance holds nothing; every call on it fails with
 *   ZEL_RC_INVALID_INDEX (12) and touches no memory.
 * - Handlers are any callables, captures allowed, for every event and every
 *   callback. The instance keeps them behind the C user data, which is
 *   therefore the wrapper's: use captures instead.
 * - Attributes are typed tags (zel::attr::avatar_name, ...): reading one as
 *   the wrong type, or setting one that only the library writes, does not
 *   compile.
 * - Results are std::error_code in zel::category(). Every operation comes
 *   twice: op(args..., ec) reports in ec; op(args...) throws zel::error,
 *   which carries the instance's detail text too.
 * - Proxy credentials and automatic reconnection are members
 *   (proxy_credentials, reconnect, reconnect_off); the reconnection handler
 *   gets a reconnect_report whose detail is valid during the call only.
 * - Connect, login, enter and the requests with an outcome also take a
 *   completion handler, void(std::error_code); under C++20 they take
 *   zel::use_awaitable instead and are awaited inside a zel::task.
 *
 * A handler may destroy its own instance or assign to it, as zel_destroy
 * allows: the old instance's handlers and pending completions go when the
 * library call that ran the handler returns. That call then touches the
 * object no more (it may be gone): wait reports no failure but rethrows what
 * a handler threw; a blocking connect, login or enter fails with
 * ZEL_RC_INVALID_INDEX (12).
 *
 * An exception thrown by a handler or by a task's body never crosses the C
 * library: a handler's is kept and rethrown by the wait, or the blocking
 * connect, login or enter, that ran it (both overloads), a task's by
 * task::get.
 *
 * The completion-handler forms number their requests themselves through
 * ZEL_REFERENCE_NUMBER (negative numbers; the attribute is restored after
 * the call), so callbacks see those numbers while such requests are open.
 */
#ifndef ZEL_HPP
#define ZEL_HPP

#include <zel.h>

#include <array>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#if __cplusplus >= 202002L && __has_include(<coroutine>)
#include <coroutine>
#define ZEL_HPP_COROUTINES 1
#endif

namespace zel {

// ---------------------------------------------------------------- results

namespace detail {
inline const char* result_text(int rc) { return zel_result_text(rc); }
inline std::string error_detail(zel_instance h) {
  const char* d = zel_error_detail(h);
  return d != nullptr ? d : "";
}
// The reference number after previous for requests of the wrapper: negative,
// so as not to meet the numbers an application picks itself, and back to -1
// after the most negative one instead of past it.
constexpr int next_reference(int previous) noexcept {
  return previous < 0 && previous > INT_MIN ? previous - 1 : -1;
}
}  // namespace detail

/** The category of the library's result codes (ZEL_RC_*); messages from the library. */
class error_category : public std::error_category {
 public:
  const char* name() const noexcept override { return "zel"; }
  std::string message(int rc) const override { return detail::result_text(rc); }
};

inline const std::error_category& category() noexcept {
  static const error_category instance;
  return instance;
}

/** A ZEL_RC_* value as an error_code (0 is success). */
inline std::error_code make_error_code(int rc) noexcept { return {rc, category()}; }

/** Thrown by the throwing overloads: the code, and the instance's detail. */
class error : public std::system_error {
 public:
  error(std::error_code code, const std::string& detail)
      : std::system_error(code),
        detail_(detail),
        what_(detail.empty() ? code.message() : code.message() + ": " + detail) {}
  /** The library's detail text about the failure (may be empty). */
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string detail_;
  std::string what_;
};

// ---------------------------------------------------------------- attributes

enum class access { read_write, read_only };

/** Tags: the attribute's number and type travel together. */
template <int N, access A = access::read_write>
struct int_attribute {
  static constexpr int number = N;
  static constexpr bool writable = A == access::read_write;
};
template <int N, access A = access::read_write>
struct float_attribute {
  static constexpr int number = N;
  static constexpr bool writable = A == access::read_write;
};
template <int N, access A = access::read_write>
struct string_attribute {
  static constexpr int number = N;
  static constexpr bool writable = A == access::read_write;
};
template <int N>
struct data_attribute {
  static constexpr int number = N;
  static constexpr bool writable = true;
};

/**
 * Every attribute of zel.h by its name without the prefix, in lower case.
 * Read-only: those that only the library writes (the event or callback
 * being delivered, this client's user id, session and name, the reason of
 * the last loss).
 */
namespace attr {
/// session of the avatar that caused the event
inline constexpr int_attribute<ZEL_AVATAR_SESSION> avatar_session{};
/// that avatar's type
inline constexpr int_attribute<ZEL_AVATAR_TYPE> avatar_type{};
/// this client's avatar type, sent by zel_state_change
inline constexpr int_attribute<ZEL_MY_TYPE> my_type{};
/// object id
inline constexpr int_attribute<ZEL_OBJECT_ID> object_id{};
/// object type (one byte on the wire)
inline constexpr int_attribute<ZEL_OBJECT_TYPE> object_type{};
/// first server-supplied integer of an object
inline constexpr int_attribute<ZEL_OBJECT_TIME> object_time{};
/// second server-supplied integer of an object
inline constexpr int_attribute<ZEL_OBJECT_OWNER> object_owner{};
/// state byte of a world-list entry
inline constexpr int_attribute<ZEL_WORLD_STATE> world_state{};
/// user count of a world-list entry
inline constexpr int_attribute<ZEL_WORLD_USERS> world_users{};
/// the application's reference, handed back by callbacks
inline constexpr int_attribute<ZEL_REFERENCE_NUMBER> reference_number{};
/// number of the callback being delivered
inline constexpr int_attribute<ZEL_CURRENT_CALLBACK, access::read_only> current_callback{};
/// a user's id
inline constexpr int_attribute<ZEL_USER_ID> user_id{};
/// second integer of a user-attributes message
inline constexpr int_attribute<ZEL_USER_VALUE_2> user_value_2{};
/// third integer of a user-attributes message
inline constexpr int_attribute<ZEL_USER_VALUE_3> user_value_3{};
/// fourth integer of a user-attributes message
inline constexpr int_attribute<ZEL_USER_VALUE_4> user_value_4{};
/// second integer of a friends entry; friend-delete result
inline constexpr int_attribute<ZEL_FRIEND_USER_ID> friend_user_id{};
/// first integer of a friends entry; friend-delete result
inline constexpr int_attribute<ZEL_FRIEND_ID> friend_id{};
/// online byte of a friends entry
inline constexpr int_attribute<ZEL_FRIEND_ONLINE> friend_online{};
/// user id returned by the login
inline constexpr int_attribute<ZEL_MY_USER_ID, access::read_only> my_user_id{};
/// ZEL_PROXY_SOCKS4A or ZEL_PROXY_SOCKS5: connect through that proxy; other values: directly
inline constexpr int_attribute<ZEL_PROXY_TYPE> proxy_type{};
/// proxy port
inline constexpr int_attribute<ZEL_PROXY_PORT> proxy_port{};
/// x of a completed cell
inline constexpr int_attribute<ZEL_CELL_X> cell_x{};
/// z of a completed cell
inline constexpr int_attribute<ZEL_CELL_Z> cell_z{};
/// terrain tile x
inline constexpr int_attribute<ZEL_TERRAIN_TILE_X> terrain_tile_x{};
/// terrain tile z
inline constexpr int_attribute<ZEL_TERRAIN_TILE_Z> terrain_tile_z{};
/// node x within the tile
inline constexpr int_attribute<ZEL_TERRAIN_NODE_X> terrain_node_x{};
/// node z within the tile
inline constexpr int_attribute<ZEL_TERRAIN_NODE_Z> terrain_node_z{};
/// revision of the node
inline constexpr int_attribute<ZEL_TERRAIN_NODE_REVISION> terrain_node_revision{};
/// session of the avatar that was clicked
inline constexpr int_attribute<ZEL_CLICKED_SESSION> clicked_session{};
/// chat type byte
inline constexpr int_attribute<ZEL_CHAT_TYPE> chat_type{};
/// red of a type-1 chat
inline constexpr int_attribute<ZEL_CHAT_COLOR_RED> chat_color_red{};
/// green of a type-1 chat
inline constexpr int_attribute<ZEL_CHAT_COLOR_GREEN> chat_color_green{};
/// blue of a type-1 chat
inline constexpr int_attribute<ZEL_CHAT_COLOR_BLUE> chat_color_blue{};
/// effects byte of a type-1 chat
inline constexpr int_attribute<ZEL_CHAT_EFFECTS> chat_effects{};
/// reason of the last loss or failed connect: -1, 9, 16 or the back end's value
inline constexpr int_attribute<ZEL_DISCONNECT_ERROR_CODE, access::read_only>
    disconnect_error_code{};
/// target byte of a URL
inline constexpr int_attribute<ZEL_URL_TARGET> url_target{};
/// number of the event being delivered
inline constexpr int_attribute<ZEL_CURRENT_EVENT, access::read_only> current_event{};
/// not used by the library; free for the application
inline constexpr int_attribute<ZEL_APPLICATION_INT> application_int{};
/// revision of a completed cell
inline constexpr int_attribute<ZEL_CELL_REVISION> cell_revision{};
/// status byte of a completed cell
inline constexpr int_attribute<ZEL_CELL_STATUS> cell_status{};
/// id of a join request from another user
inline constexpr int_attribute<ZEL_JOIN_ID> join_id{};
/// id of an invitation from another user
inline constexpr int_attribute<ZEL_INVITE_ID> invite_id{};
/// second integer of an invitation
inline constexpr int_attribute<ZEL_INVITE_USER_ID> invite_user_id{};
/// this client's session in the world being entered
inline constexpr int_attribute<ZEL_MY_SESSION, access::read_only> my_session{};
/// integer of one world-permission entry
inline constexpr int_attribute<ZEL_PERMISSION_ID> permission_id{};
/// avatar position x
inline constexpr float_attribute<ZEL_AVATAR_X> avatar_x{};
/// avatar position y
inline constexpr float_attribute<ZEL_AVATAR_Y> avatar_y{};
/// avatar position z
inline constexpr float_attribute<ZEL_AVATAR_Z> avatar_z{};
/// avatar angle carried fifth on the wire
inline constexpr float_attribute<ZEL_AVATAR_YAW> avatar_yaw{};
/// avatar angle carried fourth on the wire
inline constexpr float_attribute<ZEL_AVATAR_PITCH> avatar_pitch{};
/// this client's position x
inline constexpr float_attribute<ZEL_MY_X> my_x{};
/// this client's position y
inline constexpr float_attribute<ZEL_MY_Y> my_y{};
/// this client's position z
inline constexpr float_attribute<ZEL_MY_Z> my_z{};
/// this client's yaw, sent fourth
inline constexpr float_attribute<ZEL_MY_YAW> my_yaw{};
/// this client's pitch, sent fifth
inline constexpr float_attribute<ZEL_MY_PITCH> my_pitch{};
/// object position x
inline constexpr float_attribute<ZEL_OBJECT_X> object_x{};
/// object position y
inline constexpr float_attribute<ZEL_OBJECT_Y> object_y{};
/// object position z
inline constexpr float_attribute<ZEL_OBJECT_Z> object_z{};
/// object rotation, first component
inline constexpr float_attribute<ZEL_OBJECT_ROTATION_X> object_rotation_x{};
/// object rotation, second component
inline constexpr float_attribute<ZEL_OBJECT_ROTATION_Y> object_rotation_y{};
/// object rotation, third component
inline constexpr float_attribute<ZEL_OBJECT_ROTATION_Z> object_rotation_z{};
/// object rotation angle
inline constexpr float_attribute<ZEL_OBJECT_ROTATION_ANGLE> object_rotation_angle{};
/// teleport target x
inline constexpr float_attribute<ZEL_TELEPORT_X> teleport_x{};
/// teleport target y
inline constexpr float_attribute<ZEL_TELEPORT_Y> teleport_y{};
/// teleport target z
inline constexpr float_attribute<ZEL_TELEPORT_Z> teleport_z{};
/// teleport yaw
inline constexpr float_attribute<ZEL_TELEPORT_YAW> teleport_yaw{};
/// teleport pitch
inline constexpr float_attribute<ZEL_TELEPORT_PITCH> teleport_pitch{};
/// clicked point x
inline constexpr float_attribute<ZEL_CLICK_HIT_X> click_hit_x{};
/// clicked point y
inline constexpr float_attribute<ZEL_CLICK_HIT_Y> click_hit_y{};
/// clicked point z
inline constexpr float_attribute<ZEL_CLICK_HIT_Z> click_hit_z{};
/// position x of a successful join
inline constexpr float_attribute<ZEL_JOIN_X> join_x{};
/// position y of a successful join
inline constexpr float_attribute<ZEL_JOIN_Y> join_y{};
/// position z of a successful join
inline constexpr float_attribute<ZEL_JOIN_Z> join_z{};
/// first angle of a successful join
inline constexpr float_attribute<ZEL_JOIN_YAW> join_yaw{};
/// second angle of a successful join
inline constexpr float_attribute<ZEL_JOIN_PITCH> join_pitch{};
/// position x of an invitation
inline constexpr float_attribute<ZEL_INVITE_X> invite_x{};
/// position y of an invitation
inline constexpr float_attribute<ZEL_INVITE_Y> invite_y{};
/// position z of an invitation
inline constexpr float_attribute<ZEL_INVITE_Z> invite_z{};
/// first angle of an invitation
inline constexpr float_attribute<ZEL_INVITE_YAW> invite_yaw{};
/// second angle of an invitation
inline constexpr float_attribute<ZEL_INVITE_PITCH> invite_pitch{};
/// name of the avatar that caused the event
inline constexpr string_attribute<ZEL_AVATAR_NAME> avatar_name{};
/// chat text (readable only inside the event)
inline constexpr string_attribute<ZEL_CHAT_MESSAGE> chat_message{};
/// first text of an object
inline constexpr string_attribute<ZEL_OBJECT_MODEL> object_model{};
/// object description
inline constexpr string_attribute<ZEL_OBJECT_DESCRIPTION> object_description{};
/// object action
inline constexpr string_attribute<ZEL_OBJECT_ACTION> object_action{};
/// world name of a world-list entry
inline constexpr string_attribute<ZEL_WORLD_NAME> world_name{};
/// first text of a user-attributes message
inline constexpr string_attribute<ZEL_USER_NAME> user_name{};
/// second text of a user-attributes message
inline constexpr string_attribute<ZEL_USER_TEXT_2> user_text_2{};
/// name of a world setting
inline constexpr string_attribute<ZEL_WORLD_SETTING_KEY> world_setting_key{};
/// value of a world setting
inline constexpr string_attribute<ZEL_WORLD_SETTING_VALUE> world_setting_value{};
/// name of a friends-list entry
inline constexpr string_attribute<ZEL_FRIEND_NAME> friend_name{};
/// proxy host
inline constexpr string_attribute<ZEL_PROXY_HOST> proxy_host{};
/// target world of a teleport
inline constexpr string_attribute<ZEL_TELEPORT_WORLD> teleport_world{};
/// URL text (readable only inside the event)
inline constexpr string_attribute<ZEL_URL> url{};
/// world of a successful join
inline constexpr string_attribute<ZEL_JOIN_WORLD> join_world{};
/// name in a join request or join result
inline constexpr string_attribute<ZEL_JOIN_NAME> join_name{};
/// name returned by a successful login
inline constexpr string_attribute<ZEL_MY_NAME, access::read_only> my_name{};
/// name in an invitation or invite result
inline constexpr string_attribute<ZEL_INVITE_NAME> invite_name{};
/// world of an invitation
inline constexpr string_attribute<ZEL_INVITE_WORLD> invite_world{};
/// this application's name, sent with both logins
inline constexpr string_attribute<ZEL_APPLICATION_NAME> application_name{};
/// this application's version, sent with both logins
inline constexpr string_attribute<ZEL_APPLICATION_VERSION> application_version{};
/// application name of an appearing avatar
inline constexpr string_attribute<ZEL_AVATAR_APPLICATION_NAME> avatar_application_name{};
/// application version of an appearing avatar
inline constexpr string_attribute<ZEL_AVATAR_APPLICATION_VERSION> avatar_application_version{};
/// text of one world-permission entry
inline constexpr string_attribute<ZEL_PERMISSION_NAME> permission_name{};
/// an object's binary data
inline constexpr data_attribute<ZEL_OBJECT_DATA> object_data{};
/// the 512-byte cell block of one terrain node
inline constexpr data_attribute<ZEL_TERRAIN_NODE_DATA> terrain_node_data{};
}  // namespace attr

// ---------------------------------------------------------------- tasks (C++20)

/** Passed where a completion handler goes, to get something to co_await. */
struct use_awaitable_t {};
inline constexpr use_awaitable_t use_awaitable{};

#ifdef ZEL_HPP_COROUTINES
/**
 * A coroutine that starts at once and runs inside the waits that complete
 * what it awaits. Keep it until done(); get() rethrows what its body threw.
 * Destroying it before it is done abandons the body (nothing it awaits may
 * still complete then: destroy the instance first).
 */
class task {
 public:
  struct promise_type {
    std::exception_ptr failure;
    task get_return_object() {
      return task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { failure = std::current_exception(); }
  };
  task(task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  task& operator=(task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  task(const task&) = delete;
  task& operator=(const task&) = delete;
  ~task() {
    if (h_) h_.destroy();
  }
  bool done() const noexcept { return !h_ || h_.done(); }
  void get() const {
    if (h_ && h_.promise().failure) std::rethrow_exception(h_.promise().failure);
  }

 private:
  explicit task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

/** What an operation given use_awaitable returns: co_await gives its std::error_code. */
template <class Start>
class awaitable {
 public:
  explicit awaitable(Start start) : start_(std::move(start)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    handle_ = h;
    const std::error_code refused = start_([this](std::error_code ec) {
      result_ = ec;
      done_ = true;
      if (suspended_) handle_.resume();
    });
    // Refused at once, or completed before returning: carry on without suspending.
    if (refused) result_ = refused;
    if (refused || done_) return false;
    suspended_ = true;
    return true;
  }
  std::error_code await_resume() const noexcept { return result_; }

 private:
  Start start_;
  std::coroutine_handle<> handle_;
  std::error_code result_;
  bool done_ = false;
  bool suspended_ = false;
};
#endif

// ---------------------------------------------------------------- instance

/** A report of the reconnection policy, as its handler sees it (see zel_reconnect_report). */
struct reconnect_report {
  int what;                 ///< ZEL_RECONNECT_WAITING, _RESTORED or _GAVE_UP
  int connection;           ///< ZEL_RECONNECT_UNIVERSE or ZEL_RECONNECT_WORLD
  int attempt;              ///< WAITING: the coming attempt's number; else those made
  int delay_ms;             ///< WAITING: milliseconds until that attempt; else 0
  std::error_code cause;    ///< the failure (empty for RESTORED)
  std::string_view detail;  ///< the failure in words: valid only during the handler's call
};

/** One client: owns its zel_instance. Call zel_init (or zel::init) first. */
class instance {
 public:
  using event_handler = std::function<void(instance&)>;
  using callback_handler = std::function<void(instance&, std::error_code, int reference)>;
  using completion = std::function<void(std::error_code)>;
  using reconnect_handler = std::function<void(instance&, const reconnect_report&)>;

 private:
  template <class Done>
  using completion_for = std::enable_if_t<std::is_invocable_v<Done&, std::error_code>>;

 public:
  /** A new instance on the select() back end, or on a table (see zel_create). */
  explicit instance(const zel_net_config* table = nullptr) : state_(std::make_unique<state>()) {
    state_->owner = this;
    state_->handle = zel_create(table);
    if (state_->handle == nullptr) throw std::bad_alloc();
    zel_user_data_set(state_->handle, state_.get());
  }
  instance(instance&& o) noexcept : state_(std::move(o.state_)) {
    if (state_) state_->owner = this;
  }
  instance& operator=(instance&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      if (state_) state_->owner = this;
    }
    return *this;
  }
  instance(const instance&) = delete;
  instance& operator=(const instance&) = delete;
  ~instance() { release(); }

  /** False once moved from. */
  explicit operator bool() const noexcept { return state_ != nullptr; }
  /** The C handle, for functions this header does not wrap (not its user data). */
  zel_instance native_handle() const noexcept { return state_ ? state_->handle : nullptr; }
  /** The library's detail text about this instance's last failure. */
  std::string error_detail() const { return detail::error_detail(native_handle()); }

  // ------------------------------------------------------------ handlers

  /** Handle an event (an empty function removes the handler). */
  void on(zel_event_t e, event_handler h) {
    if (!state_ || static_cast<unsigned>(e) >= state_->events.size()) return;
    const bool set = static_cast<bool>(h);
    state_->events[e] = std::move(h);
    zel_event_set(state_->handle, e, set ? &state::event_thunk : nullptr);
  }
  /**
   * Handle every outcome of one kind of request that no completion handler
   * claims. Setting the login, enter or connect one makes the plain forms of
   * those calls return at once, as in C.
   */
  void on(zel_callback_t c, callback_handler h) {
    if (!state_ || static_cast<unsigned>(c) >= state_->callbacks.size()) return;
    state_->callbacks[c] = std::move(h);
    state_->sync(c);
  }

  // ------------------------------------------------------------ attributes

  template <int N, access A>
  int get(int_attribute<N, A>) const {
    return zel_int(native_handle(), N);
  }
  template <int N, access A>
  double get(float_attribute<N, A>) const {
    return zel_double(native_handle(), N);
  }
  /** Valid until the attribute is written again (some only inside their event). */
  template <int N, access A>
  std::string_view get(string_attribute<N, A>) const {
    const char* s = zel_string(native_handle(), N);
    return s != nullptr ? std::string_view(s) : std::string_view();
  }
  template <int N>
  std::string get(data_attribute<N>) const {
    int length = 0;
    const char* d = zel_data(native_handle(), N, &length);
    return d != nullptr && length > 0 ? std::string(d, static_cast<std::size_t>(length))
                                      : std::string();
  }

  template <int N, access A, class V>
  void set(int_attribute<N, A>, V value) {
    static_assert(A == access::read_write, "this attribute is written by the library only");
    static_assert(std::is_integral_v<V> || std::is_enum_v<V>,
                  "an integer attribute takes an integer");
    zel_int_set(native_handle(), N, static_cast<int>(value));
  }
  template <int N, access A, class V>
  void set(float_attribute<N, A>, V value) {
    static_assert(A == access::read_write, "this attribute is written by the library only");
    static_assert(std::is_arithmetic_v<V> && !std::is_same_v<V, bool>,
                  "a float attribute takes a number");
    zel_double_set(native_handle(), N, static_cast<double>(value));
  }
  template <int N, access A, class V>
  void set(string_attribute<N, A>, const V& value) {
    static_assert(A == access::read_write, "this attribute is written by the library only");
    static_assert(std::is_convertible_v<const V&, std::string_view>,
                  "a string attribute takes text");
    const std::string text{std::string_view(value)};
    zel_string_set(native_handle(), N, text.c_str());
  }
  template <int N>
  void set(data_attribute<N>, std::string_view bytes, std::error_code& ec) {
    ec = make_error_code(zel_data_set(native_handle(), N, static_cast<int>(bytes.size()),
                                      bytes.empty() ? nullptr : bytes.data()));
  }
  template <int N>
  void set(data_attribute<N> a, std::string_view bytes) {
    std::error_code ec;
    set(a, bytes, ec);
    raise(ec);
  }

  // ------------------------------------------------------------ waiting

  /** zel_wait; rethrows what a handler it ran threw. */
  void wait(int milliseconds, std::error_code& ec) {
    hold h(state_.get());
    const int rc = zel_wait(native_handle(), milliseconds);
    rethrow_failure(h);
    ec = h.released() ? std::error_code() : code(rc);
  }
  void wait(int milliseconds) {
    std::string detail;
    const std::error_code ec = blocking([&] { return zel_wait(native_handle(), milliseconds); },
                                        &detail, std::error_code());
    if (ec) throw error(ec, detail);
  }

  // ------------------------------------------------------------ session

  /** Blocks (as in C) unless a connect handler is set with on(). */
  void connect_universe(const std::string& host, int port, std::error_code& ec) {
    ec = blocking([&] { return zel_connect_universe(native_handle(), host.c_str(), port); });
  }
  void connect_universe(const std::string& host, int port) {
    std::string detail;
    const std::error_code ec = blocking(
        [&] { return zel_connect_universe(native_handle(), host.c_str(), port); }, &detail);
    if (ec) throw error(ec, detail);
  }
  /** Returns at once; done(result) runs from a later wait (or at once if refused). */
  template <class Done, class = completion_for<Done>>
  void connect_universe(const std::string& host, int port, Done&& done) {
    once(ZEL_CALLBACK_CONNECT_UNIVERSE, std::forward<Done>(done),
         [&] { return zel_connect_universe(native_handle(), host.c_str(), port); });
  }

  void login(const std::string& user, const std::string& password, const std::string& avatar,
             std::error_code& ec) {
    ec = blocking(
        [&] { return zel_login(native_handle(), user.c_str(), password.c_str(), avatar.c_str()); });
  }
  void login(const std::string& user, const std::string& password, const std::string& avatar) {
    std::string detail;
    const std::error_code ec = blocking(
        [&] { return zel_login(native_handle(), user.c_str(), password.c_str(), avatar.c_str()); },
        &detail);
    if (ec) throw error(ec, detail);
  }
  template <class Done, class = completion_for<Done>>
  void login(const std::string& user, const std::string& password, const std::string& avatar,
             Done&& done) {
    once(ZEL_CALLBACK_LOGIN, std::forward<Done>(done), [&] {
      return zel_login(native_handle(), user.c_str(), password.c_str(), avatar.c_str());
    });
  }

  void enter(const std::string& world, std::error_code& ec) {
    ec = blocking([&] { return zel_enter(native_handle(), world.c_str()); });
  }
  void enter(const std::string& world) {
    std::string detail;
    const std::error_code ec =
        blocking([&] { return zel_enter(native_handle(), world.c_str()); }, &detail);
    if (ec) throw error(ec, detail);
  }
  template <class Done, class = completion_for<Done>>
  void enter(const std::string& world, Done&& done) {
    once(ZEL_CALLBACK_ENTER, std::forward<Done>(done),
         [&] { return zel_enter(native_handle(), world.c_str()); });
  }

#ifdef ZEL_HPP_COROUTINES
  auto connect_universe(std::string host, int port, use_awaitable_t) {
    return make_awaitable([this, host = std::move(host), port](completion done) {
      return start_once(ZEL_CALLBACK_CONNECT_UNIVERSE, std::move(done),
                        [&] { return zel_connect_universe(native_handle(), host.c_str(), port); });
    });
  }
  auto login(std::string user, std::string password, std::string avatar, use_awaitable_t) {
    return make_awaitable([this, user = std::move(user), password = std::move(password),
                           avatar = std::move(avatar)](completion done) {
      return start_once(ZEL_CALLBACK_LOGIN, std::move(done), [&] {
        return zel_login(native_handle(), user.c_str(), password.c_str(), avatar.c_str());
      });
    });
  }
  auto enter(std::string world, use_awaitable_t) {
    return make_awaitable([this, world = std::move(world)](completion done) {
      return start_once(ZEL_CALLBACK_ENTER, std::move(done),
                        [&] { return zel_enter(native_handle(), world.c_str()); });
    });
  }
#endif

  /**
   * Any request with an outcome, by its C function and callback: with a
   * completion handler, or (C++20) use_awaitable. The request reads its
   * attributes as they are when this is called, e.g.
   *     bot.set(zel::attr::object_model, "buoy.rwx");
   *     bot.request(ZEL_CALLBACK_OBJECT_ADD, [](std::error_code ec) { ... }, zel_object_add);
   */
  template <class Done, class Fn, class... Args>
  std::enable_if_t<std::is_invocable_v<Done&, std::error_code>> request(zel_callback_t c,
                                                                        Done&& done, Fn fn,
                                                                        Args&&... args) {
    completion f(std::forward<Done>(done));
    const std::error_code ec =
        start_request(c, f, [&] { return fn(native_handle(), std::forward<Args>(args)...); });
    if (ec) f(ec);
  }
#ifdef ZEL_HPP_COROUTINES
  template <class Fn, class... Args>
  auto request(zel_callback_t c, use_awaitable_t, Fn fn, Args... args) {
    return make_awaitable([this, c, fn, args...](completion done) {
      return start_request(c, std::move(done), [&] { return fn(native_handle(), args...); });
    });
  }
#endif

  /** Any C function of an instance, its result as an error_code: call(zel_say, "hi"). */
  template <class Fn, class... Args>
  std::error_code call(Fn fn, Args&&... args) {
    return code(fn(native_handle(), std::forward<Args>(args)...));
  }
  /** The same, throwing on failure. */
  template <class Fn, class... Args>
  void call_or_throw(Fn fn, Args&&... args) {
    raise(call(fn, std::forward<Args>(args)...));
  }

  // ------------------------------------------------------------ staying connected

  /**
   * The user name and password offered to a SOCKS proxy (select the proxy
   * with attr::proxy_type, proxy_host and proxy_port); empty strings offer
   * none. Kept in the library's memory only. Over 255 bytes: 4.
   */
  void proxy_credentials(const std::string& user, const std::string& password,
                         std::error_code& ec) {
    ec = call(zel_proxy_credentials_set, user.c_str(), password.c_str());
  }
  void proxy_credentials(const std::string& user, const std::string& password) {
    raise(call(zel_proxy_credentials_set, user.c_str(), password.c_str()));
  }

  /**
   * Turn on (or change) automatic reconnection, before login (see
   * zel_reconnect_set); handler (may be empty) gets each report from inside
   * wait, and what it throws leaves through that wait. Numbers out of range: 18.
   */
  void reconnect(int first_delay_ms, int longest_delay_ms, int attempts, reconnect_handler handler,
                 std::error_code& ec) {
    if (!state_) {
      ec = make_error_code(ZEL_RC_INVALID_INDEX);
      return;
    }
    ec = code(zel_reconnect_set(state_->handle, first_delay_ms, longest_delay_ms, attempts,
                                &state::reconnect_thunk));
    if (!ec) state_->reconnect = std::move(handler);
  }
  void reconnect(int first_delay_ms, int longest_delay_ms, int attempts,
                 reconnect_handler handler) {
    std::error_code ec;
    reconnect(first_delay_ms, longest_delay_ms, attempts, std::move(handler), ec);
    raise(ec);
  }
  /** Turn automatic reconnection off (allowed inside any handler, its own included). */
  void reconnect_off(std::error_code& ec) {
    ec = call(zel_reconnect_off);
    if (state_) state_->reconnect = nullptr;
  }
  void reconnect_off() {
    std::error_code ec;
    reconnect_off(ec);
    raise(ec);
  }

  // Common requests without an outcome, in both forms.
  void say(const std::string& text, std::error_code& ec) { ec = call(zel_say, text.c_str()); }
  void say(const std::string& text) { raise(call(zel_say, text.c_str())); }
  void leave(std::error_code& ec) { ec = call(zel_leave); }
  void leave() { raise(call(zel_leave)); }
  void state_change(std::error_code& ec) { ec = call(zel_state_change); }
  void state_change() { raise(call(zel_state_change)); }
  void disconnect_universe(std::error_code& ec) { ec = call(zel_disconnect_universe); }
  void disconnect_universe() { raise(call(zel_disconnect_universe)); }
  void query_cell(int x, int z, std::error_code& ec) { ec = call(zel_query_cell, x, z); }
  void query_cell(int x, int z) { raise(call(zel_query_cell, x, z)); }

  // Common requests with an outcome: completion handler (or use_awaitable).
  template <class Done>
  auto object_add(Done&& done) {
    return request(ZEL_CALLBACK_OBJECT_ADD, std::forward<Done>(done), zel_object_add);
  }
  template <class Done>
  auto object_change(Done&& done) {
    return request(ZEL_CALLBACK_OBJECT_CHANGE, std::forward<Done>(done), zel_object_change);
  }
  template <class Done>
  auto object_delete(int id, Done&& done) {
    return request(ZEL_CALLBACK_OBJECT_DELETE, std::forward<Done>(done), zel_object_delete, id);
  }
  template <class Done>
  auto object_get(int id, Done&& done) {
    return request(ZEL_CALLBACK_OBJECT_GET, std::forward<Done>(done), zel_object_get, id);
  }
  template <class Done>
  auto world_list(Done&& done) {
    return request(ZEL_CALLBACK_WORLD_LIST, std::forward<Done>(done), zel_world_list, 0);
  }
  template <class Done>
  auto friends_get(Done&& done) {
    return request(ZEL_CALLBACK_FRIENDS_GET, std::forward<Done>(done), zel_friends_get);
  }

 private:
  // Everything the C side reaches through the user data; it stays put when
  // the instance moves.
  struct state {
    instance* owner = nullptr;
    zel_instance handle = nullptr;
    std::array<event_handler, ZEL_EVENT_WORLD_PERMISSION + 1> events;
    std::array<callback_handler, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL + 1> callbacks;
    // Completions of connect, login and enter (one of each at a time), and
    // of other requests by their reference number.
    std::array<completion, ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL + 1> once;
    std::map<std::pair<int, int>, completion> pending;
    reconnect_handler reconnect;
    int next_reference = 0;
    std::exception_ptr failure;
    int calls = 0;  // holds on the stack (see hold)

    static bool blocking_kind(zel_callback_t c) {
      return c == ZEL_CALLBACK_CONNECT_UNIVERSE || c == ZEL_CALLBACK_LOGIN ||
             c == ZEL_CALLBACK_ENTER;
    }
    // The C callback is set only while something wants it, so that the plain
    // connect, login and enter block as in C.
    void sync(zel_callback_t c) {
      bool wanted = callbacks[c] || once[c];
      if (!blocking_kind(c)) wanted = true;
      zel_callback_set(handle, c, wanted ? &state::callback_thunk : nullptr);
    }
    template <class F>
    void guard(F&& f) {
      try {
        f();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    static void event_thunk(zel_instance z, zel_event_t e) {
      auto* s = static_cast<state*>(zel_user_data(z));
      if (s == nullptr || static_cast<unsigned>(e) >= s->events.size()) return;
      const hold held(s);
      s->guard([&] {
        if (s->events[e]) {
          event_handler h = s->events[e];  // the handler may replace itself
          h(*s->owner);
        }
      });
    }
    static void reconnect_thunk(zel_instance z, const zel_reconnect_report* r) {
      auto* s = static_cast<state*>(zel_user_data(z));
      if (s == nullptr || r == nullptr || !s->reconnect) return;
      const hold held(s);
      s->guard([&] {
        const reconnect_report report{r->what,
                                      r->connection,
                                      r->attempt,
                                      r->delay_ms,
                                      make_error_code(r->cause),
                                      r->detail != nullptr ? r->detail : ""};
        reconnect_handler h = s->reconnect;  // the handler may turn the policy off
        h(*s->owner, report);
      });
    }
    static void callback_thunk(zel_instance z, int result, int reference) {
      auto* s = static_cast<state*>(zel_user_data(z));
      if (s == nullptr) return;
      const int c = zel_int(z, ZEL_CURRENT_CALLBACK);
      if (c < 0 || c >= static_cast<int>(s->callbacks.size())) return;
      const hold held(s);
      s->guard([&] {
        const std::error_code ec = make_error_code(result);
        completion done;
        if (blocking_kind(static_cast<zel_callback_t>(c))) {
          done = std::move(s->once[c]);
          s->once[c] = nullptr;
          s->sync(static_cast<zel_callback_t>(c));
        } else {
          auto it = s->pending.find({c, reference});
          if (it != s->pending.end()) {
            done = std::move(it->second);
            s->pending.erase(it);
          }
        }
        if (done) {
          done(ec);
        } else if (s->callbacks[c]) {
          callback_handler h = s->callbacks[c];
          h(*s->owner, ec, reference);
        }
      });
    }
  };

  // Keeps a state alive across a library call that may run handlers: one
  // may destroy or replace the instance, and the handler running and the
  // calls below it still need the state. The last hold deletes a state
  // released meanwhile.
  class hold {
   public:
    explicit hold(state* s) noexcept : s_(s) {
      if (s_ != nullptr) ++s_->calls;
    }
    ~hold() {
      if (s_ != nullptr && --s_->calls == 0 && s_->owner == nullptr) delete s_;
    }
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;
    state* get() const noexcept { return s_; }
    // Whether a handler released the instance during the call.
    bool released() const noexcept { return s_ != nullptr && s_->owner == nullptr; }

   private:
    state* s_;
  };

  std::error_code code(int rc) const { return make_error_code(rc); }
  void raise(std::error_code ec) {
    if (ec) throw error(ec, error_detail());
  }
  static void rethrow_failure(const hold& h) {
    state* s = h.get();
    if (s != nullptr && s->failure) std::rethrow_exception(std::exchange(s->failure, nullptr));
  }
  // A call that runs handlers until it returns. Once a handler has released
  // the instance, this object is not touched again (it may be gone): the
  // result is then released_result, with no detail.
  template <class Issue>
  std::error_code blocking(
      Issue issue, std::string* detail = nullptr,
      std::error_code released_result = make_error_code(ZEL_RC_INVALID_INDEX)) {
    hold h(state_.get());
    const int rc = issue();
    rethrow_failure(h);
    if (h.released()) return released_result;
    if (rc != 0 && detail != nullptr) *detail = error_detail();
    return code(rc);
  }
  void release() noexcept {
    if (!state_) return;
    state* s = state_.release();
    s->owner = nullptr;
    zel_destroy(s->handle);
    if (s->calls == 0) delete s;
  }

  // Starts connect, login or enter with a completion. A refusal at once is
  // returned, the completion dropped; unless it was delivered already, from
  // inside the call.
  template <class Issue>
  std::error_code start_once(zel_callback_t c, completion done, Issue issue) {
    if (!state_) return make_error_code(ZEL_RC_INVALID_INDEX);
    const hold h(state_.get());
    state* s = h.get();
    s->once[c] = std::move(done);
    s->sync(c);
    const std::error_code ec = code(issue());
    if (!ec || h.released() || !s->once[c]) return {};
    s->once[c] = nullptr;
    s->sync(c);
    return ec;
  }
  template <class Done, class Issue>
  void once(zel_callback_t c, Done&& done, Issue issue) {
    completion f(std::forward<Done>(done));
    const std::error_code ec = start_once(c, f, issue);
    if (ec) f(ec);
  }
  template <class Issue>
  std::error_code start_request(zel_callback_t c, completion done, Issue issue) {
    if (!state_) return make_error_code(ZEL_RC_INVALID_INDEX);
    const hold h(state_.get());
    state* s = h.get();
    const int saved = zel_int(s->handle, ZEL_REFERENCE_NUMBER);
    // Once around, a number whose request is still pending is skipped.
    std::pair<int, int> key{static_cast<int>(c), 0};
    do {
      s->next_reference = detail::next_reference(s->next_reference);
      key.second = s->next_reference;
    } while (s->pending.count(key) != 0);
    const int reference = key.second;
    zel_int_set(s->handle, ZEL_REFERENCE_NUMBER, reference);
    s->sync(c);
    s->pending[key] = std::move(done);
    const std::error_code ec = code(issue());
    if (h.released()) return {};
    zel_int_set(s->handle, ZEL_REFERENCE_NUMBER, saved);
    const auto it = s->pending.find(key);
    if (!ec || it == s->pending.end()) return {};
    s->pending.erase(it);
    return ec;
  }

#ifdef ZEL_HPP_COROUTINES
  template <class Start>
  static awaitable<Start> make_awaitable(Start start) {
    return awaitable<Start>(std::move(start));
  }
#endif

  std::unique_ptr<state> state_;
};

/** zel_init for this header's interface version. */
inline std::error_code init() noexcept { return make_error_code(zel_init(ZEL_VERSION)); }

}  // namespace zel

#endif  // ZEL_HPP
