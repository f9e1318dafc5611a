// SPDX-License-Identifier: Apache-2.0
'use strict';
// Bots for the zel virtual world: promises for requests, EventEmitter events,
// all driven by Node's own loop through the addon (src/addon.cc). Names and
// shapes follow docs/vocabulary.json; every number of zel.h comes from
// lib/header.js, generated from the header when the addon is built.

const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const H = require('./lib/header');
const fields = require('./lib/fields');
const errors = require('./lib/errors');
const { version } = require('./package.json');

// libzel is loaded from, in this order: the file ZEL_LIBRARY names; the copy
// the build put beside the addon; wherever the system's loader finds
// libzel.so.<major> (LD_LIBRARY_PATH, ld.so.conf). The addon is linked
// against the soname only, so the first one loaded is the one it uses.
function loadNative() {
  const release = path.join(__dirname, 'build', 'Release');
  let loader;
  try {
    loader = require(path.join(release, 'zel_loader.node'));
  } catch (error) {
    throw new Error(`zel: the addon is not built (${error.message}); reinstall the package ` +
      '(npm rebuild zel) with libzel found as scripts/build.js describes');
  }
  const chosen = process.env.ZEL_LIBRARY;
  let tried;
  if (chosen) {
    if (!fs.existsSync(chosen)) throw new Error(`zel: ZEL_LIBRARY=${chosen} does not exist`);
    const failed = loader.load(path.resolve(chosen));
    if (failed) throw new Error(`zel: ZEL_LIBRARY=${chosen} cannot be loaded: ${failed}`);
    tried = `ZEL_LIBRARY=${chosen}`;
  } else {
    const beside = fs.readdirSync(release).find((f) => /^libzel\.so(\.\d+)?$/.test(f));
    if (beside !== undefined) {
      const failed = loader.load(path.join(release, beside));
      if (failed) throw new Error(`zel: ${path.join(release, beside)} cannot be loaded: ${failed}`);
      tried = path.join(release, beside);
    }
  }
  try {
    return require(path.join(release, 'zel.node'));
  } catch (error) {
    if (/libzel/.test(error.message)) {
      throw new Error(`zel: libzel cannot be loaded${tried ? ` from ${tried}` : ''} (${error.message}). ` +
        'Set ZEL_LIBRARY to the libzel.so.1 to use, or install libzel where the system loader finds it, ' +
        'or reinstall the package so that its build copies one beside the addon.');
    }
    throw error;
  }
}

const native = loadNative();

const R = native.requests;
const INT_MIN = -0x80000000;
const INT_MAX = 0x7fffffff;

const C = Object.freeze({
  objectAdd: H.ZEL_CALLBACK_OBJECT_ADD, objectChange: H.ZEL_CALLBACK_OBJECT_CHANGE,
  objectDelete: H.ZEL_CALLBACK_OBJECT_DELETE, friendsGet: H.ZEL_CALLBACK_FRIENDS_GET,
  friendAdd: H.ZEL_CALLBACK_FRIEND_ADD, friendDelete: H.ZEL_CALLBACK_FRIEND_DELETE,
  terrainQuery: H.ZEL_CALLBACK_TERRAIN_QUERY, terrainNodeSet: H.ZEL_CALLBACK_TERRAIN_NODE_SET,
  objectGet: H.ZEL_CALLBACK_OBJECT_GET, objectLoad: H.ZEL_CALLBACK_OBJECT_LOAD, login: H.ZEL_CALLBACK_LOGIN,
  enter: H.ZEL_CALLBACK_ENTER, join: H.ZEL_CALLBACK_JOIN, connect: H.ZEL_CALLBACK_CONNECT_UNIVERSE,
  permissionUserSet: H.ZEL_CALLBACK_WORLD_PERMISSION_USER_SET,
  permissionSessionSet: H.ZEL_CALLBACK_WORLD_PERMISSION_SESSION_SET,
  settingSet: H.ZEL_CALLBACK_WORLD_SETTING_SET, invite: H.ZEL_CALLBACK_INVITE, worldList: H.ZEL_CALLBACK_WORLD_LIST,
  permissionsMine: H.ZEL_CALLBACK_WORLD_PERMISSIONS_GET_MY,
  permissionsByUser: H.ZEL_CALLBACK_WORLD_PERMISSIONS_GET_BY_USER,
  permissionsAll: H.ZEL_CALLBACK_WORLD_PERMISSIONS_GET_ALL,
});
// Login, enter and connect report reference 0: their outcomes come in order.
const ORDERED = new Set([C.login, C.enter, C.connect]);
const UNIVERSE = new Set([C.friendsGet, C.friendAdd, C.friendDelete, C.login, C.join, C.connect,
  C.invite, C.worldList]);

// Events whose entries a pending list request gathers, and those the bot
// itself must see even without listeners.
const E = Object.freeze({
  object: H.ZEL_EVENT_OBJECT, worldListEntry: H.ZEL_EVENT_WORLD_LIST, friend: H.ZEL_EVENT_FRIEND,
  worldDisconnect: H.ZEL_EVENT_WORLD_DISCONNECT, universeDisconnect: H.ZEL_EVENT_UNIVERSE_DISCONNECT,
  userAttributes: H.ZEL_EVENT_USER_ATTRIBUTES, cellEnd: H.ZEL_EVENT_CELL_END,
  terrainNode: H.ZEL_EVENT_TERRAIN_NODE, worldPermission: H.ZEL_EVENT_WORLD_PERMISSION,
});
const ALWAYS = new Set([E.worldDisconnect, E.universeDisconnect, E.userAttributes, E.cellEnd]);

