'use strict';
// Bots for the zel virtual world: promises for requests, EventEmitter events,
// all driven by Node's own loop through the addon (src/addon.cc).

const { EventEmitter } = require('node:events');
const native = require('./build/Release/zel.node');
const fields = require('./lib/fields');
const errors = require('./lib/errors');
const { version } = require('./package.json');

for (const [code, { fields: list }] of fields.events.entries()) {
  native.describe('e', code, list.map((f) => f[1]).join(''), list.map((f) => f[2]));
}
for (const [code, { fields: list }] of fields.callbacks.entries()) {
  native.describe('c', code, list.map((f) => f[1]).join(''), list.map((f) => f[2]));
}

// Request numbers of the addon's call(), in its order.
const R = Object.freeze({
  connectUniverse: 0, disconnectUniverse: 1, login: 2, worldList: 3, userAttributesById: 4,
  friendsGet: 5, friendAddByName: 6, friendDelete: 7, join: 8, joinAccept: 9, joinDecline: 10,
  invite: 11, inviteAccept: 12, inviteDecline: 13, enter: 14, leave: 15, stateChange: 16,
  avatarClick: 17, teleportAvatar: 18, say: 19, consoleMessage: 20, urlSend: 21, worldSettingSet: 22,
  worldPermissionUserSet: 23, worldPermissionSessionSet: 24, worldPermissionsGetMy: 25,
  worldPermissionsGetByUser: 26, worldPermissionsGetAll: 27, objectAdd: 28, objectChange: 29,
  objectDelete: 30, objectGet: 31, objectLoad: 32, objectClick: 33, objectBumpBegin: 34,
  objectBumpEnd: 35, queryCell: 36, queryCellRevision: 37, terrainQuery: 38, terrainNodeSet: 39,
});

// Callback numbers (ZEL_CALLBACK_*).
const C = Object.freeze({
  objectAdd: 0, objectChange: 1, objectDelete: 2, friendsGet: 3, friendAdd: 4, friendDelete: 5,
  terrainQuery: 6, terrainNodeSet: 7, objectGet: 8, objectLoad: 9, login: 10, enter: 11, join: 12,
  connect: 13, permissionUserSet: 14, permissionSessionSet: 15, settingSet: 16, invite: 17,
  worldList: 18, permissionsMine: 19, permissionsByUser: 20, permissionsAll: 21,
});
// Login, enter and connect report reference 0: their outcomes come in order.
const ORDERED = new Set([C.login, C.enter, C.connect]);
const UNIVERSE = new Set([C.friendsGet, C.friendAdd, C.friendDelete, C.login, C.join, C.connect,
  C.invite, C.worldList]);

// Events whose entries a pending list request gathers: event -> callback.
const E = Object.freeze({
  object: 4, worldListEntry: 8, friendEntry: 11, worldDisconnect: 12, universeDisconnect: 13,
  userAttributes: 14, cellEnd: 15, terrainNode: 16, worldPermission: 25,
});

// Integer, float, string and data attributes that requests read.
const A = Object.freeze({
  referenceNumber: 9, objectId: 3, objectType: 4, objectTime: 5, objectOwner: 6, myType: 2,
  myX: 5, myY: 6, myZ: 7, myYaw: 8, myPitch: 9,
  objectX: 10, objectY: 11, objectZ: 12, rotationX: 13, rotationY: 14, rotationZ: 15, angle: 16,
  hitX: 22, hitY: 23, hitZ: 24,
  model: 2, description: 3, action: 4, applicationName: 19, applicationVersion: 20,
  objectData: 0, proxyType: 19, proxyPort: 20, proxyHost: 11, mySession: 43,
});

// ZEL_PROXY_*, and the values of a reconnection report (ZEL_RECONNECT_*) by name.
const PROXY = Object.freeze({ socks4a: 1, socks5: 2 });
const RECONNECT_WHAT = ['waiting', 'restored', 'gaveUp'];
const RECONNECT_CONNECTION = ['universe', 'world'];

function resultError(code, detail) {
  return errors.errorFor(code, native.resultText(code), detail);
}

function str(value, name) {
  if (typeof value !== 'string') throw new TypeError(`${name} must be a string`);
  return value;
}

