'use strict';
// Failures as Error subclasses: `code` is the library's result code, `text`
// its short description and `detail` what the library knows of the cause.

class ZelError extends Error {
  constructor(code, text, detail, message) {
    super(message || (detail ? `${text} (${code}): ${detail}` : `${text} (${code})`));
    this.name = new.target.name;
    this.code = code;
    this.text = text;
    this.detail = detail || '';
  }
}
/** No connection could be made or kept (TLS included), or none is there. */
class ConnectionError extends ZelError {}
/** The universe or the world refused the account. */
class LoginError extends ZelError {}
/** The server refused the request (rights, a declined join or invitation, ...). */
class RefusedError extends ZelError {}
/** No such user, object, setting or permission. */
class NotFoundError extends ZelError {}
/** No outcome in time. */
class TimeoutError extends ZelError {}
/** The bot was closed before the request completed. */
class ClosedError extends ZelError {}

const byCode = new Map([
  [8, ConnectionError], [9, ConnectionError], [17, ConnectionError], [24, ConnectionError],
  [5, LoginError], [23, LoginError], [30, LoginError],
  [6, RefusedError], [13, RefusedError], [15, RefusedError], [19, RefusedError],
  [22, RefusedError], [26, RefusedError], [28, RefusedError], [29, RefusedError],
  [14, NotFoundError],
  [16, TimeoutError],
]);

function errorFor(code, text, detail) {
  const Kind = byCode.get(code) || ZelError;
  return new Kind(code, text, detail);
}

module.exports = {
  ZelError, ConnectionError, LoginError, RefusedError, NotFoundError, TimeoutError, ClosedError, errorFor,
};