// An event reaches JavaScript as a call of its own function, with the bot as
// `this` and exactly the event's values, generated from its description.
function deliverEvent(bot, code, value) {
  const gather = bot._gather.get(code);
  if (gather !== undefined) gather.items.push(value);
  bot._onEvent(code, value);
  bot.emit(fields.events[code].name, value);
}

function eventFunction(code, entry) {
  const values = entry.attributes.map((_, k) => `, v${k}`).join('');
  // Events nobody listens to are dropped before any object is built. The code
  // is made of numbers and this package's own names only.
  // eslint-disable-next-line no-new-func
  return new Function('deliver', 'build', 'name', 'always', `return function event(code${values}) {
    if (!always && this._gather.get(code) === undefined && this.listenerCount(name) === 0) return;
    deliver(this, code, build(code${values}));
  };`)(deliverEvent, entry.build, entry.name, ALWAYS.has(code));
}

for (const [code, entry] of fields.events.entries()) {
  if (entry) native.describe('e', code, entry.types, entry.attributes, eventFunction(code, entry));
}
for (const [code, entry] of fields.callbacks.entries()) {
  if (entry) native.describe('c', code, entry.types, entry.attributes);
}

// The attributes requests set and read.
const A = Object.freeze({
  referenceNumber: H.ZEL_REFERENCE_NUMBER, objectId: H.ZEL_OBJECT_ID, objectType: H.ZEL_OBJECT_TYPE,
  objectTime: H.ZEL_OBJECT_TIME, objectOwner: H.ZEL_OBJECT_OWNER, myType: H.ZEL_MY_TYPE,
  myX: H.ZEL_MY_X, myY: H.ZEL_MY_Y, myZ: H.ZEL_MY_Z, myYaw: H.ZEL_MY_YAW, myPitch: H.ZEL_MY_PITCH,
  objectX: H.ZEL_OBJECT_X, objectY: H.ZEL_OBJECT_Y, objectZ: H.ZEL_OBJECT_Z,
  rotationX: H.ZEL_OBJECT_ROTATION_X, rotationY: H.ZEL_OBJECT_ROTATION_Y, rotationZ: H.ZEL_OBJECT_ROTATION_Z,
  angle: H.ZEL_OBJECT_ROTATION_ANGLE, hitX: H.ZEL_CLICK_HIT_X, hitY: H.ZEL_CLICK_HIT_Y, hitZ: H.ZEL_CLICK_HIT_Z,
  model: H.ZEL_OBJECT_MODEL, description: H.ZEL_OBJECT_DESCRIPTION, action: H.ZEL_OBJECT_ACTION,
  applicationName: H.ZEL_APPLICATION_NAME, applicationVersion: H.ZEL_APPLICATION_VERSION,
  objectData: H.ZEL_OBJECT_DATA, proxyType: H.ZEL_PROXY_TYPE, proxyPort: H.ZEL_PROXY_PORT,
  proxyHost: H.ZEL_PROXY_HOST, mySession: H.ZEL_MY_SESSION,
});

// Named values of the header's groups, by their lower-case names: ZEL_LOG_TRACE is 'trace'.
function named(prefix) {
  const out = {};
  for (const [key, value] of Object.entries(H)) {
    if (key.startsWith(prefix)) out[key.slice(prefix.length).toLowerCase().replace(/_(\w)/g, (_, c) => c.toUpperCase())] = value;
  }
  return Object.freeze(out);
}
const PROXY = Object.freeze({ socks4a: H.ZEL_PROXY_SOCKS4A, socks5: H.ZEL_PROXY_SOCKS5 });
const TRUST = named('ZEL_TRUST_');
const TIME_LIMIT = named('ZEL_TIMEOUT_');
const LOG = named('ZEL_LOG_');
const LOG_NAME = new Map(Object.entries(LOG).map(([k, v]) => [v, k]));
const RECONNECT_WHAT = new Map([[H.ZEL_RECONNECT_WAITING, 'waiting'], [H.ZEL_RECONNECT_RESTORED, 'restored'],
  [H.ZEL_RECONNECT_GAVE_UP, 'gaveUp']]);
const RECONNECT_CONNECTION = new Map([[H.ZEL_RECONNECT_UNIVERSE, 'universe'], [H.ZEL_RECONNECT_WORLD, 'world']]);

function resultError(code, detail, operation) {
  return errors.errorFor(code, native.resultText(code), detail, operation);
}

function typeName(value) {
  return value === null ? 'null' : Array.isArray(value) ? 'array' : typeof value;
}

function str(value, name) {
  if (typeof value !== 'string') throw new TypeError(`${name} must be a string, not ${typeName(value)}`);
  // The library would see the text up to the NUL only.
  if (value.includes('\0')) throw new TypeError(`${name} must not contain a NUL character`);
  return value;
}

function int(value, name, low = INT_MIN, high = INT_MAX) {
  if (typeof value !== 'number') throw new TypeError(`${name} must be an integer, not ${typeName(value)}`);
  if (!Number.isInteger(value)) throw new TypeError(`${name} must be an integer, not ${value}`);
  if (value < low || value > high) throw new RangeError(`${name} must be between ${low} and ${high}, not ${value}`);
  return value;
}

function num(value, name) {
  if (typeof value !== 'number') throw new TypeError(`${name} must be a number, not ${typeName(value)}`);
  if (!Number.isFinite(value)) throw new RangeError(`${name} must be finite, not ${value}`);
  return value;
}