function int(value, name) {
  if (!Number.isInteger(value)) throw new TypeError(`${name} must be an integer`);
  return value;
}

function num(value, name) {
  if (typeof value !== 'number' || !Number.isFinite(value)) throw new TypeError(`${name} must be a finite number`);
  return value;
}

/**
 * One client: a universe connection and at most one world. Requests return
 * promises; what the servers send arrives as events (see index.d.ts).
 */
class Bot extends EventEmitter {
  constructor(options = {}) {
    super();
    this.requestTimeout = options.requestTimeout ?? 30000;
    this.session = 0;
    this.userId = 0;
    this.name = '';
    this.world = '';
    // The world a reconnection re-enters: the last entered, until leave().
    this._entered = '';
    this._ref = 0;
    this._pending = new Map(); // reference -> request
    this._ordered = new Map([[C.login, []], [C.enter, []], [C.connect, []]]);
    this._gather = new Map(); // event -> request gathering its entries
    this._serial = new Map(); // kind -> tail of the queue of its list requests
    this._attributeWaiters = new Map(); // user id -> [request]
    this._closed = false;
    // The library keeps accepting universe requests after the connection
    // is lost, and their answers never come: refused here instead.
    this._universeLost = false;
    const events = fields.events;
    const callbacks = fields.callbacks;
    // The addon calls these with positional values; the closures hold the
    // bot only until close() lets go of them.
    this._native = new native.NativeBot(
      (code, a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p) => {
        const gather = this._gather.get(code);
        const name = events[code].name;
        if (gather === undefined && this.listenerCount(name) === 0 && code !== E.worldDisconnect &&
            code !== E.universeDisconnect && code !== E.userAttributes && code !== E.cellEnd) {
          return;
        }
        const value = events[code].build(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p);
        if (gather !== undefined) gather.items.push(value);
        this._onEvent(code, value);
        this.emit(name, value);
      },
      (code, rc, ref, a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p) => {
        let request;
        if (ORDERED.has(code)) {
          request = this._ordered.get(code).shift();
        } else {
          request = this._pending.get(ref);
          if (request !== undefined && request.callback !== code) request = undefined;
        }
        if (request === undefined || request.done) return;
        const value = callbacks[code].build(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p);
        if (rc === 0) {
          let result = value;
          if (request.gathers !== undefined) result = request.items;
          else if (request.finish !== undefined) result = request.finish(value);
          this._settle(request, null, result);
        } else {
          this._settle(request, resultError(rc, this._native.errorDetail()));
        }
      },
      (what, connection, attempt, delayMs, cause, detail) => {
        const report = {
          what: RECONNECT_WHAT[what] ?? what, connection: RECONNECT_CONNECTION[connection] ?? connection,
          attempt, delayMs, cause, detail,
        };
        if (report.what === 'restored') {
          this._universeLost = false;
          if (this._entered !== '') {
            this.world = this._entered;
            this.session = this._native.getInt(A.mySession);
          }
        }
        this.emit('reconnect', report);
      });
    this._native.setString(A.applicationName, options.application ?? 'zel-node');
    this._native.setString(A.applicationVersion, options.applicationVersion ?? version);
  }

  /** Whether close() has been called. */
  get closed() {
    return this._closed;
  }

  // ------------------------------------------------------------ plumbing

  _onEvent(code, value) {
    if (code === E.worldDisconnect) {
      this.world = '';
      this._failAll((r) => !r.universe, value.reason);
    } else if (code === E.universeDisconnect) {
      this._universeLost = true;
      this._failAll((r) => r.universe, value.reason);
    } else if (code === E.userAttributes) {
      const waiting = this._attributeWaiters.get(value.userId);
      if (waiting !== undefined) {
        this._attributeWaiters.delete(value.userId);
        for (const r of waiting) {
          if (value.name === '') {
            this._settle(r, resultError(14, `no user with id ${value.userId}`));
          } else {
            this._settle(r, null, value);
          }
        }
      }
    } else if (code === E.cellEnd) {
      const r = this._gather.get(E.object);
      if (r !== undefined && r.cell.x === value.x && r.cell.z === value.z) {
        this._settle(r, null, { ...value, objects: r.items });
      }
    }
  }

