/* SPDX-License-Identifier: Apache-2.0 */
/**
 * @file zel.h
 * @brief The zel client SDK: one C interface to a universe server and its
 *        world servers.
 *
 * An application creates instances (zel_create), connects one to a universe
 * (zel_connect_universe), logs in (zel_login), enters a world (zel_enter) and
 * then drives everything by calling zel_wait in its own loop. The library
 * starts no thread: every event and callback runs on the caller's thread from
 * inside zel_wait (or a blocking call, which waits through zel_wait).
 *
 * Data travels through attributes: numbered, typed slots of the instance.
 * Requests read their parameters from attributes; incoming messages store
 * their values in attributes and then raise an event or deliver a callback.
 *
 * Every function returns an int result code (ZEL_RC_*) unless stated
 * otherwise. A 0 from a request that has an outcome means only that the
 * request was queued.
 *
 * Threads: one instance must be used from one thread at a time; different
 * instances share nothing. Handlers may call any function of their instance,
 * zel_destroy included (see there for when the instance is then released).
 *
 * TLS: the universe connection, and a world connection whose enter reply
 * asks for TLS, handle nothing but the server's go-ahead until their TLS
 * handshake has finished. Any other message arriving in plain before then
 * fails the connection: the connect or enter completes with
 * ZEL_RC_TLS_ERROR (24), the connection is released, and nothing more is
 * sent on it.
 */
#ifndef ZEL_H
#define ZEL_H