function oneOf(value, name, table) {
  if (typeof value !== 'string' || !Object.hasOwn(table, value)) {
    throw new TypeError(`${name} must be one of ${Object.keys(table).map((k) => `'${k}'`).join(', ')}, not ${String(value)}`);
  }
  return table[value];
}

function options(value, name) {
  if (value === undefined) return {};
  if (value === null || typeof value !== 'object') throw new TypeError(`${name} must be an object, not ${typeName(value)}`);
  return value;
}

// The caller's frames, taken when a request starts, for the error its
// promise may reject with much later from inside the loop.
function callSite(skip) {
  const site = {};
  Error.captureStackTrace(site, skip);
  return site;
}

function withSite(error, site) {
  if (site !== undefined && typeof site.stack === 'string') {
    error.stack = `${error.name}: ${error.message}${site.stack.slice(site.stack.indexOf('\n'))}`;
  }
  return error;
}

/**
 * One client: a universe connection and at most one world. Requests return
 * promises; what the servers send arrives as events (see index.d.ts).
 */
class Bot extends EventEmitter {
  constructor(options = {}) {
    super();
    this.requestTimeout = options.requestTimeout ?? 30000;
    int(this.requestTimeout, 'requestTimeout', 0);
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
    // What decides whether this bot keeps the process alive (_updateHold).
    this._outstanding = 0;
    this._loggedIn = false;
    this._reconnecting = false;
    this._held = false;
    this.on('newListener', (name) => this._updateHold(name));
    this.on('removeListener', () => this._updateHold());
    const callbacks = fields.callbacks;
    // The addon holds the bot (events) and these closures only until close()
    // lets go of them; a callback comes with as many values as it carries.
    this._native = new native.NativeBot(
      this,
      function onCallback(code, rc, ref) {
        let request;
        if (ORDERED.has(code)) {
          request = bot._ordered.get(code).shift();
        } else {
          request = bot._pending.get(ref);
          if (request !== undefined && request.callback !== code) request = undefined;
        }
        if (request === undefined || request.done) return;
        if (rc === 0) {
          // eslint-disable-next-line prefer-spread, prefer-rest-params
          const value = callbacks[code].build.apply(undefined, arguments);
          let result = value;
          if (request.gathers !== undefined) result = request.items;
          if (request.finish !== undefined) result = request.finish(result);
          bot._settle(request, null, result);
        } else {
          bot._settle(request, resultError(rc, bot._native.errorDetail(), request.operation));
        }
      },
      (what, connection, attempt, delayMs, cause, detail) => {
        const report = {
          what: RECONNECT_WHAT.get(what) ?? what, connection: RECONNECT_CONNECTION.get(connection) ?? connection,
          attempt, delayMs, cause, detail,
        };
        if (report.what === 'restored') {
          this._universeLost = false;
          this._loggedIn = true;
          this._reconnecting = false;
          if (this._entered !== '') {
            this.world = this._entered;
            this.session = this._native.getInt(A.mySession);
          }
        } else {
          this._reconnecting = report.what === 'waiting';
        }
        this._updateHold();
        this.emit('reconnect', report);
      },
      (level, line) => this.emit('log', { level: LOG_NAME.get(level) ?? level, line }));
    const bot = this;
    this._native.setString(A.applicationName, str(options.application ?? 'zel-node', 'application'));
    this._native.setString(A.applicationVersion, str(options.applicationVersion ?? version, 'applicationVersion'));
  }

  /** Whether close() has been called. */
  get closed() {
    return this._closed;
  }

  // ------------------------------------------------------------ plumbing

  // A bot keeps the process alive while a request of it is pending, or
  // while it has listeners and a session that can still bring events (logged
  // in, in a world, or reconnecting). A bot whose login failed, whose server
  // went away or that nobody listens to lets Node exit.
  _updateHold(adding) {
    let listening = adding !== undefined && adding !== 'newListener' && adding !== 'removeListener';
    if (!listening) {
      for (const name of this.eventNames()) {
        if (name !== 'newListener' && name !== 'removeListener') {
          listening = true;
          break;
        }
      }
    }
    const live = this._loggedIn || this.world !== '' || this._reconnecting;
    const held = !this._closed && (this._outstanding > 0 || (listening && live));
    if (held !== this._held && this._native !== undefined) {
      this._held = held;
      this._native.hold(held);
    }
  }

  _onEvent(code, value) {
    if (code === E.worldDisconnect) {
      this.world = '';
      this._failAll((r) => !r.universe, value.reason);
      this._updateHold();
    } else if (code === E.universeDisconnect) {
      this._universeLost = true;
      this._loggedIn = false;
      this._failAll((r) => r.universe, value.reason);
      this._updateHold();
    } else if (code === E.userAttributes) {
      const waiting = this._attributeWaiters.get(value.userId);
      if (waiting !== undefined) {
        this._attributeWaiters.delete(value.userId);
        for (const r of waiting) {
          if (value.name === '') {
            this._settle(r, resultError(H.ZEL_RC_NOT_FOUND, `no user with id ${value.userId}`, r.operation));
          } else {
            this._settle(r, null, value);
          }
        }
      }
    } else if (code === E.cellEnd) {
      const r = this._gather.get(E.object);
      if (r !== undefined && r.cell.x === value.x && r.cell.z === value.z) {
        this._settle(r, null, { ...value, objects: r.items.map((e) => e.object) });
      }
    }
  }