  _failAll(predicate, reason) {
    const error = resultError(9, `connection lost (reason ${reason})`);
    for (const r of [...this._pending.values()]) if (predicate(r)) this._settle(r, error);
    for (const queue of this._ordered.values()) for (const r of queue) if (predicate(r)) this._settle(r, error);
    for (const [id, list] of this._attributeWaiters) {
      if (predicate(list[0])) {
        this._attributeWaiters.delete(id);
        for (const r of list) this._settle(r, error);
      }
    }
    for (const r of [...this._gather.values()]) if (predicate(r)) this._settle(r, error);
  }

  _settle(request, error, value) {
    if (request.done) return;
    request.done = true;
    if (request.timer !== undefined) clearTimeout(request.timer);
    if (request.ref !== undefined) this._pending.delete(request.ref);
    if (request.gathers !== undefined && this._gather.get(request.gathers) === request) {
      this._gather.delete(request.gathers);
    }
    if (error) request.reject(error);
    else request.resolve(value);
  }

  // Starts a request whose outcome is a callback (or, with `gathers`, the
  // entries of an event up to that callback). `send` returns the result
  // code of queueing it.
  _request(callback, send, extra = {}) {
    if (this._closed) return Promise.reject(this._closedError());
    if (this._universeLost && UNIVERSE.has(callback) && callback !== C.connect) {
      return Promise.reject(resultError(17, 'the universe connection was lost; connect again'));
    }
    return new Promise((resolve, reject) => {
      const request = { resolve, reject, callback, done: false, universe: UNIVERSE.has(callback), ...extra };
      if (ORDERED.has(callback)) {
        this._ordered.get(callback).push(request);
      } else if (callback !== undefined) {
        this._ref = this._ref >= 0x7fffffff ? 1 : this._ref + 1;
        request.ref = this._ref;
        this._pending.set(request.ref, request);
        this._native.setInt(A.referenceNumber, request.ref);
      }
      if (request.gathers !== undefined) {
        request.items = [];
        this._gather.set(request.gathers, request);
      }
      if (this.requestTimeout > 0) {
        request.timer = setTimeout(() => {
          this._settle(request, resultError(16, `no answer within ${this.requestTimeout} ms`));
        }, this.requestTimeout);
        request.timer.unref();
      }
      let rc;
      try {
        rc = send();
      } catch (error) {
        this._settle(request, error);
        return;
      }
      if (rc !== 0) this._settle(request, resultError(rc, this._native.errorDetail()));
    });
  }

  // List requests of one kind go one at a time: their entries carry nothing
  // that tells two such answers apart.
  _serialised(kind, start) {
    const tail = this._serial.get(kind) ?? Promise.resolve();
    const run = tail.then(start, start);
    this._serial.set(kind, run.catch(() => {}));
    return run;
  }

  _closedError() {
    return new errors.ClosedError(9, native.resultText(9), 'the bot was closed');
  }

  _check(rc) {
    if (rc !== 0) throw resultError(rc, this._native.errorDetail());
  }

  // ------------------------------------------------------------ staying connected

  /**
   * Connect through a SOCKS proxy from the next connect on: {type = 'socks5'
   * or 'socks4a', host, port, user, password}. The password goes to the
   * library and is kept nowhere here.
   */
  setProxy({ type = 'socks5', host, port, user, password } = {}) {
    if (this._closed) throw this._closedError();
    if (!(type in PROXY)) throw new TypeError("type must be 'socks5' or 'socks4a'");
    str(host, 'host');
    int(port, 'port');
    if (user !== undefined) str(user, 'user');
    if (password !== undefined) str(password, 'password');
    // Credentials first: they are what the library may refuse (over 255 bytes).
    const given = user !== undefined || password !== undefined;
    this._check(given ? this._native.proxyCredentials(user ?? '', password ?? '') : this._native.proxyCredentials());
    this._native.setString(A.proxyHost, host);
    this._check(this._native.setInt(A.proxyPort, port));
    this._check(this._native.setInt(A.proxyType, PROXY[type]));
  }