#ifdef __cplusplus
extern "C" {
#endif

/** Interface version to pass to zel_init. */
#define ZEL_VERSION 5

/**
 * Opaque handle of a client instance. Every function refuses a NULL
 * instance with ZEL_RC_INVALID_INDEX (12), or returns 0 / NULL where it
 * returns a value, instead of dereferencing it; the exceptions are
 * zel_destroy (NULL allowed, 0), zel_user_data_set and zel_string_set (do
 * nothing), zel_user_attributes_by_name (always 11) and zel_error_detail (a
 * text). The same holds for an instance that a handler has destroyed, from
 * that zel_destroy until the library releases it (see zel_destroy).
 */
typedef struct zel_instance_s* zel_instance;

/* ------------------------------------------------------------------------ */
/** @name Result codes */
/**@{*/
/* The value tables keep one line per value, their comments aligned:
   clang-format would break the long ones apart. */
/* clang-format off */
#define ZEL_RC_SUCCESS 0                 /**< success */
#define ZEL_RC_VERSION_MISMATCH 1        /**< zel_init got a version other than 5 */
#define ZEL_RC_STRING_TOO_LONG 4         /**< a string argument exceeds its limit (255 bytes; 2,048 for a URL) */
#define ZEL_RC_INVALID_LOGIN 5           /**< the universe answered a login with 1 */
#define ZEL_RC_ENTER_REFUSED 6           /**< the universe refused an enter request */
#define ZEL_RC_NOT_IN_WORLD 8            /**< no world connection, or the world is not ready */
#define ZEL_RC_CONNECTION_ERROR 9        /**< a connection could not be made (a port outside 1 to 65535 included), or the back end's wait failed */
#define ZEL_RC_NOT_IMPLEMENTED 11        /**< the operation is not implemented */
#define ZEL_RC_INVALID_INDEX 12          /**< an event, callback or attribute number is out of range; or the instance is NULL or destroyed */
#define ZEL_RC_NOT_ALLOWED 13            /**< the world refused the request for lack of rights */
#define ZEL_RC_NOT_FOUND 14              /**< the server found no such user, object, setting or permission */
#define ZEL_RC_USER_UNAVAILABLE 15       /**< the user asked to join or invited is not available */
#define ZEL_RC_TIMEOUT 16                /**< a blocking call waited its full time; or a join or invite timed out */
#define ZEL_RC_NOT_IN_UNIVERSE 17        /**< no universe connection, or its TLS handshake has not finished */
#define ZEL_RC_INVALID_SIZE 18           /**< a negative data length; data or a message over its size limit (65,535 bytes); a time limit out of range */
#define ZEL_RC_OBJECT_GET_REFUSED 19     /**< the world refused an object get */
#define ZEL_RC_FAILED 20                 /**< a server failure without a code of its own */
#define ZEL_RC_RECURSIVE_WAIT 21         /**< zel_wait, or a blocking call, was made from inside zel_wait of the same instance */
#define ZEL_RC_JOIN_DECLINED 22          /**< the other user declined the join */
#define ZEL_RC_LOGIN_REFUSED 23          /**< the universe refused the login */
#define ZEL_RC_TLS_ERROR 24              /**< TLS could not be started or its handshake failed, or a message came in plain before it finished */
#define ZEL_RC_SETTING_REFUSED 26        /**< the world refused a setting or permission change */
#define ZEL_RC_NOT_SUPPORTED 27          /**< the back-end table has no wait member, or epoll cannot be set up */
#define ZEL_RC_INVITE_DECLINED 28        /**< the other user declined the invitation */
#define ZEL_RC_OBJECT_REFUSED 29         /**< the world refused an object add, change, delete or load */
#define ZEL_RC_WORLD_LOGIN_REFUSED 30    /**< the world server refused the world login */
/* clang-format on */
/**@}*/

/* ------------------------------------------------------------------------ */
/** Events. An event carries only its number; its data are in attributes. */
typedef enum zel_event_t {
  ZEL_EVENT_CHAT = 0,          /**< a chat or console message arrived */
  ZEL_EVENT_AVATAR_ADD = 1,    /**< an avatar appeared */
  ZEL_EVENT_AVATAR_CHANGE = 2, /**< an avatar moved or changed */
  ZEL_EVENT_AVATAR_DELETE = 3, /**< an avatar left */
  ZEL_EVENT_OBJECT = 4,        /**< an object arrived (created, or sent for a queried cell) */
  ZEL_EVENT_OBJECT_CHANGE = 5, /**< an object changed */
  ZEL_EVENT_OBJECT_DELETE = 6, /**< an object was deleted */
  ZEL_EVENT_OBJECT_CLICK = 7,  /**< an avatar clicked an object */
  ZEL_EVENT_WORLD_LIST = 8,    /**< one world-list entry arrived */
  ZEL_EVENT_WORLD_SETTING = 9, /**< one world setting arrived */
  ZEL_EVENT_WORLD_SETTINGS_CHANGED = 10, /**< a set of world settings is complete */
  ZEL_EVENT_FRIEND = 11,                 /**< one friends-list entry arrived */
  ZEL_EVENT_WORLD_DISCONNECT = 12,       /**< the world connection was lost */
  ZEL_EVENT_UNIVERSE_DISCONNECT = 13,    /**< the universe connection was lost */
  ZEL_EVENT_USER_ATTRIBUTES = 14,        /**< a user's attributes arrived */
  ZEL_EVENT_CELL_END = 15,               /**< all objects of a queried cell were sent */
  ZEL_EVENT_TERRAIN_NODE = 16,           /**< one terrain node of a query arrived */
  ZEL_EVENT_AVATAR_CLICK = 17,           /**< an avatar clicked an avatar */
  ZEL_EVENT_TELEPORT = 18,               /**< this client is teleported */
  ZEL_EVENT_URL = 19,                    /**< a URL was sent to this client */
  ZEL_EVENT_OBJECT_BUMP_BEGIN = 20,      /**< an avatar started touching an object */
  ZEL_EVENT_OBJECT_BUMP_END = 21,        /**< an avatar stopped touching an object */
  ZEL_EVENT_TERRAIN_NODE_CHANGED = 22,   /**< a terrain node changed */
  ZEL_EVENT_JOIN = 23,                   /**< another user asks to join this client */
  ZEL_EVENT_INVITE = 24,                 /**< another user invites this client */
  ZEL_EVENT_WORLD_PERMISSION = 25        /**< one world-permission entry arrived */
} zel_event_t;

/** Callbacks: each reports the outcome of one kind of request. */
typedef enum zel_callback_t {
  ZEL_CALLBACK_OBJECT_ADD = 0,                 /**< zel_object_add */
  ZEL_CALLBACK_OBJECT_CHANGE = 1,              /**< zel_object_change */
  ZEL_CALLBACK_OBJECT_DELETE = 2,              /**< zel_object_delete */
  ZEL_CALLBACK_FRIENDS_GET = 3,                /**< zel_friends_get, after the last entry */
  ZEL_CALLBACK_FRIEND_ADD = 4,                 /**< zel_friend_add_by_name */
  ZEL_CALLBACK_FRIEND_DELETE = 5,              /**< zel_friend_delete */
  ZEL_CALLBACK_TERRAIN_QUERY = 6,              /**< zel_terrain_query, after the last node */
  ZEL_CALLBACK_TERRAIN_NODE_SET = 7,           /**< zel_terrain_node_set */
  ZEL_CALLBACK_OBJECT_GET = 8,                 /**< zel_object_get */
  ZEL_CALLBACK_OBJECT_LOAD = 9,                /**< zel_object_load */
  ZEL_CALLBACK_LOGIN = 10,                     /**< zel_login (set: zel_login does not block) */
  ZEL_CALLBACK_ENTER = 11,                     /**< zel_enter (set: zel_enter does not block) */
  ZEL_CALLBACK_JOIN = 12,                      /**< zel_join */
  ZEL_CALLBACK_CONNECT_UNIVERSE = 13,          /**< zel_connect_universe (set: it does not block) */
  ZEL_CALLBACK_WORLD_PERMISSION_USER_SET = 14, /**< zel_world_permission_user_set */
  ZEL_CALLBACK_WORLD_PERMISSION_SESSION_SET = 15,  /**< zel_world_permission_session_set */
  ZEL_CALLBACK_WORLD_SETTING_SET = 16,             /**< zel_world_setting_set */
  ZEL_CALLBACK_INVITE = 17,                        /**< zel_invite */
  ZEL_CALLBACK_WORLD_LIST = 18,                    /**< zel_world_list, after the last entry */
  ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY = 19,      /**< zel_world_permissions_get_my */
  ZEL_CALLBACK_WORLD_PERMISSIONS_GET_BY_USER = 20, /**< zel_world_permissions_get_by_user */
  ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL = 21      /**< zel_world_permissions_get_all */
} zel_callback_t;

/** An event handler: called with the instance and the event's number. */
typedef void (*zel_event_handler)(zel_instance instance, zel_event_t event);
/**
 * A callback handler: result is a ZEL_RC_* code (the two terrain callbacks,
 * when completed by a transaction result, get the server's byte unchanged);
 * reference is ZEL_REFERENCE_NUMBER as it was when the request was made, or
 * 0 for login, enter and connect.
 */
typedef void (*zel_callback_handler)(zel_instance instance, int result, int reference);

/* ------------------------------------------------------------------------ */
/** @name Integer attributes (zel_int, zel_int_get, zel_int_set) */
/**@{*/
/* clang-format off */
#define ZEL_AVATAR_SESSION 0          /**< session of the avatar that caused the event */
#define ZEL_AVATAR_TYPE 1             /**< that avatar's type */
#define ZEL_MY_TYPE 2                 /**< this client's avatar type, sent by zel_state_change */
#define ZEL_OBJECT_ID 3               /**< object id */
#define ZEL_OBJECT_TYPE 4             /**< object type (one byte on the wire) */
#define ZEL_OBJECT_TIME 5             /**< first server-supplied integer of an object */
#define ZEL_OBJECT_OWNER 6            /**< second server-supplied integer of an object */
#define ZEL_WORLD_STATE 7             /**< state byte of a world-list entry */
#define ZEL_WORLD_USERS 8             /**< user count of a world-list entry */
#define ZEL_REFERENCE_NUMBER 9        /**< the application's reference, handed back by callbacks */
#define ZEL_CURRENT_CALLBACK 10       /**< number of the callback being delivered */
#define ZEL_USER_ID 11                /**< a user's id */
#define ZEL_USER_VALUE_2 12           /**< second integer of a user-attributes message */
#define ZEL_USER_VALUE_3 13           /**< third integer of a user-attributes message */
#define ZEL_USER_VALUE_4 14           /**< fourth integer of a user-attributes message */
#define ZEL_FRIEND_USER_ID 15         /**< second integer of a friends entry; friend-delete result */
#define ZEL_FRIEND_ID 16              /**< first integer of a friends entry; friend-delete result */
#define ZEL_FRIEND_ONLINE 17          /**< online byte of a friends entry */
#define ZEL_MY_USER_ID 18             /**< user id returned by the login */
#define ZEL_PROXY_TYPE 19             /**< ZEL_PROXY_SOCKS4A or ZEL_PROXY_SOCKS5: connect through that proxy; other values: directly */
#define ZEL_PROXY_PORT 20             /**< proxy port, 1 to 65535 (any other value fails the connect with 9) */
#define ZEL_CELL_X 21                 /**< x of a completed cell */
#define ZEL_CELL_Z 22                 /**< z of a completed cell */
#define ZEL_TERRAIN_TILE_X 23         /**< terrain tile x */
#define ZEL_TERRAIN_TILE_Z 24         /**< terrain tile z */
#define ZEL_TERRAIN_NODE_X 25         /**< node x within the tile */
#define ZEL_TERRAIN_NODE_Z 26         /**< node z within the tile */
#define ZEL_TERRAIN_NODE_REVISION 27  /**< revision of the node */
#define ZEL_CLICKED_SESSION 28        /**< session of the avatar that was clicked */
#define ZEL_CHAT_TYPE 29              /**< chat type byte */
#define ZEL_CHAT_COLOR_RED 30         /**< red of a type-1 chat */
#define ZEL_CHAT_COLOR_GREEN 31       /**< green of a type-1 chat */
#define ZEL_CHAT_COLOR_BLUE 32        /**< blue of a type-1 chat */
#define ZEL_CHAT_EFFECTS 33           /**< effects byte of a type-1 chat */
#define ZEL_DISCONNECT_ERROR_CODE 34  /**< reason of the last loss or failed connect: -1 (closed), 9 (a send failed), 16 (a stalled message, or 90 s without a byte from the server: lost), 24 (a TLS record failed its checks: lost) or the back end's value */
#define ZEL_URL_TARGET 35             /**< target byte of a URL */
#define ZEL_CURRENT_EVENT 36          /**< number of the event being delivered */
#define ZEL_APPLICATION_INT 37        /**< not used by the library; free for the application */
#define ZEL_CELL_REVISION 38          /**< revision of a completed cell */
#define ZEL_CELL_STATUS 39            /**< status byte of a completed cell */
#define ZEL_JOIN_ID 40                /**< id of a join request from another user */
#define ZEL_INVITE_ID 41              /**< id of an invitation from another user */
#define ZEL_INVITE_USER_ID 42         /**< second integer of an invitation */
#define ZEL_MY_SESSION 43             /**< this client's session in the world being entered */
#define ZEL_PERMISSION_ID 44          /**< integer of one world-permission entry */
/* clang-format on */
/**@}*/

/** @name Float attributes, stored as double (zel_float*, zel_double*) */
/**@{*/
/* clang-format off */
#define ZEL_AVATAR_X 0                /**< avatar position x */
#define ZEL_AVATAR_Y 1                /**< avatar position y */
#define ZEL_AVATAR_Z 2                /**< avatar position z */
#define ZEL_AVATAR_YAW 3              /**< avatar angle carried fifth on the wire */
#define ZEL_AVATAR_PITCH 4            /**< avatar angle carried fourth on the wire */
#define ZEL_MY_X 5                    /**< this client's position x */
#define ZEL_MY_Y 6                    /**< this client's position y */
#define ZEL_MY_Z 7                    /**< this client's position z */
#define ZEL_MY_YAW 8                  /**< this client's yaw, sent fourth */
#define ZEL_MY_PITCH 9                /**< this client's pitch, sent fifth */
#define ZEL_OBJECT_X 10               /**< object position x */
#define ZEL_OBJECT_Y 11               /**< object position y */
#define ZEL_OBJECT_Z 12               /**< object position z */
#define ZEL_OBJECT_ROTATION_X 13      /**< object rotation, first component */
#define ZEL_OBJECT_ROTATION_Y 14      /**< object rotation, second component */
#define ZEL_OBJECT_ROTATION_Z 15      /**< object rotation, third component */
#define ZEL_OBJECT_ROTATION_ANGLE 16  /**< object rotation angle */
#define ZEL_TELEPORT_X 17             /**< teleport target x */
#define ZEL_TELEPORT_Y 18             /**< teleport target y */
#define ZEL_TELEPORT_Z 19             /**< teleport target z */
#define ZEL_TELEPORT_YAW 20           /**< teleport yaw */
#define ZEL_TELEPORT_PITCH 21         /**< teleport pitch */
#define ZEL_CLICK_HIT_X 22            /**< clicked point x */
#define ZEL_CLICK_HIT_Y 23            /**< clicked point y */
#define ZEL_CLICK_HIT_Z 24            /**< clicked point z */
#define ZEL_JOIN_X 25                 /**< position x of a successful join */
#define ZEL_JOIN_Y 26                 /**< position y of a successful join */
#define ZEL_JOIN_Z 27                 /**< position z of a successful join */
#define ZEL_JOIN_YAW 28               /**< first angle of a successful join */
#define ZEL_JOIN_PITCH 29             /**< second angle of a successful join */
#define ZEL_INVITE_X 30               /**< position x of an invitation */
#define ZEL_INVITE_Y 31               /**< position y of an invitation */
#define ZEL_INVITE_Z 32               /**< position z of an invitation */
#define ZEL_INVITE_YAW 33             /**< first angle of an invitation */
#define ZEL_INVITE_PITCH 34           /**< second angle of an invitation */
/* clang-format on */
/**@}*/

/** @name String attributes (zel_string, zel_string_get, zel_string_set) */
/**@{*/
/* clang-format off */
#define ZEL_AVATAR_NAME 0                 /**< name of the avatar that caused the event */
#define ZEL_CHAT_MESSAGE 1                /**< chat text (readable only inside the event) */
#define ZEL_OBJECT_MODEL 2                /**< first text of an object */
#define ZEL_OBJECT_DESCRIPTION 3          /**< object description */
#define ZEL_OBJECT_ACTION 4               /**< object action */
#define ZEL_WORLD_NAME 5                  /**< world name of a world-list entry */
#define ZEL_USER_NAME 6                   /**< first text of a user-attributes message */
#define ZEL_USER_TEXT_2 7                 /**< second text of a user-attributes message */
#define ZEL_WORLD_SETTING_KEY 8           /**< name of a world setting */
#define ZEL_WORLD_SETTING_VALUE 9         /**< value of a world setting */
#define ZEL_FRIEND_NAME 10                /**< name of a friends-list entry */
#define ZEL_PROXY_HOST 11                 /**< proxy host */
#define ZEL_TELEPORT_WORLD 12             /**< target world of a teleport */
#define ZEL_URL 13                        /**< URL text (readable only inside the event) */
#define ZEL_JOIN_WORLD 14                 /**< world of a successful join */
#define ZEL_JOIN_NAME 15                  /**< name in a join request or join result */
#define ZEL_MY_NAME 16                    /**< name returned by a successful login */
#define ZEL_INVITE_NAME 17                /**< name in an invitation or invite result */
#define ZEL_INVITE_WORLD 18               /**< world of an invitation */
#define ZEL_APPLICATION_NAME 19           /**< this application's name, sent with both logins */
#define ZEL_APPLICATION_VERSION 20        /**< this application's version, sent with both logins */
#define ZEL_AVATAR_APPLICATION_NAME 21    /**< application name of an appearing avatar */
#define ZEL_AVATAR_APPLICATION_VERSION 22 /**< application version of an appearing avatar */
#define ZEL_PERMISSION_NAME 23            /**< text of one world-permission entry */
/* clang-format on */
/**@}*/

/** @name Data attributes (zel_data, zel_data_set) */
/**@{*/
/* clang-format off */
#define ZEL_OBJECT_DATA 0                 /**< an object's binary data */
#define ZEL_TERRAIN_NODE_DATA 1           /**< the 512-byte cell block of one terrain node */
/* clang-format on */
/**@}*/

/* ------------------------------------------------------------------------ */
/** @name Message types (the first byte of every message body) */
/**@{*/
/* clang-format off */
#define ZEL_MSG_LOGIN 1 /**< login request and answer (universe); world login and its reply */
#define ZEL_MSG_ENTER 2 /**< enter request and the reply with the world's address */
#define ZEL_MSG_WORLD_LIST 3 /**< world-list request; one world-list entry */
#define ZEL_MSG_CONSOLE_MESSAGE 4 /**< console message to the world */
#define ZEL_MSG_CELL 6 /**< cell query; end of a queried cell */
#define ZEL_MSG_OBJECT 7 /**< one object (created, or sent for a queried cell) */
#define ZEL_MSG_CHAT 9 /**< chat line said; chat or console line heard */
#define ZEL_MSG_OBJECT_ADD 10 /**< object add */
#define ZEL_MSG_OBJECT_CHANGE 11 /**< object change; an object changed */
#define ZEL_MSG_OBJECT_DELETE 12 /**< object delete; an object was deleted */
#define ZEL_MSG_AVATAR_ADD 13 /**< an avatar appeared */
#define ZEL_MSG_AVATAR_CHANGE 14 /**< this client's state; an avatar moved or changed */
#define ZEL_MSG_AVATAR_DELETE 15 /**< an avatar left */
#define ZEL_MSG_OBJECT_CLICK 16 /**< object click, sent and heard */
#define ZEL_MSG_TRANSACTION_RESULT 17 /**< outcome of a recorded request */
#define ZEL_MSG_USER_ATTRIBUTES 18 /**< user attributes request and answer */
#define ZEL_MSG_WORLD_SETTING 20 /**< setting change; one world setting */
#define ZEL_MSG_FRIENDS 21 /**< friends-list request; one friends-list entry */
#define ZEL_MSG_FRIEND_ADD 22 /**< friend add by name */
#define ZEL_MSG_FRIEND_DELETE 24 /**< friend delete */
#define ZEL_MSG_WORLD_SETTINGS_CHANGED 25 /**< end of a set of world settings */
#define ZEL_MSG_TERRAIN_QUERY 26 /**< terrain query; the nodes of a tile */
#define ZEL_MSG_TERRAIN_NODE_SET 27 /**< terrain node change */
#define ZEL_MSG_HEARTBEAT 28 /**< keep-alive */
#define ZEL_MSG_OBJECT_GET 29 /**< object get */
#define ZEL_MSG_AVATAR_CLICK 30 /**< avatar click, sent and heard */
#define ZEL_MSG_TELEPORT 31 /**< teleport an avatar; this client is teleported */
#define ZEL_MSG_URL 32 /**< URL sent and heard */
#define ZEL_MSG_OBJECT_BUMP_BEGIN 33 /**< an avatar began touching an object */
#define ZEL_MSG_OBJECT_BUMP_END 34 /**< an avatar stopped touching an object */
#define ZEL_MSG_OBJECT_LOAD 35 /**< object load with owner and time */
#define ZEL_MSG_TERRAIN_NODE_CHANGED 36 /**< a terrain node changed */
#define ZEL_MSG_JOIN 37 /**< ask to join a user; another user asks to join */
#define ZEL_MSG_JOIN_REPLY 38 /**< accept or decline a join request */
#define ZEL_MSG_START_TLS 39 /**< ask to start TLS; the go-ahead */
#define ZEL_MSG_WORLD_PERMISSION_USER_SET 40 /**< set a permission for a user */
#define ZEL_MSG_WORLD_PERMISSION_SESSION_SET 41 /**< set a permission for a session */
#define ZEL_MSG_INVITE 42 /**< invite a user; an invitation */
#define ZEL_MSG_INVITE_REPLY 43 /**< accept or decline an invitation */
#define ZEL_MSG_WORLD_PERMISSION_LIST 44 /**< a list of world-permission entries */
#define ZEL_MSG_WORLD_PERMISSIONS_GET_MY 45 /**< query this client's permissions */
#define ZEL_MSG_WORLD_PERMISSIONS_GET_BY_USER 46 /**< query a user's permissions */
#define ZEL_MSG_WORLD_PERMISSIONS_GET_ALL 47 /**< query all permissions */
/* clang-format on */
/**@}*/

/* ------------------------------------------------------------------------ */
/** @name Network back end */
/**@{*/
/* clang-format off */
#define ZEL_NET_NOTIFY_CONNECT 0     /**< a connect attempt ended; value 0 = connected, else the failure */
#define ZEL_NET_NOTIFY_DISCONNECT 1  /**< the connection was lost (value ignored) */
#define ZEL_NET_NOTIFY_READ_READY 2  /**< data or an end of stream can be read */
#define ZEL_NET_NOTIFY_WRITE_READY 3 /**< the socket can take more data */
#define ZEL_NET_NOTIFY_TIMEOUT 4     /**< the socket's one-shot timer expired */
/* clang-format on */

/**
 * The back-end table through which all I/O, timers and waiting go. Pass one
 * to zel_create to drive the library from your own event loop or transport;
 * pass NULL for the built-in select() back end. The members must stay valid
 * until zel_destroy of every instance using them has returned.
 */
typedef struct zel_net_config {
  /** Make a back-end socket for one library connection; return its handle. No I/O. */
  void* (*create)(void* connection, void* context);
  /** Release a back-end socket; no notification for it may follow. */
  void (*destroy)(void* handle);
  /** Start a non-blocking TCP connect. 0: under way (outcome by ZEL_NET_NOTIFY_CONNECT); else
   * failed. */
  int (*connect)(void* handle, const char* host, unsigned short port);
  /** Write bytes: count accepted, -2 would block (then raise WRITE_READY later), else failure. */
  int (*send)(void* handle, const char* data, unsigned int length);
  /** Read bytes: count read, 0 end of stream, -2 would block, -1 error. */
  int (*recv)(void* handle, char* buffer, unsigned int size);
  /** Arm (seconds >= 0) or cancel (< 0) the handle's one-shot timer. */
  int (*timeout)(void* handle, int seconds);
  /** Block at most milliseconds and deliver due notifications; 0 on success. */
  int (*wait)(void* context, int milliseconds);
  /** The back end's own state, passed to create and wait. */
  void* context;
} zel_net_config;

/**
 * Report a back-end event about a connection. connection is the pointer that
 * create received; type is a ZEL_NET_NOTIFY_* value. Runs the library's
 * handling to completion before returning. Always returns 0.
 */
int zel_net_notify(void* connection, int type, int value);

/**
 * Fill a table with the built-in epoll back end (Linux) and a new, shared
 * context. Unlike the default select() back end, one such table may be passed
 * to any number of zel_create calls: all those instances share one loop, so
 * one zel_wait on any of them delivers the events and callbacks of all, with
 * no limit on descriptor numbers and a cost per wait that follows the number
 * of ready sockets and due timers, not the number of connections.
 *
 * A wait with nothing registered still sleeps up to its time and fires due
 * timers (it does not fail as the select() back end does); a negative time
 * fails the wait. Inside a handler that this loop runs, a further zel_wait on
 * any instance of the same table fails with ZEL_RC_CONNECTION_ERROR (9), and
 * so does a blocking zel_connect_universe, zel_login or zel_enter made there
 * (21, ZEL_RC_RECURSIVE_WAIT, as always for the handler's own instance):
 * with a shared table, handlers must use callbacks, not blocking calls. All
 * instances on one table must be used from one thread.
 *
 * Returns 0; ZEL_RC_INVALID_INDEX (12) for a NULL config; ZEL_RC_NOT_SUPPORTED
 * (27) when epoll cannot be created (descriptor limit, memory), in
 * which case all eight members are set to NULL and the table must not be
 * passed to zel_create.
 */
int zel_net_epoll_init(zel_net_config* config);
/**
 * Release the context that zel_net_epoll_init put in config and set
 * config->context to NULL. Call it after zel_destroy of every instance that
 * used the table; should back-end sockets still be open, the release waits
 * until the last of them is destroyed (no zel_wait may use the table after
 * this call). A NULL config or a NULL context is ignored.
 */
void zel_net_epoll_destroy(zel_net_config* config);
/**
 * The descriptor of the epoll table in config, for a foreign event loop
 * (libuv, GLib, asyncio, poll, a game's frame loop): it is readable whenever
 * one of the table's sockets, its timers (keep-alive, stall, a read resumed
 * later) or a loss waiting to be reported needs a wait. The contract: watch
 * it for reading; sleep until it is readable or zel_net_epoll_timeout has
 * passed; then call zel_wait(instance, 0) for any one instance created with
 * the table. That one call serves every instance of the table, as any wait
 * on a shared table does. Never read the descriptor yourself nor close it;
 * it is valid until zel_net_epoll_destroy. Returns -1 for a NULL config or
 * one that holds no epoll table (the select() back end, a table of your
 * own, or one already destroyed).
 *
 *     int fd = zel_net_epoll_fd(&table);
 *     for (;;) {
 *       struct pollfd p = {fd, POLLIN, 0};
 *       poll(&p, 1, zel_net_epoll_timeout(&table));
 *       zel_wait(bot, 0);
 *     }
 *
 * Timers wake the descriptor too, so a loop that only watches it never
 * misses a keep-alive; the timeout lets a loop that cannot watch descriptors
 * precisely (or at all) wake in time.
 */
int zel_net_epoll_fd(const zel_net_config* config);
/**
 * Milliseconds until the epoll table in config has a timer due (rounded up,
 * so that a loop sleeping this long finds it due): 0 when one is due or a
 * loss waits to be reported, -1 when no timer is armed, or for a NULL config
 * or one that holds no epoll table. Ask again after every zel_wait: waits
 * and requests arm and cancel timers.
 */
int zel_net_epoll_timeout(const zel_net_config* config);
/**@}*/

/** One terrain cell, 8 bytes in host byte order. */
typedef struct zel_terrain_cell_t {
  float height;            /**< cell height */
  unsigned short texture;  /**< texture word */
  unsigned short reserved; /**< zero in received blocks; ignored when sending */
} zel_terrain_cell_t;

/* ------------------------------------------------------------------------ */
/** @name Lifecycle, handlers and waiting */
/**@{*/
/** Check the interface version: 0 when version is ZEL_VERSION (5), else 1. Needs no instance. */
int zel_init(int version);
/**
 * Create an instance. With a table, its members are copied; with NULL the
 * instance uses its own select() back end. Returns NULL only when memory
 * cannot be obtained.
 */
zel_instance zel_create(const zel_net_config* config);
/**
 * Destroy an instance and everything it owns, delivering nothing. NULL is
 * allowed. Returns 0.
 *
 * From inside a handler (or a back-end function) that the library is running
 * for this instance, destruction is deferred: the call closes both
 * connections at once, no handler of the instance runs after it, and every
 * later call on the handle is refused as for a NULL instance (12, or 0 /
 * NULL; a second zel_destroy returns 12). The instance is released when the
 * outermost library call of it on the stack returns (the zel_wait, or the
 * blocking or other call, that ran the handler), or at the end of the
 * notification when its back end runs it outside any call of this instance
 * (a shared epoll table waited on through another instance). That call
 * returns 12 if it is zel_wait, zel_connect_universe, zel_login or
 * zel_enter waiting for an outcome; afterwards the handle must not be used.
 */
int zel_destroy(zel_instance instance);
/**
 * Wait up to milliseconds for network activity and deliver every due event
 * and callback. 0; 9 when the back end's wait failed (the default back end
 * fails when the instance has neither a connection to watch nor a timer
 * armed, such as a reconnection's delay, after sleeping the whole time, so
 * a retry loop that pauses with zel_wait does not spin); 12
 * when a handler destroyed the instance during the wait (the handle is gone
 * once this returns), or for a NULL instance; 21 when called from inside
 * zel_wait of the same instance; 27 when the table has no wait.
 */
int zel_wait(zel_instance instance, int milliseconds);
/** Set (or with NULL remove) the handler of an event. 12 for an event above 25. */
int zel_event_set(zel_instance instance, zel_event_t event, zel_event_handler handler);
/**
 * Set (or remove) the handler of a callback. 12 for a callback above 21.
 * Whether the login, enter and connect callbacks are set decides whether
 * zel_login, zel_enter and zel_connect_universe block.
 */
int zel_callback_set(zel_instance instance, zel_callback_t callback, zel_callback_handler handler);
/** The application's pointer stored with zel_user_data_set (NULL until set). */
void* zel_user_data(zel_instance instance);
/** Store a pointer for the application; the library never looks at it. */
void zel_user_data_set(zel_instance instance, void* data);
/**@}*/

/** @name Attributes
 * Numbers are range-checked as unsigned; out of range gives 12 (or 0 / NULL
 * from the plain getters) and changes nothing. Pointers returned by the
 * string and data getters stay valid until that attribute is written again.
 */
/**@{*/
/** Integer attribute value; 0 when out of range. */
int zel_int(zel_instance instance, int attribute);
/** Read an integer attribute into *value. */
int zel_int_get(zel_instance instance, int attribute, int* value);
/** Store an integer attribute. */
int zel_int_set(zel_instance instance, int attribute, int value);
/** Float attribute narrowed to float; 0 when out of range. */
float zel_float(zel_instance instance, int attribute);
/** Read a float attribute, narrowed, into *value. */
int zel_float_get(zel_instance instance, int attribute, float* value);
/** Store a float attribute (widened to double). */
int zel_float_set(zel_instance instance, int attribute, float value);
/** Float attribute as stored (double); 0 when out of range. */
double zel_double(zel_instance instance, int attribute);
/** Read a float attribute as double into *value. */
int zel_double_get(zel_instance instance, int attribute, double* value);
/** Store a float attribute as double. */
int zel_double_set(zel_instance instance, int attribute, double value);
/** String attribute (never NULL for a valid number; empty when unset); NULL when out of range. */
const char* zel_string(zel_instance instance, int attribute);
/** Read a string attribute's pointer into *value. */
int zel_string_get(zel_instance instance, int attribute, const char** value);
/** Copy text into a string attribute; NULL empties it; out of range does nothing. */
void zel_string_set(zel_instance instance, int attribute, const char* value);
/**
 * Data attribute buffer (NULL when empty), its length stored in *length.
 * NULL instance or out-of-range number: NULL, *length untouched.
 */
const char* zel_data(zel_instance instance, int attribute, int* length);
/** Copy length bytes into a data attribute; NULL data empties it. 18 for a negative length. */
int zel_data_set(zel_instance instance, int attribute, int length, const char* data);
/**@}*/

/** @name Universe */
/**@{*/
/**
 * Connect to a universe server and upgrade to TLS. Drops any universe and
 * world connection first. Without a ZEL_CALLBACK_CONNECT_UNIVERSE handler it
 * blocks (at most 15 s, see zel_timeout_set) and returns the outcome: 0; 9
 * when the connection was refused, timed out, was unreachable or its name
 * did not resolve (every address of the name is tried in turn, IPv6 and
 * IPv4 alternating, the next after a failure or after 2 s without an
 * answer), or when the server closed it before the TLS go-ahead or during
 * the handshake (at once, with no disconnect event); 24 when TLS failed (certificate refused,
 * handshake failed, or a message came in plain before it finished); 16 on timeout; 21 from inside a
 * handler (the connect goes on, its outcome reaches only the callback, if one is set by then); 12
 * for a NULL instance. 9 at once when the connect cannot be started; 9 at once, with nothing
 * dropped or changed, for a port outside 1 to 65535. A blocking call returns the outcome of its own
 * request only, never one left by an earlier call. zel_error_detail explains every failure.
 */
int zel_connect_universe(zel_instance instance, const char* host, int port);
/**
 * Close the universe connection and keep the world connection: for a client
 * that lives in its world and needs no universe requests, this frees one
 * descriptor and the connection's memory. The connection is released as
 * zel_connect_universe releases an old one (no event, nothing sent, unsent
 * bytes dropped); universe requests then return ZEL_RC_NOT_IN_UNIVERSE (17)
 * until the next zel_connect_universe, and request records still waiting for
 * a universe answer stay recorded, their outcome never delivered. Allowed from
 * inside a handler, that of the universe connection included.
 * Returns 0, or 17 when the instance has no universe connection.
 */
int zel_disconnect_universe(zel_instance instance);
/**
 * Log in; each text at most 255 bytes (4). 17 before the universe is ready;
 * 12 for a NULL instance. Without a ZEL_CALLBACK_LOGIN handler it blocks (at
 * most 10 s, see zel_timeout_set) and returns 0, 5 (invalid login), 14 (not
 * found), 23 (refused), 20 (another refusal), 16 (no answer in time), 9 (the
 * back end's wait failed) or 21 (called inside a handler: the request is
 * sent, its outcome reaches only the callback, if one is set by then). Only
 * the answer to this call's own request counts: answers are matched to login
 * requests in the order they were sent, and answers to no request are ignored.
 */
int zel_login(zel_instance instance, const char* user_name, const char* password,
              const char* avatar_name);
/** Ask for the world list: one ZEL_EVENT_WORLD_LIST per entry, then ZEL_CALLBACK_WORLD_LIST. */
int zel_world_list(zel_instance instance, int argument);
/** Ask for a user's attributes: ZEL_EVENT_USER_ATTRIBUTES. */
int zel_user_attributes_by_id(zel_instance instance, int user_id);
/** Not served: always 11. */
int zel_user_attributes_by_name(zel_instance instance, const char* name);
/** Ask for the friends list: ZEL_EVENT_FRIEND per entry, then ZEL_CALLBACK_FRIENDS_GET. */
int zel_friends_get(zel_instance instance);
/** Add a friend by name (cut to 255 bytes); NULL name gives 20. Completes with
 * ZEL_CALLBACK_FRIEND_ADD. */
int zel_friend_add_by_name(zel_instance instance, const char* name);
/** Delete a friend; completes with ZEL_CALLBACK_FRIEND_DELETE. */
int zel_friend_delete(zel_instance instance, int friend_id);
/** Ask another user to let this client join; completes with ZEL_CALLBACK_JOIN. */
int zel_join(zel_instance instance, int user_id);
/** Accept a join request (ZEL_JOIN_ID) with a world and position; NULL world gives 20. */
int zel_join_accept(zel_instance instance, int join_id, const char* world, double x, double y,
                    double z, float yaw, float pitch);
/** Decline a join request. */
int zel_join_decline(zel_instance instance, int join_id);
/** Invite a user to a world and position; NULL world gives 20. Completes with ZEL_CALLBACK_INVITE.
 */
int zel_invite(zel_instance instance, int user_id, const char* world, double x, double y, double z,
               float yaw, float pitch);
/** Accept an invitation (ZEL_INVITE_ID). */
int zel_invite_accept(zel_instance instance, int invite_id);
/** Decline an invitation. */
int zel_invite_decline(zel_instance instance, int invite_id);
/**@}*/

/** @name World */
/**@{*/
/**
 * Enter a world by name (at most 255 bytes, else 4). Replaces the world
 * connection. 17 without a ready universe; 12 for a NULL instance. Without a
 * ZEL_CALLBACK_ENTER handler it blocks (at most 20 s, see zel_timeout_set)
 * and returns 0, 6 (refused by the universe), 9 (world connection failed, a
 * TLS world's server closed it before its login reply, or the back end's
 * wait failed), 24 (world TLS failed), 30 (world login
 * refused), 16 (no outcome in time) or 21 (called inside a handler: the
 * request is sent, its outcome reaches only the callback, if one is set by
 * then). Only the outcome of this call's own request counts. An enter reply
 * naming port 0 completes the enter with 9 without connecting. A TLS world
 * whose server refuses the go-ahead, or sends anything else in plain before
 * the handshake, completes it with 24 and its connection is released.
 */
int zel_enter(zel_instance instance, const char* world);
/** Close the world connection: 0, or 8 when there is none. */
int zel_leave(zel_instance instance);
/** Send this client's position, angles and type (ZEL_MY_* attributes). */
int zel_state_change(zel_instance instance);
/** Click an avatar at the point in ZEL_CLICK_HIT_X/Y/Z. */
int zel_avatar_click(zel_instance instance, int session);
/** Teleport an avatar (world name cut to 255 bytes). */
int zel_teleport_avatar(zel_instance instance, int session, const char* world, float x, float y,
                        float z, float yaw, float pitch);
/** Say a chat line (at most 255 bytes); NULL says the empty line. */
int zel_say(zel_instance instance, const char* message);
/** Send a console message; name and message may be NULL (empty); colours sent as low bytes. */
int zel_console_message(zel_instance instance, int session, const char* name, const char* message,
                        int effects, int red, int green, int blue);
/** Send a URL (at most 2,048 bytes) to a session; NULL sends the empty URL. */
int zel_url_send(zel_instance instance, int session, const char* url, int target);
/** Change a world setting; completes with ZEL_CALLBACK_WORLD_SETTING_SET. NULL texts are empty. */
int zel_world_setting_set(zel_instance instance, const char* name, const char* value, int session);
/** Grant (enable != 0) or revoke a permission for a user. */
int zel_world_permission_user_set(zel_instance instance, const char* permission, int user_id,
                                  int enable);
/** Grant (enable != 0) or revoke a permission for a session. */
int zel_world_permission_session_set(zel_instance instance, const char* permission, int session,
                                     int enable);
/** Ask for this client's permissions (ZEL_EVENT_WORLD_PERMISSION per entry). */
int zel_world_permissions_get_my(zel_instance instance);
/** Ask for a user's permissions. */
int zel_world_permissions_get_by_user(zel_instance instance, int user_id);
/** Ask for all permissions of the world. */
int zel_world_permissions_get_all(zel_instance instance);
/**@}*/

/** @name Objects, cells and terrain */
/**@{*/
/** Add an object from the ZEL_OBJECT_* attributes; completes with ZEL_CALLBACK_OBJECT_ADD (new id
 * in ZEL_OBJECT_ID). 4 for a text over 255 bytes; 18 for data over 65,535 bytes. */
int zel_object_add(zel_instance instance);
/** Change object ZEL_OBJECT_ID to the ZEL_OBJECT_* attributes; completes with
 * ZEL_CALLBACK_OBJECT_CHANGE. */
int zel_object_change(zel_instance instance);
/** Delete an object; completes with ZEL_CALLBACK_OBJECT_DELETE. */
int zel_object_delete(zel_instance instance, int object_id);
/** Fetch an object; completes with ZEL_CALLBACK_OBJECT_GET with the object in the attributes. */
int zel_object_get(zel_instance instance, int object_id);
/** Load an object with its owner and time; completes with ZEL_CALLBACK_OBJECT_LOAD. */
int zel_object_load(zel_instance instance);
/** Report a click on an object. */
int zel_object_click(zel_instance instance, int object_id, int session, float hit_x, float hit_y,
                     float hit_z);
/** Report that an avatar started touching an object. */
int zel_object_bump_begin(zel_instance instance, int object_id, int session);
/** Report that an avatar stopped touching an object. */
int zel_object_bump_end(zel_instance instance, int object_id, int session);
/** Query a cell: ZEL_EVENT_OBJECT per object, then ZEL_EVENT_CELL_END. */
int zel_query_cell(zel_instance instance, int x, int z);
/** Query a cell, telling the server the revision this client already has. */
int zel_query_cell_revision(zel_instance instance, int x, int z, int revision);
/**
 * Query a terrain tile of 4 x 4 nodes: ZEL_EVENT_TERRAIN_NODE per node the
 * server sends, then ZEL_CALLBACK_TERRAIN_QUERY. revision[node_z][node_x] is
 * the revision this client already holds of each node (sent in memory order),
 * so the server can skip nodes that have not changed; NULL sends zeros.
 */
int zel_terrain_query(zel_instance instance, int tile_x, int tile_z, const int revision[4][4]);
/**
 * Set one terrain node's 64 cells (the block layout of ZEL_TERRAIN_NODE_DATA);
 * node_x and node_z are sent as their low bytes. Completes with
 * ZEL_CALLBACK_TERRAIN_NODE_SET, whose result is the server's byte unchanged.
 * NULL cells give 20 with nothing sent.
 */
int zel_terrain_node_set(zel_instance instance, int tile_x, int tile_z, int node_x, int node_z,
                         const zel_terrain_cell_t cells[64]);
/**@}*/

/** @name Failures and diagnostics */
/**@{*/
/**
 * A short, stable English text for a result code ("success", "connection
 * error", ...). Never NULL: an unknown code gives "unknown result N" (in a
 * buffer of the calling thread, valid until its next such call).
 */
const char* zel_result_text(int rc);
/**
 * Why the instance's most recent failure happened, in words a person can act
 * on: a name lookup that failed (with the resolver's reason), a connection
 * refused, timed out or unreachable, a TLS certificate not trusted, expired,
 * self-signed or not naming the host, another TLS failure (Mbed TLS's text), a
 * login or enter refused by the server, a frame over 65,535 bytes, a text
 * over its limit, a blocking call that waited its full time. Kept until the
 * next failure replaces it; successes leave it alone. "" before the first
 * failure. The pointer stays valid until the next call into the instance.
 * A NULL instance gives the static text "no instance (NULL handle)".
 * ZEL_DISCONNECT_ERROR_CODE keeps its values; this text is extra.
 */
const char* zel_error_detail(zel_instance instance);

/* clang-format off */
#define ZEL_LOG_ERROR 1   /**< a failure the library could not recover from */
#define ZEL_LOG_WARNING 2 /**< a failure explained (as in zel_error_detail), an unexpected message */
#define ZEL_LOG_INFO 3    /**< connections made and lost */
#define ZEL_LOG_DEBUG 4   /**< TLS details */
#define ZEL_LOG_TRACE 5   /**< every message in and out, its fields shown, secrets masked */
/* clang-format on */

/**
 * Receives one diagnostic line (no trailing newline) of an instance, with its
 * ZEL_LOG_* level and the context given to zel_log_set. Runs on the thread
 * inside the call that produced the line, often in the middle of handling a
 * message: it must not call functions of the library on that instance (copy
 * the line and act on it later), and should not block.
 */
typedef void (*zel_log_handler)(void* context, int level, const char* line);
/**
 * Send the instance's diagnostic lines up to level (ZEL_LOG_ERROR ...
 * ZEL_LOG_TRACE) to handler. Without a handler (the default, or NULL here)
 * the few lines the library always printed (TLS set-up failures, unknown
 * messages and transaction ids) go to standard output as before, and nothing
 * else is produced. At ZEL_LOG_TRACE every message in and out is shown:
 * connection, direction, name and number, length and fields, with passwords
 * and session keys masked as "***".
 *
 * An exception thrown by a C++ event or callback handler is stopped at the
 * library's boundary (it never reaches the caller of zel_wait); it is
 * reported here at ZEL_LOG_ERROR with its what() text.
 *
 * Returns 0; 12 for a NULL instance or a level outside 1..5 with a handler.
 */
int zel_log_set(zel_instance instance, zel_log_handler handler, void* context, int level);
/**
 * Record the instance's session to a new file at path: one JSON line per
 * message in and out of its universe and world connections, with its time,
 * connection, direction, name and decoded fields, passwords and session keys
 * masked as "***" (the format, shared with the development server's
 * recordings, is in docs/recording.md). The file must not exist (a symlink
 * counts as existing, so a recording never writes through one); it is made
 * readable and writable by its owner only. Lines are buffered and written in
 * large pieces; what remains is written when the recording ends: at the next
 * zel_record (NULL ends it) or when the instance is destroyed.
 *
 * Returns 0; 20 when the file cannot be created (zel_error_detail says why);
 * 12 for a NULL instance.
 */
int zel_record(zel_instance instance, const char* path);
/**@}*/

/** @name Run-time configuration */
/**@{*/
/* clang-format off */
#define ZEL_TRUST_UNIVERSE 0 /**< the authorities that sign universe servers */
#define ZEL_TRUST_WORLD 1    /**< the authorities that sign world servers */
/* clang-format on */
/**
 * Replace, for this instance, the trust bundle built into the library for
 * one chain (ZEL_TRUST_UNIVERSE or ZEL_TRUST_WORLD) with pem, PEM text of one
 * or more CA certificates (copied). A NULL pem restores the built-in bundle.
 * Takes effect at the next TLS handshake of that kind of connection.
 * Returns 0; 12 for a NULL instance or another chain; 24 when the text is
 * empty or any certificate in it does not parse (nothing changes, and
 * zel_error_detail says why).
 */
int zel_trust_set(zel_instance instance, int chain, const char* pem);

/* clang-format off */
#define ZEL_TIMEOUT_CONNECT 0 /**< blocking zel_connect_universe, 15,000 ms by default */
#define ZEL_TIMEOUT_LOGIN 1   /**< blocking zel_login, 10,000 ms by default */
#define ZEL_TIMEOUT_ENTER 2   /**< blocking zel_enter, 20,000 ms by default */
/* clang-format on */
/**
 * Set the time limit of one blocking call (ZEL_TIMEOUT_*) for this instance,
 * in milliseconds, 1 to 86,400,000. The library's clock counts whole
 * seconds, so a limit is rounded up to the next second. Returns 0; 12 for a
 * NULL instance or another call; 18 for a time out of range.
 */
int zel_timeout_set(zel_instance instance, int which, int milliseconds);
/**
 * Point the name resolver of this instance's network back end at the DNS
 * servers in servers: "host:port" (the port may be left out for 53; an IPv6
 * server as "[2001:db8::1]:53"), several separated by commas, tried in that
 * order. NULL or "" returns to the system's servers (/etc/resolv.conf).
 * Names in /etc/hosts and numeric addresses are still used at once, without
 * a query. Names resolve inside zel_wait, never blocking it: a connect is
 * pending while its name resolves, and a blocking call waits for it within
 * its own time limit. The resolver belongs to the back end: instances that
 * share one epoll table (zel_net_epoll_init) share its servers, and the
 * latest setting applies to all of them. Takes effect at the next lookup.
 * Returns 0; 12 for a NULL instance; 4 for a list over 1,024 bytes; 27 for
 * a back-end table of the application's own (it resolves names itself);
 * 20 when the list does not parse or a name is being looked up at that
 * moment (nothing changes, and zel_error_detail says why).
 */
int zel_resolver_set(zel_instance instance, const char* servers);
/**
 * The library's version, its interface version, the Mbed TLS version it was
 * built with and whether its built-in trust bundles are the development ones,
 * e.g. "zel 1.0.0 (interface 5); Mbed TLS 3.6.2; development trust bundles
 * (they trust a locally generated CA)". A static text, never NULL.
 */
const char* zel_version_text(void);

/* clang-format off */
#define ZEL_PROXY_SOCKS4A 1 /**< ZEL_PROXY_TYPE: a SOCKS4a proxy (SOCKS4 for a dotted IPv4 target) */
#define ZEL_PROXY_SOCKS5 2  /**< ZEL_PROXY_TYPE: a SOCKS5 proxy, optionally with user name and password */
/* clang-format on */
/**
 * Proxies. With ZEL_PROXY_TYPE set to ZEL_PROXY_SOCKS4A or ZEL_PROXY_SOCKS5,
 * every connect (zel_connect_universe, and the world connect of an enter)
 * goes to the proxy at ZEL_PROXY_HOST port ZEL_PROXY_PORT, which is asked to
 * connect to the server by name (the proxy resolves it; a dotted or IPv6
 * address goes as an address). The connect succeeds only when the proxy has
 * granted it; TLS then runs with the server itself and verifies the server's
 * name, never the proxy's. A refusal (proxy unreachable, authentication
 * refused, target unreachable, a reply that is not SOCKS, no answer within
 * 10 s) fails the connect like any other (9), with
 * ZEL_DISCONNECT_ERROR_CODE -1 (16 for no answer, or the back end's value
 * when the proxy could not be reached), and zel_error_detail names the proxy
 * and what it said.
 *
 * This sets the user name and password offered to a SOCKS5 proxy (RFC 1929;
 * it may still choose to ask for none); SOCKS4a sends the user name as its
 * user id and no password. Both are copied into the instance's memory only,
 * never logged, and zeroed when replaced or at zel_destroy. NULL or "" for
 * both offers no authentication. Takes effect at the next connect.
 * Returns 0; 12 for a NULL instance; 4 when either is over 255 bytes
 * (nothing changes).
 */
int zel_proxy_credentials_set(zel_instance instance, const char* user_name, const char* password);
/**@}*/

/** @name Automatic reconnection */
/**@{*/
/* clang-format off */
#define ZEL_RECONNECT_WAITING 0  /**< a connection was lost or an attempt failed; the next attempt follows after delay_ms */
#define ZEL_RECONNECT_RESTORED 1 /**< everything lost is back: logged in, in the world, state sent */
#define ZEL_RECONNECT_GAVE_UP 2  /**< no attempt follows: the attempts ran out, or the login was refused for good */
#define ZEL_RECONNECT_UNIVERSE 0 /**< the universe connection (connect, TLS, login) */
#define ZEL_RECONNECT_WORLD 1    /**< the world connection (enter, world connect, TLS, world login) */
/* clang-format on */

/** What the reconnection policy did; valid only during the handler's call. */
typedef struct zel_reconnect_report {
  int what;       /**< ZEL_RECONNECT_WAITING, ZEL_RECONNECT_RESTORED or ZEL_RECONNECT_GAVE_UP */
  int connection; /**< ZEL_RECONNECT_UNIVERSE or ZEL_RECONNECT_WORLD: the one lost or failed */
  int attempt;  /**< WAITING: the number of the coming attempt (1 after a loss); else those made */
  int delay_ms; /**< WAITING: milliseconds until that attempt (whole seconds); else 0 */
  int cause;    /**< the failure's ZEL_RC_* code (9 a loss or failed connect, 16 no answer in
                     time, 24 TLS, 5/14/23 login refused, 6 enter refused, 30 world login
                     refused); 0 for RESTORED */
  const char* detail; /**< the failure in words, as zel_error_detail gives them; "" for RESTORED */
} zel_reconnect_report;

/** Receives the reconnection policy's reports; runs inside zel_wait like any handler. */
typedef void (*zel_reconnect_handler)(zel_instance instance, const zel_reconnect_report* report);

/**
 * Turn on (or change) automatic reconnection for this instance. When a
 * connection that the application had is lost (after its disconnect event)
 * or an attempt fails, the library tries again after a delay drawn at
 * random between 0 and first_delay_ms * 2^(n-1) for the n-th attempt, at
 * most longest_delay_ms, so that many clients of one server spread their
 * returns. Each attempt connects to the universe last given to
 * zel_connect_universe if that connection is missing, logs in with the
 * user, password and avatar name of the last successful zel_login made
 * while the policy was on, enters the world of the last successful
 * zel_enter (unless zel_leave came after it) and sends the position, angles
 * and type last given to zel_state_change; a universe connection opened only
 * to re-enter is closed again when the application had given its own back
 * with zel_disconnect_universe. The credentials are kept in the instance's
 * memory only, for the universe (host and port) where that login succeeded:
 * a zel_connect_universe to another forgets them, and no login is repeated
 * there. They are overwritten when forgotten, when the policy is turned
 * off and when the instance is destroyed.
 *
 * A restored connection that is lost again within a minute counts as one
 * more failed attempt of the same restoration: the attempt number and the
 * delays go on growing, and attempts limits them, so a server that accepts
 * and drops at once is not knocked on forever.
 *
 * Everything runs through callbacks inside zel_wait, on either built-in
 * back end or a table of your own (a back end's timers count whole seconds,
 * so delays are rounded to the nearest second). The policy's own requests
 * never reach the application's login, enter or connect callbacks; while a
 * restoration is under way, losses of the connections it opened raise no
 * disconnect event: they are reported here. handler (may be NULL) gets
 * ZEL_RECONNECT_WAITING before every attempt, then ZEL_RECONNECT_RESTORED,
 * or ZEL_RECONNECT_GAVE_UP when attempts (0: no limit) have all failed or a
 * login is refused for good (wrong password, unknown user, account
 * disabled: results 5, 14, 23, at once). Each step has the time limit of
 * its blocking call (zel_timeout_set); a step that exceeds it fails with 16.
 *
 * The application's own zel_connect_universe, zel_leave and zel_destroy
 * always win: they end a restoration under way without a report (connect
 * forgets the session, leave the world); so does zel_enter for the world.
 * Returns 0; 12 for a NULL instance; 18 when first_delay_ms is below 1,
 * longest_delay_ms below first_delay_ms, either above 86,400,000, or
 * attempts negative.
 */
int zel_reconnect_set(zel_instance instance, int first_delay_ms, int longest_delay_ms, int attempts,
                      zel_reconnect_handler handler);
/**
 * Turn automatic reconnection off: a restoration under way stops without a
 * report, and the credentials kept for it are overwritten. Allowed from
 * inside any handler. Returns 0, or 12 for a NULL instance.
 */
int zel_reconnect_off(zel_instance instance);
/**@}*/

#ifdef __cplusplus
}
#endif

#endif /* ZEL_H */