  _failAll(predicate, reason) {
    const fail = (r) => resultError(H.ZEL_RC_CONNECTION_ERROR, `connection lost (reason ${reason})`, r.operation);
    for (const r of [...this._pending.values()]) if (predicate(r)) this._settle(r, fail(r));
    for (const queue of this._ordered.values()) for (const r of [...queue]) if (predicate(r)) this._settle(r, fail(r));
    for (const [id, list] of this._attributeWaiters) {
      if (predicate(list[0])) {
        this._attributeWaiters.delete(id);
        for (const r of list) this._settle(r, fail(r));
      }
    }
    for (const r of [...this._gather.values()]) if (predicate(r)) this._settle(r, fail(r));
  }

  _settle(request, error, value) {
    if (request.done) return;
    request.done = true;
    if (request.timer !== undefined) clearTimeout(request.timer);
    if (request.ref !== undefined) this._pending.delete(request.ref);
    if (ORDERED.has(request.callback)) {
      const queue = this._ordered.get(request.callback);
      const at = queue.indexOf(request);
      if (at >= 0) queue.splice(at, 1);
    }
    if (request.gathers !== undefined && this._gather.get(request.gathers) === request) {
      this._gather.delete(request.gathers);
    }
    if (request.forget !== undefined) request.forget();
    this._outstanding -= 1;
    this._updateHold();
    if (error) request.reject(withSite(error, request.site));
    else request.resolve(value);
  }

  // Starts a request named `operation` whose outcome is a callback (or, with
  // `gathers`, the entries of an event up to that callback). `send` returns
  // the result code of queueing it.
  _request(operation, callback, send, extra = {}) {
    const site = callSite(this._request);
    if (this._closed) return Promise.reject(withSite(this._closedError(operation), site));
    if (this._universeLost && UNIVERSE.has(callback) && callback !== C.connect) {
      return Promise.reject(withSite(resultError(H.ZEL_RC_NOT_IN_UNIVERSE,
        'the universe connection was lost; connect again', operation), site));
    }
    return new Promise((resolve, reject) => {
      const request = {
        resolve, reject, callback, operation, site, done: false, universe: UNIVERSE.has(callback), ...extra,
      };
      this._outstanding += 1;
      this._updateHold();
      if (ORDERED.has(callback)) {
        this._ordered.get(callback).push(request);
      } else if (callback !== undefined) {
        this._ref = this._ref >= INT_MAX ? 1 : this._ref + 1;
        request.ref = this._ref;
        this._pending.set(request.ref, request);
        this._native.setInt(A.referenceNumber, request.ref);
      }
      if (request.gathers !== undefined) {
        request.items = [];
        this._gather.set(request.gathers, request);
      }
      this._arm(request);
      let rc;
      try {
        rc = send();
      } catch (error) {
        this._settle(request, error);
        return;
      }
      if (rc !== 0) this._settle(request, resultError(rc, this._native.errorDetail(), operation));
    });
  }

  _arm(request) {
    if (this.requestTimeout > 0) {
      request.timer = setTimeout(() => {
        this._settle(request, resultError(H.ZEL_RC_TIMEOUT, `no answer within ${this.requestTimeout} ms`,
          request.operation));
      }, this.requestTimeout);
      request.timer.unref();
    }
  }

  // List requests of one kind go one at a time: their entries carry nothing
  // that tells two such answers apart.
  _serialised(kind, start) {
    const tail = this._serial.get(kind) ?? Promise.resolve();
    const run = tail.then(start, start);
    this._serial.set(kind, run.catch(() => {}));
    return run;
  }

  _closedError(operation) {
    return new errors.ClosedError(H.ZEL_RC_INVALID_INDEX, native.resultText(H.ZEL_RC_INVALID_INDEX),
      'the bot was closed', operation);
  }

  // For requests answered at once: throws at the caller's line.
  _check(rc, operation) {
    if (rc !== 0) {
      const error = resultError(rc, this._native.errorDetail(), operation);
      Error.captureStackTrace(error, this._check);
      throw error;
    }
  }

  _open(operation) {
    if (this._closed) {
      const error = this._closedError(operation);
      Error.captureStackTrace(error, this._open);
      throw error;
    }
  }

  // ------------------------------------------------------------ staying connected

  /**
   * Connect through a SOCKS proxy from the next connect on: {type = 'socks5'
   * or 'socks4a', host, port, user, password}. The password goes to the
   * library and is kept nowhere here.
   */
  setProxy({ type = 'socks5', host, port, user, password } = {}) {
    this._open('setProxy');
    const kind = oneOf(type, 'type', PROXY);
    str(host, 'host');
    int(port, 'port', 1, 65535);
    if (user !== undefined) str(user, 'user');
    if (password !== undefined) str(password, 'password');
    // Credentials first: they are what the library may refuse (over 255 bytes).
    const given = user !== undefined || password !== undefined;
    this._check(given ? this._native.proxyCredentials(user ?? '', password ?? '') : this._native.proxyCredentials(),
      'setProxy');
    this._native.setString(A.proxyHost, host);
    this._check(this._native.setInt(A.proxyPort, port), 'setProxy');
    this._check(this._native.setInt(A.proxyType, kind), 'setProxy');
  }

  /**
   * Look names up at these DNS servers ('host:port', several separated by
   * commas) instead of the system's; undefined or '' for the system's.
   * Bots of one process share one loop, and so these servers.
   */
  setResolver(servers) {
    this._open('setResolver');
    if (servers !== undefined && servers !== null) str(servers, 'servers');
    this._check(this._native.resolver(servers), 'setResolver');
  }

  /** Connect directly again from the next connect on. */
  clearProxy() {
    this._open('clearProxy');
    this._check(this._native.setInt(A.proxyType, 0), 'clearProxy');
    this._check(this._native.proxyCredentials(), 'clearProxy');
  }