  /**
   * Look names up at these DNS servers ('host:port', several separated by
   * commas) instead of the system's; undefined or '' for the system's.
   * Bots of one process share one loop, and so these servers.
   */
  setResolver(servers) {
    if (this._closed) throw this._closedError();
    if (servers !== undefined) str(servers, 'servers');
    this._check(this._native.resolver(servers));
  }

  /** Connect directly again from the next connect on. */
  clearProxy() {
    if (this._closed) throw this._closedError();
    this._check(this._native.setInt(A.proxyType, 0));
    this._check(this._native.proxyCredentials());
  }

  /**
   * Come back by itself after a lost connection (turn it on before login):
   * {firstDelay, longestDelay} in ms, attempts (0: no limit). Each step is
   * a 'reconnect' event.
   */
  reconnect({ firstDelay = 1000, longestDelay = 30000, attempts = 0 } = {}) {
    if (this._closed) throw this._closedError();
    // Beyond 32 bits the addon would wrap a refused number into an accepted one.
    for (const [value, name] of [[firstDelay, 'firstDelay'], [longestDelay, 'longestDelay'], [attempts, 'attempts']]) {
      if (int(value, name) > 0x7fffffff || value < -0x80000000) throw new RangeError(`${name} is out of range`);
    }
    this._check(this._native.reconnect(firstDelay, longestDelay, attempts));
  }

  /** Stop reconnecting. */
  reconnectOff() {
    if (this._closed) return;
    this._check(this._native.reconnectOff());
  }

  // ------------------------------------------------------------ universe

  /** Connect to a universe server (TLS). */
  connect({ host = 'localhost', port = 6670 } = {}) {
    str(host, 'host');
    int(port, 'port');
    return this._request(C.connect, () => this._native.call(R.connectUniverse, host, port), {
      finish: () => {
        this._universeLost = false;
      },
    });
  }

  /** Log in; resolves with {userId, name}. */
  login({ name, password, avatar = name } = {}) {
    str(name, 'name');
    str(password, 'password');
    str(avatar, 'avatar');
    return this._request(C.login, () => this._native.call(R.login, name, password, avatar), {
      finish: (value) => {
        this.userId = value.userId;
        this.name = value.name;
        return value;
      },
    });
  }

  /** Close the universe connection, keeping the world. */
  disconnectUniverse() {
    if (this._closed) return;
    this._check(this._native.call(R.disconnectUniverse));
  }

  /** The worlds of the universe: [{name, state, users}]. */
  worldList() {
    return this._serialised('worldList', () => this._request(C.worldList,
      () => this._native.call(R.worldList, 0), { gathers: E.worldListEntry }));
  }

  /** A user's attributes: {userId, name, online, created, flags, world}. */
  userAttributes(userId) {
    int(userId, 'userId');
    if (this._closed) return Promise.reject(this._closedError());
    if (this._universeLost) return Promise.reject(resultError(17, 'the universe connection was lost; connect again'));
    // Answered by an event that names the user, not by a callback.
    return new Promise((resolve, reject) => {
      const request = { resolve, reject, done: false, universe: true };
      const waiting = this._attributeWaiters.get(userId) ?? [];
      waiting.push(request);
      this._attributeWaiters.set(userId, waiting);
      const forget = () => {
        const rest = (this._attributeWaiters.get(userId) ?? []).filter((r) => r !== request);
        if (rest.length > 0) this._attributeWaiters.set(userId, rest);
        else this._attributeWaiters.delete(userId);
      };
      if (this.requestTimeout > 0) {
        request.timer = setTimeout(() => {
          forget();
          this._settle(request, resultError(16, `no answer within ${this.requestTimeout} ms`));
        }, this.requestTimeout);
        request.timer.unref();
      }
      const rc = this._native.call(R.userAttributesById, userId);
      if (rc !== 0) {
        forget();
        this._settle(request, resultError(rc, this._native.errorDetail()));
      }
    });
  }

  /** The friends list: [{friendId, userId, name, online}]. */
  friends() {
    return this._serialised('friends', () => this._request(C.friendsGet,
      () => this._native.call(R.friendsGet), { gathers: E.friendEntry }));
  }

