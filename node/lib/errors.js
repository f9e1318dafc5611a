// SPDX-License-Identifier: Apache-2.0
'use strict';
// Failures as Error subclasses, the same classes for the same result codes
// as every binding (docs/vocabulary.json): `code` is the library's result
// code, `text` its short description, `detail` what the library knows of the
// cause and `operation` the method that failed.

const H = require('./header');

class ZelError extends Error {
  constructor(code, text, detail = '', operation = '') {
    super(`${operation ? `${operation}: ` : ''}${text} (${code})${detail ? `: ${detail}` : ''}`);
    this.name = new.target.name;
    this.code = code;
    this.text = text;
    this.detail = detail;
    this.operation = operation;
  }
}
/** No connection could be made or kept (TLS included), or there is none. */
class ConnectionError extends ZelError {}
/** The universe or the world refused the account. */
class LoginError extends ZelError {}
/** The server or the other user refused the request. */
class RefusedError extends ZelError {}
/** No such user, object, setting or permission. */
class NotFoundError extends ZelError {}
/** No outcome in time. */
class TimeoutError extends ZelError {}
/** The bot was closed; nothing can be done with it any more. */
class ClosedError extends ZelError {}
/** The library refused an argument for its size (a string over 255 bytes, data over 65,535). */
class InvalidArgumentError extends ZelError {}
/** The library or its back end cannot do this. */
class UnsupportedError extends ZelError {}
/** A waiting call made where it cannot wait (the blocking bindings' case; kept for one vocabulary). */
class WouldBlockError extends ZelError {}

const classOfCode = new Map();
for (const [Kind, names] of [
  [ConnectionError, ['NOT_IN_WORLD', 'CONNECTION_ERROR', 'NOT_IN_UNIVERSE', 'TLS_ERROR']],
  [LoginError, ['INVALID_LOGIN', 'LOGIN_REFUSED', 'WORLD_LOGIN_REFUSED']],
  [RefusedError, ['ENTER_REFUSED', 'NOT_ALLOWED', 'USER_UNAVAILABLE', 'OBJECT_GET_REFUSED', 'JOIN_DECLINED',
    'SETTING_REFUSED', 'INVITE_DECLINED', 'OBJECT_REFUSED']],
  [NotFoundError, ['NOT_FOUND']], [TimeoutError, ['TIMEOUT']], [ClosedError, ['INVALID_INDEX']],
  [InvalidArgumentError, ['STRING_TOO_LONG', 'INVALID_SIZE']],
  [UnsupportedError, ['NOT_IMPLEMENTED', 'NOT_SUPPORTED', 'VERSION_MISMATCH']],
  [WouldBlockError, ['RECURSIVE_WAIT']],
]) {
  for (const name of names) {
    const code = H[`ZEL_RC_${name}`];
    if (code === undefined) throw new Error(`zel.h has no ZEL_RC_${name}`);
    classOfCode.set(code, Kind);
  }
}

function errorFor(code, text, detail, operation) {
  const Kind = classOfCode.get(code) || ZelError;
  return new Kind(code, text, detail, operation);
}

module.exports = {
  ZelError, ConnectionError, LoginError, RefusedError, NotFoundError, TimeoutError, ClosedError,
  InvalidArgumentError, UnsupportedError, WouldBlockError, errorFor,
};