  /**
   * Come back by itself after a lost connection (turn it on before login):
   * {firstDelay, longestDelay} in ms, attempts (0: no limit). Each step is
   * a 'reconnect' event.
   */
  setReconnect({ firstDelay = 1000, longestDelay = 30000, attempts = 0 } = {}) {
    this._open('setReconnect');
    this._check(this._native.reconnect(int(firstDelay, 'firstDelay'), int(longestDelay, 'longestDelay'),
      int(attempts, 'attempts')), 'setReconnect');
  }

  /** Stop reconnecting. */
  reconnectOff() {
    if (this._closed) return;
    this._check(this._native.reconnectOff(), 'reconnectOff');
    this._reconnecting = false;
    this._updateHold();
  }

  /**
   * Trust the authorities in `pem` (PEM text) for 'universe' or 'world'
   * servers from the next handshake on; null restores the built-in bundle.
   */
  setTrust(chain, pem) {
    this._open('setTrust');
    const which = oneOf(chain, 'chain', TRUST);
    if (pem !== null) str(pem, 'pem');
    this._check(this._native.call(R.trustSet, which, pem), 'setTrust');
  }

  /**
   * Record this bot's messages in both directions to a new file at `path`, as
   * JSON lines with secrets masked (docs/recording.md); null ends the recording.
   */
  record(path) {
    this._open('record');
    if (path !== null) str(path, 'path');
    this._check(this._native.call(R.record, path), 'record');
  }

  /** The library's time limit of a 'connect', 'login' or 'enter', in milliseconds. */
  setTimeLimit(which, milliseconds) {
    this._open('setTimeLimit');
    const kind = oneOf(which, 'which', TIME_LIMIT);
    this._check(this._native.call(R.timeoutSet, kind, int(milliseconds, 'milliseconds', 1)), 'setTimeLimit');
  }

  /**
   * Hand the library's diagnostic lines up to `level` ('error', 'warning',
   * 'info', 'debug', 'trace'; 'off' for none) to 'log' events {level, line}.
   */
  setLogLevel(level) {
    this._open('setLogLevel');
    const value = level === 'off' ? 0 : oneOf(level, 'level', LOG);
    this._check(this._native.logLevel(value), 'setLogLevel');
  }

  // ------------------------------------------------------------ universe