  /** Add a friend by name. */
  addFriend(name) {
    str(name, 'name');
    return this._request(C.friendAdd, () => this._native.call(R.friendAddByName, name)).then(() => undefined);
  }

  /** Delete a friend by the friendId of its entry. */
  deleteFriend(friendId) {
    int(friendId, 'friendId');
    return this._request(C.friendDelete, () => this._native.call(R.friendDelete, friendId)).then(() => undefined);
  }

  /** Ask a user to let this bot join; resolves with where to go: {world, x, y, z, yaw, pitch, name}. */
  join(userId) {
    int(userId, 'userId');
    return this._request(C.join, () => this._native.call(R.join, userId));
  }

  /** Answer a 'join' event: let the asker come to a world and position. */
  acceptJoin(joinId, { world, x = 0, y = 0, z = 0, yaw = 0, pitch = 0 }) {
    this._check(this._native.call(R.joinAccept, int(joinId, 'joinId'), str(world, 'world'), num(x, 'x'),
      num(y, 'y'), num(z, 'z'), num(yaw, 'yaw'), num(pitch, 'pitch')));
  }

  declineJoin(joinId) {
    this._check(this._native.call(R.joinDecline, int(joinId, 'joinId')));
  }

  /** Invite a user to a world and position; resolves with the invitee's name once accepted. */
  invite(userId, { world, x = 0, y = 0, z = 0, yaw = 0, pitch = 0 }) {
    int(userId, 'userId');
    str(world, 'world');
    return this._request(C.invite, () => this._native.call(R.invite, userId, world, num(x, 'x'), num(y, 'y'),
      num(z, 'z'), num(yaw, 'yaw'), num(pitch, 'pitch'))).then((v) => v.name);
  }

  acceptInvite(inviteId) {
    this._check(this._native.call(R.inviteAccept, int(inviteId, 'inviteId')));
  }

  declineInvite(inviteId) {
    this._check(this._native.call(R.inviteDecline, int(inviteId, 'inviteId')));
  }

  // ------------------------------------------------------------ world

  /** Enter a world; resolves with {session}. */
  enter(world) {
    str(world, 'world');
    return this._request(C.enter, () => this._native.call(R.enter, world), {
      universe: false,
      finish: (value) => {
        this.session = value.session;
        this.world = world;
        this._entered = world;
        return value;
      },
    });
  }

  /** Leave the world. */
  leave() {
    if (this._closed) return;
    this.world = '';
    this._entered = '';
    this._check(this._native.call(R.leave));
  }

  /** Move this bot's avatar: {x, y, z, yaw, pitch, type}; omitted values keep theirs. */
  move({ x, y, z, yaw, pitch, type } = {}) {
    if (this._closed) throw this._closedError();
    const n = this._native;
    if (x !== undefined) n.setDouble(A.myX, num(x, 'x'));
    if (y !== undefined) n.setDouble(A.myY, num(y, 'y'));
    if (z !== undefined) n.setDouble(A.myZ, num(z, 'z'));
    if (yaw !== undefined) n.setDouble(A.myYaw, num(yaw, 'yaw'));
    if (pitch !== undefined) n.setDouble(A.myPitch, num(pitch, 'pitch'));
    if (type !== undefined) n.setInt(A.myType, int(type, 'type'));
    this._check(n.call(R.stateChange));
  }

  /** This bot's position as last set by move(). */
  get position() {
    const n = this._native;
    return { x: n.getDouble(A.myX), y: n.getDouble(A.myY), z: n.getDouble(A.myZ),
      yaw: n.getDouble(A.myYaw), pitch: n.getDouble(A.myPitch) };
  }

  /** Say a chat line. */
  say(message) {
    if (this._closed) throw this._closedError();
    this._check(this._native.call(R.say, str(message, 'message')));
  }

  /** Send a console message to a session (0: everyone). */
  consoleMessage(session, message, { name = '', effects = 0, red = 0, green = 0, blue = 0 } = {}) {
    if (this._closed) throw this._closedError();
    this._check(this._native.call(R.consoleMessage, int(session, 'session'), str(name, 'name'),
      str(message, 'message'), effects, red, green, blue));
  }

  /** Send a URL to a session. */
  sendUrl(session, url, target = 0) {
    if (this._closed) throw this._closedError();
    this._check(this._native.call(R.urlSend, int(session, 'session'), str(url, 'url'), int(target, 'target')));
  }

  /** Click an avatar. */
  clickAvatar(session, { x = 0, y = 0, z = 0 } = {}) {
    if (this._closed) throw this._closedError();
    this._native.setDouble(A.hitX, num(x, 'x'));
    this._native.setDouble(A.hitY, num(y, 'y'));
    this._native.setDouble(A.hitZ, num(z, 'z'));
    this._check(this._native.call(R.avatarClick, int(session, 'session')));
  }

  /** Teleport an avatar to a world and position. */
  teleport(session, { world = '', x = 0, y = 0, z = 0, yaw = 0, pitch = 0 }) {
    if (this._closed) throw this._closedError();
    this._check(this._native.call(R.teleportAvatar, int(session, 'session'), str(world, 'world'),
      num(x, 'x'), num(y, 'y'), num(z, 'z'), num(yaw, 'yaw'), num(pitch, 'pitch')));
  }

  /** Change a world setting (needs the right to). */
  setWorldSetting(name, value, session = 0) {
    str(name, 'name');
    str(value, 'value');
    int(session, 'session');
    return this._request(C.settingSet, () => this._native.call(R.worldSettingSet, name, value, session))
      .then(() => undefined);
  }

  /** Grant or revoke a permission: {user} or {session}. */
  setPermission(permission, { user, session, enable = true }) {
    str(permission, 'permission');
    if (user !== undefined) {
      return this._request(C.permissionUserSet, () => this._native.call(R.worldPermissionUserSet, permission,
        int(user, 'user'), enable ? 1 : 0)).then(() => undefined);
    }
    return this._request(C.permissionSessionSet, () => this._native.call(R.worldPermissionSessionSet,
      permission, int(session, 'session'), enable ? 1 : 0)).then(() => undefined);
  }

  /** Permissions: this bot's (no argument), a user's ({user}), or all ({all: true}): [{id, name}]. */
  permissions({ user, all = false } = {}) {
    let callback = C.permissionsMine;
    let send = () => this._native.call(R.worldPermissionsGetMy);
    if (all) {
      callback = C.permissionsAll;
      send = () => this._native.call(R.worldPermissionsGetAll);
    } else if (user !== undefined) {
      int(user, 'user');
      callback = C.permissionsByUser;
      send = () => this._native.call(R.worldPermissionsGetByUser, user);
    }
    return this._serialised('permissions', () => this._request(callback, send,
      { gathers: E.worldPermission }));
  }

  // ------------------------------------------------------------ objects

  _setObject(o, withId) {
    const n = this._native;
    if (withId) n.setInt(A.objectId, int(o.id, 'id'));
    n.setString(A.model, str(o.model ?? '', 'model'));
    n.setString(A.description, str(o.description ?? '', 'description'));
    n.setString(A.action, str(o.action ?? '', 'action'));
    n.setInt(A.objectType, int(o.type ?? 0, 'type'));
    n.setDouble(A.objectX, num(o.x ?? 0, 'x'));
    n.setDouble(A.objectY, num(o.y ?? 0, 'y'));
    n.setDouble(A.objectZ, num(o.z ?? 0, 'z'));
    n.setDouble(A.rotationX, num(o.rotationX ?? 0, 'rotationX'));
    n.setDouble(A.rotationY, num(o.rotationY ?? 0, 'rotationY'));
    n.setDouble(A.rotationZ, num(o.rotationZ ?? 0, 'rotationZ'));
    n.setDouble(A.angle, num(o.angle ?? 0, 'angle'));
    if (o.data !== undefined && !Buffer.isBuffer(o.data)) throw new TypeError('data must be a Buffer');
    this._check(n.setData(A.objectData, o.data ?? Buffer.alloc(0)));
    if (o.owner !== undefined) n.setInt(A.objectOwner, int(o.owner, 'owner'));
    if (o.time !== undefined) n.setInt(A.objectTime, int(o.time, 'time'));
  }