  /** Connect to a universe server (TLS). */
  connect({ host = 'localhost', port = 6670 } = {}) {
    str(host, 'host');
    int(port, 'port', 1, 65535);
    return this._request('connect', C.connect, () => this._native.call(R.connectUniverse, host, port), {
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
    return this._request('login', C.login, () => this._native.call(R.login, name, password, avatar), {
      finish: (value) => {
        this.userId = value.userId;
        this.name = value.name;
        this._loggedIn = true;
        this._updateHold();
        return value;
      },
    });
  }

  /** Close the universe connection, keeping the world. */
  disconnectUniverse() {
    if (this._closed) return;
    this._check(this._native.call(R.disconnectUniverse), 'disconnectUniverse');
    this._loggedIn = false;
    this._updateHold();
  }

  /** The worlds of the universe: [{name, state, users}]. */
  worldList() {
    return this._serialised('worldList', () => this._request('worldList', C.worldList,
      () => this._native.call(R.worldList, 0), { gathers: E.worldListEntry }));
  }

  _attributes(operation, key, send) {
    const site = callSite(this._attributes);
    if (this._closed) return Promise.reject(withSite(this._closedError(operation), site));
    if (this._universeLost) {
      return Promise.reject(withSite(resultError(H.ZEL_RC_NOT_IN_UNIVERSE,
        'the universe connection was lost; connect again', operation), site));
    }
    // Answered by an event that names the user, not by a callback.
    return new Promise((resolve, reject) => {
      const request = { resolve, reject, operation, site, done: false, universe: true };
      request.forget = () => {
        const rest = (this._attributeWaiters.get(key) ?? []).filter((r) => r !== request);
        if (rest.length > 0) this._attributeWaiters.set(key, rest);
        else this._attributeWaiters.delete(key);
      };
      const waiting = this._attributeWaiters.get(key) ?? [];
      waiting.push(request);
      this._attributeWaiters.set(key, waiting);
      this._outstanding += 1;
      this._updateHold();
      this._arm(request);
      const rc = send();
      if (rc !== 0) this._settle(request, resultError(rc, this._native.errorDetail(), operation));
    });
  }

  /** A user's attributes: {userId, online, created, flags, name, world}. */
  userAttributes(userId) {
    int(userId, 'userId');
    return this._attributes('userAttributes', userId, () => this._native.call(R.userAttributesById, userId));
  }

  /** A user's attributes by user name (the library does not serve this yet: UnsupportedError). */
  userAttributesByName(name) {
    str(name, 'name');
    return this._attributes('userAttributesByName', `name:${name}`,
      () => this._native.call(R.userAttributesByName, name));
  }

  /** The friends list: [{friendId, userId, name, online}]. */
  friends() {
    return this._serialised('friends', () => this._request('friends', C.friendsGet,
      () => this._native.call(R.friendsGet), { gathers: E.friend }));
  }

  /** Add a friend by name. */
  addFriend(name) {
    str(name, 'name');
    return this._request('addFriend', C.friendAdd, () => this._native.call(R.friendAddByName, name))
      .then(() => undefined);
  }

  /** Delete a friend by the friendId of its entry. */
  deleteFriend(friendId) {
    int(friendId, 'friendId');
    return this._request('deleteFriend', C.friendDelete, () => this._native.call(R.friendDelete, friendId))
      .then(() => undefined);
  }

  /** Ask a user to let this bot join; resolves with where to go: {world, name, x, y, z, yaw, pitch}. */
  join(userId) {
    int(userId, 'userId');
    return this._request('join', C.join, () => this._native.call(R.join, userId));
  }

  /** Answer a 'joinRequest' event: let the asker come to a world and position. */
  acceptJoin(joinId, place) {
    this._open('acceptJoin');
    const { world, x = 0, y = 0, z = 0, yaw = 0, pitch = 0 } = options(place, 'place');
    this._check(this._native.call(R.joinAccept, int(joinId, 'joinId'), str(world, 'world'), num(x, 'x'),
      num(y, 'y'), num(z, 'z'), num(yaw, 'yaw'), num(pitch, 'pitch')), 'acceptJoin');
  }

  declineJoin(joinId) {
    this._open('declineJoin');
    this._check(this._native.call(R.joinDecline, int(joinId, 'joinId')), 'declineJoin');
  }

  /** Invite a user to a world and position; resolves with the invitee's name once accepted. */
  invite(userId, place) {
    int(userId, 'userId');
    const { world, x = 0, y = 0, z = 0, yaw = 0, pitch = 0 } = options(place, 'place');
    const args = [userId, str(world, 'world'), num(x, 'x'), num(y, 'y'), num(z, 'z'), num(yaw, 'yaw'),
      num(pitch, 'pitch')];
    return this._request('invite', C.invite, () => this._native.call(R.invite, ...args)).then((v) => v.name);
  }

  acceptInvite(inviteId) {
    this._open('acceptInvite');
    this._check(this._native.call(R.inviteAccept, int(inviteId, 'inviteId')), 'acceptInvite');
  }

  declineInvite(inviteId) {
    this._open('declineInvite');
    this._check(this._native.call(R.inviteDecline, int(inviteId, 'inviteId')), 'declineInvite');
  }

  // ------------------------------------------------------------ world

  /** Enter a world; resolves with {session, world}. */
  enter(world) {
    str(world, 'world');
    return this._request('enter', C.enter, () => this._native.call(R.enter, world), {
      universe: false,
      finish: (value) => {
        this.session = value.session;
        this.world = world;
        this._entered = world;
        this._updateHold();
        return { session: value.session, world };
      },
    });
  }

  /** Leave the world. */
  leave() {
    if (this._closed) return;
    this.world = '';
    this._entered = '';
    this._updateHold();
    this._check(this._native.call(R.leave), 'leave');
  }

  /** Move this bot's avatar: {x, y, z, yaw, pitch, type}; omitted values keep theirs. */
  move({ x, y, z, yaw, pitch, type } = {}) {
    this._open('move');
    const n = this._native;
    if (x !== undefined) n.setDouble(A.myX, num(x, 'x'));
    if (y !== undefined) n.setDouble(A.myY, num(y, 'y'));
    if (z !== undefined) n.setDouble(A.myZ, num(z, 'z'));
    if (yaw !== undefined) n.setDouble(A.myYaw, num(yaw, 'yaw'));
    if (pitch !== undefined) n.setDouble(A.myPitch, num(pitch, 'pitch'));
    if (type !== undefined) n.setInt(A.myType, int(type, 'type'));
    this._check(n.call(R.stateChange), 'move');
  }

  /** This bot's position as last set by move(). */
  get position() {
    const n = this._native;
    return { x: n.getDouble(A.myX), y: n.getDouble(A.myY), z: n.getDouble(A.myZ),
      yaw: n.getDouble(A.myYaw), pitch: n.getDouble(A.myPitch) };
  }

  /** Say a chat line. */
  say(message) {
    this._open('say');
    this._check(this._native.call(R.say, str(message, 'message')), 'say');
  }

  /** Send a console message to a session (0: everyone). */
  consoleMessage(session, message, { name = '', effects = 0, red = 0, green = 0, blue = 0 } = {}) {
    this._open('consoleMessage');
    this._check(this._native.call(R.consoleMessage, int(session, 'session'), str(name, 'name'),
      str(message, 'message'), int(effects, 'effects'), int(red, 'red', 0, 255), int(green, 'green', 0, 255),
      int(blue, 'blue', 0, 255)), 'consoleMessage');
  }

  /** Send a URL to a session. */
  sendUrl(session, url, target = 0) {
    this._open('sendUrl');
    this._check(this._native.call(R.urlSend, int(session, 'session'), str(url, 'url'), int(target, 'target')),
      'sendUrl');
  }

  /** Click an avatar. */
  clickAvatar(session, { x = 0, y = 0, z = 0 } = {}) {
    this._open('clickAvatar');
    int(session, 'session');
    this._native.setDouble(A.hitX, num(x, 'x'));
    this._native.setDouble(A.hitY, num(y, 'y'));
    this._native.setDouble(A.hitZ, num(z, 'z'));
    this._check(this._native.call(R.avatarClick, session), 'clickAvatar');
  }

  /** Teleport an avatar to a world and position (needs the right to). */
  teleport(session, place) {
    this._open('teleport');
    const { world = '', x = 0, y = 0, z = 0, yaw = 0, pitch = 0 } = options(place, 'place');
    this._check(this._native.call(R.teleportAvatar, int(session, 'session'), str(world, 'world'),
      num(x, 'x'), num(y, 'y'), num(z, 'z'), num(yaw, 'yaw'), num(pitch, 'pitch')), 'teleport');
  }

  /** Report that an avatar (0: this bot) started touching an object. */
  bumpBegin(id, session = 0) {
    this._open('bumpBegin');
    this._check(this._native.call(R.objectBumpBegin, int(id, 'id'), int(session, 'session')), 'bumpBegin');
  }

  /** Report that an avatar (0: this bot) stopped touching an object. */
  bumpEnd(id, session = 0) {
    this._open('bumpEnd');
    this._check(this._native.call(R.objectBumpEnd, int(id, 'id'), int(session, 'session')), 'bumpEnd');
  }

  /** Change a world setting (needs the right to). */
  setWorldSetting(name, value, session = 0) {
    str(name, 'name');
    str(value, 'value');
    int(session, 'session');
    return this._request('setWorldSetting', C.settingSet,
      () => this._native.call(R.worldSettingSet, name, value, session)).then(() => undefined);
  }

  /** Grant or revoke a permission for a user. */
  setUserPermission(permission, userId, enable = true) {
    str(permission, 'permission');
    int(userId, 'userId');
    if (typeof enable !== 'boolean') throw new TypeError(`enable must be a boolean, not ${typeName(enable)}`);
    return this._request('setUserPermission', C.permissionUserSet,
      () => this._native.call(R.worldPermissionUserSet, permission, userId, enable ? 1 : 0)).then(() => undefined);
  }

  /** Grant or revoke a permission for a session. */
  setSessionPermission(permission, session, enable = true) {
    str(permission, 'permission');
    int(session, 'session');
    if (typeof enable !== 'boolean') throw new TypeError(`enable must be a boolean, not ${typeName(enable)}`);
    return this._request('setSessionPermission', C.permissionSessionSet,
      () => this._native.call(R.worldPermissionSessionSet, permission, session, enable ? 1 : 0))
      .then(() => undefined);
  }

  /** Permissions: this bot's (no argument), a user's ({userId}), or all ({every: true}): [{id, name}]. */
  permissions({ userId, every = false } = {}) {
    let callback = C.permissionsMine;
    let send = () => this._native.call(R.worldPermissionsGetMy);
    if (every) {
      callback = C.permissionsAll;
      send = () => this._native.call(R.worldPermissionsGetAll);
    } else if (userId !== undefined) {
      int(userId, 'userId');
      callback = C.permissionsByUser;
      send = () => this._native.call(R.worldPermissionsGetByUser, userId);
    }
    return this._serialised('permissions', () => this._request('permissions', callback, send,
      { gathers: E.worldPermission }));
  }

  // ------------------------------------------------------------ objects

  // Checked whole before any attribute is set, so a bad value sends nothing.
  _objectValues(o, withId, operation) {
    o = options(o, 'object');
    const rotation = o.rotation ?? [0, 0, 0, 0];
    if (!Array.isArray(rotation) || rotation.length !== 4) {
      throw new TypeError(`rotation must be an array of 4 numbers [x, y, z, angle]`);
    }
    if (o.data !== undefined && !Buffer.isBuffer(o.data)) throw new TypeError(`data must be a Buffer, not ${typeName(o.data)}`);
    return {
      operation,
      id: withId ? int(o.id, 'id') : undefined,
      model: str(o.model ?? '', 'model'),
      description: str(o.description ?? '', 'description'),
      action: str(o.action ?? '', 'action'),
      type: int(o.type ?? 0, 'type'),
      x: num(o.x ?? 0, 'x'), y: num(o.y ?? 0, 'y'), z: num(o.z ?? 0, 'z'),
      rotation: rotation.map((v, k) => num(v, `rotation[${k}]`)),
      data: o.data ?? Buffer.alloc(0),
      owner: o.owner === undefined ? undefined : int(o.owner, 'owner'),
      time: o.time === undefined ? undefined : int(o.time, 'time'),
    };
  }

  _setObject(v) {
    const n = this._native;
    if (v.id !== undefined) n.setInt(A.objectId, v.id);
    n.setString(A.model, v.model);
    n.setString(A.description, v.description);
    n.setString(A.action, v.action);
    n.setInt(A.objectType, v.type);
    n.setDouble(A.objectX, v.x);
    n.setDouble(A.objectY, v.y);
    n.setDouble(A.objectZ, v.z);
    n.setDouble(A.rotationX, v.rotation[0]);
    n.setDouble(A.rotationY, v.rotation[1]);
    n.setDouble(A.rotationZ, v.rotation[2]);
    n.setDouble(A.angle, v.rotation[3]);
    const rc = n.setData(A.objectData, v.data);
    if (rc !== 0) return rc;
    if (v.owner !== undefined) n.setInt(A.objectOwner, v.owner);
    if (v.time !== undefined) n.setInt(A.objectTime, v.time);
    return 0;
  }

  /** Build an object: {model, x, y, z, rotation: [x, y, z, angle], type, description, action, data}; resolves with its id. */
  addObject(object) {
    const v = this._objectValues(object, false, 'addObject');
    return this._request('addObject', C.objectAdd, () => this._setObject(v) || this._native.call(R.objectAdd))
      .then((r) => r.id);
  }

  /** Replace an object: {id, ...its new values}; omitted values are empty or 0. */
  changeObject(object) {
    const v = this._objectValues(object, true, 'changeObject');
    return this._request('changeObject', C.objectChange,
      () => this._setObject(v) || this._native.call(R.objectChange)).then(() => undefined);
  }

  /** Delete an object by id. */
  deleteObject(id) {
    int(id, 'id');
    return this._request('deleteObject', C.objectDelete, () => this._native.call(R.objectDelete, id))
      .then(() => undefined);
  }

  /** Fetch an object by id. */
  getObject(id) {
    int(id, 'id');
    return this._request('getObject', C.objectGet, () => this._native.call(R.objectGet, id));
  }

  /** Load an object with its owner and time (needs the right to); resolves with its id. */
  loadObject(object) {
    const v = this._objectValues(object, false, 'loadObject');
    return this._request('loadObject', C.objectLoad, () => this._setObject(v) || this._native.call(R.objectLoad))
      .then((r) => r.id);
  }

  /** Report a click on an object. */
  clickObject(id, { session = 0, x = 0, y = 0, z = 0 } = {}) {
    this._open('clickObject');
    this._check(this._native.call(R.objectClick, int(id, 'id'), int(session, 'session'), num(x, 'x'),
      num(y, 'y'), num(z, 'z')), 'clickObject');
  }

  /** The objects of a cell: {x, z, revision, status, objects}. */
  queryCell(x, z, revision) {
    int(x, 'x');
    int(z, 'z');
    if (revision !== undefined) int(revision, 'revision');
    return this._serialised('cell', () => this._request('queryCell', undefined, () => (revision === undefined
      ? this._native.call(R.queryCell, x, z)
      : this._native.call(R.queryCellRevision, x, z, revision)),
    { gathers: E.object, cell: { x, z }, universe: false }));
  }

  /** The terrain nodes of a tile that differ from the given revisions (16, node z major). */
  queryTerrain(tileX, tileZ, revisions = []) {
    int(tileX, 'tileX');
    int(tileZ, 'tileZ');
    if (!Array.isArray(revisions) || revisions.length > 16) {
      throw new TypeError('revisions must be an array of at most 16 integers');
    }
    revisions.forEach((r, k) => int(r, `revisions[${k}]`));
    return this._serialised('terrain', () => this._request('queryTerrain', C.terrainQuery,
      () => this._native.call(R.terrainQuery, tileX, tileZ, revisions),
      { gathers: E.terrainNode }));
  }

  /** Set one terrain node's 64 cells (a 512-byte Buffer of the node data layout). */
  setTerrainNode(tileX, tileZ, nodeX, nodeZ, cells) {
    if (!Buffer.isBuffer(cells)) throw new TypeError(`cells must be a Buffer, not ${typeName(cells)}`);
    const args = [int(tileX, 'tileX'), int(tileZ, 'tileZ'), int(nodeX, 'nodeX'), int(nodeZ, 'nodeZ'), cells];
    return this._request('setTerrainNode', C.terrainNodeSet, () => this._native.call(R.terrainNodeSet, ...args))
      .then(() => undefined);
  }

  // ------------------------------------------------------------ waiting

  /**
   * The next `event` for which `predicate` holds: {timeout} in ms (30000 by
   * default, 0 for none) rejects with TimeoutError, close() with ClosedError.
   */
  waitFor(event, predicate = () => true, { timeout = 30000 } = {}) {
    if (typeof event !== 'string') throw new TypeError(`event must be a string, not ${typeName(event)}`);
    if (typeof predicate !== 'function') throw new TypeError(`predicate must be a function, not ${typeName(predicate)}`);
    int(timeout, 'timeout', 0);
    const site = callSite(this.waitFor);
    if (this._closed) return Promise.reject(withSite(this._closedError('waitFor'), site));
    return new Promise((resolve, reject) => {
      const request = { resolve, reject, operation: 'waitFor', site, done: false };
      const listener = (value) => {
        let hit;
        try {
          hit = predicate(value);
        } catch (error) {
          this._settle(request, error);
          return;
        }
        if (hit) this._settle(request, null, value);
      };
      const onClose = () => this._settle(request, this._closedError('waitFor'));
      request.forget = () => {
        this.off(event, listener);
        this.off('close', onClose);
      };
      this._outstanding += 1;
      this.on(event, listener);
      this.once('close', onClose);
      if (timeout > 0) {
        request.timer = setTimeout(() => this._settle(request, resultError(H.ZEL_RC_TIMEOUT,
          `no ${event} within ${timeout} ms`, 'waitFor')), timeout);
      }
      this._updateHold();
    });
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
    this._held = false;
    const fail = (r) => this._closedError(r.operation);
    for (const r of [...this._pending.values()]) this._settle(r, fail(r));
    for (const queue of this._ordered.values()) for (const r of [...queue]) this._settle(r, fail(r));
    for (const list of [...this._attributeWaiters.values()]) for (const r of list) this._settle(r, fail(r));
    this._attributeWaiters.clear();
    for (const r of [...this._gather.values()]) this._settle(r, fail(r));
    this.emit('close');
  }

  /** `using bot = ...` closes the bot at the end of the block. */
  [Symbol.dispose]() {
    this.close();
  }

  /** `await using bot = ...` closes the bot at the end of the block. */
  [Symbol.asyncDispose]() {
    this.close();
    return Promise.resolve();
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

/** The library's short description of a result code. */
function resultText(code) {
  return native.resultText(int(code, 'code'));
}

/** The library's version, e.g. "zel 1.0.0 (interface 5)". */
function versionText() {
  return native.versionText();
}

// Counts of the addon's live objects, for leak checks.
function _stats() {
  return native.stats();
}

const {
  ZelError, ConnectionError, LoginError, RefusedError, NotFoundError, TimeoutError, ClosedError,
  InvalidArgumentError, UnsupportedError, WouldBlockError,
} = errors;

// Listed one by one, so that ES modules see every name (import { LoginError } from 'zel').
module.exports = {
  connect,
  createBot,
  Bot,
  resultText,
  versionText,
  ZelError,
  ConnectionError,
  LoginError,
  RefusedError,
  NotFoundError,
  TimeoutError,
  ClosedError,
  InvalidArgumentError,
  UnsupportedError,
  WouldBlockError,
  _stats,
};