  /** Build an object; resolves with its id. */
  addObject(object) {
    return this._request(C.objectAdd, () => {
      this._setObject(object, false);
      return this._native.call(R.objectAdd);
    }).then((v) => v.id);
  }

  /** Replace an object: {id, ...its new values}; omitted values are empty or 0. */
  changeObject(object) {
    return this._request(C.objectChange, () => {
      this._setObject(object, true);
      return this._native.call(R.objectChange);
    }).then(() => undefined);
  }

  /** Delete an object by id. */
  deleteObject(id) {
    int(id, 'id');
    return this._request(C.objectDelete, () => this._native.call(R.objectDelete, id)).then(() => undefined);
  }

  /** Fetch an object by id. */
  getObject(id) {
    int(id, 'id');
    return this._request(C.objectGet, () => this._native.call(R.objectGet, id));
  }

  /** Load an object with its owner and time (needs the right to); resolves with its id. */
  loadObject(object) {
    return this._request(C.objectLoad, () => {
      this._setObject(object, false);
      return this._native.call(R.objectLoad);
    }).then((v) => v.id);
  }

  /** Report a click on an object. */
  clickObject(id, { session = 0, x = 0, y = 0, z = 0 } = {}) {
    if (this._closed) throw this._closedError();
    this._check(this._native.call(R.objectClick, int(id, 'id'), int(session, 'session'), num(x, 'x'),
      num(y, 'y'), num(z, 'z')));
  }

  /** The objects of a cell: {x, z, revision, status, objects}. */
  queryCell(x, z, revision) {
    int(x, 'x');
    int(z, 'z');
    return this._serialised('cell', () => this._request(undefined, () => (revision === undefined
      ? this._native.call(R.queryCell, x, z)
      : this._native.call(R.queryCellRevision, x, z, int(revision, 'revision'))),
    { gathers: E.object, cell: { x, z }, universe: false }));
  }

  /** The terrain nodes of a tile that differ from the given revisions (16, node z major). */
  queryTerrain(tileX, tileZ, revisions = []) {
    int(tileX, 'tileX');
    int(tileZ, 'tileZ');
    return this._serialised('terrain', () => this._request(C.terrainQuery,
      () => this._native.call(R.terrainQuery, tileX, tileZ, revisions),
      { gathers: E.terrainNode }));
  }

  /** Set one terrain node's 64 cells (a 512-byte Buffer of the node data layout). */
  setTerrainNode(tileX, tileZ, nodeX, nodeZ, cells) {
    if (!Buffer.isBuffer(cells)) throw new TypeError('cells must be a Buffer');
    return this._request(C.terrainNodeSet, () => this._native.call(R.terrainNodeSet, int(tileX, 'tileX'),
      int(tileZ, 'tileZ'), int(nodeX, 'nodeX'), int(nodeZ, 'nodeZ'), cells)).then(() => undefined);
  }

  // ------------------------------------------------------------ end

  /**
   * Close both connections and release the bot. Pending requests reject
   * with ClosedError; no event follows. Safe inside a listener and twice.
   */
  close() {
    if (this._closed) return;
    this._closed = true;
    this._native.close();
    const error = this._closedError();
    for (const r of [...this._pending.values()]) this._settle(r, error);
    for (const queue of this._ordered.values()) for (const r of queue.splice(0)) this._settle(r, error);
    for (const list of this._attributeWaiters.values()) for (const r of list) this._settle(r, error);
    this._attributeWaiters.clear();
    for (const r of [...this._gather.values()]) this._settle(r, error);
    this.emit('close');
  }
}

/** A bot that is not connected yet: add listeners, then call connect(). */
function createBot(options = {}) {
  return new Bot(options);
}

/** A bot connected to the universe at {host, port}. */
async function connect(options = {}) {
  const bot = new Bot(options);
  try {
    await bot.connect(options);
  } catch (error) {
    bot.close();
    throw error;
  }
  return bot;
}

module.exports = {
  connect,
  createBot,
  Bot,
  ...errors,
  resultText: (code) => native.resultText(int(code, 'code')),
  // Counts of the addon's live objects, for leak checks.
  _stats: () => native.stats(),
};
delete module.exports.errorFor;
