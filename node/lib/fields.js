'use strict';
// What each event and callback carries: [field name, type, attribute number].
// The addon reads the attributes in this order while the library delivers,
// and a builder made from the same list turns the values into a plain object,
// so nothing of the library's short-lived strings outlives the delivery.

const I = 'i'; // integer attribute
const F = 'f'; // float attribute, read as stored (double)
const S = 's'; // string attribute
const D = 'd'; // data attribute, copied into a Buffer

const objectFields = [
  ['id', I, 3], ['type', I, 4], ['model', S, 2], ['description', S, 3], ['action', S, 4],
  ['x', F, 10], ['y', F, 11], ['z', F, 12],
  ['rotationX', F, 13], ['rotationY', F, 14], ['rotationZ', F, 15], ['angle', F, 16],
  ['time', I, 5], ['owner', I, 6], ['session', I, 0], ['data', D, 0],
];
const avatarPosition = [
  ['session', I, 0], ['name', S, 0],
  ['x', F, 0], ['y', F, 1], ['z', F, 2], ['yaw', F, 3], ['pitch', F, 4], ['type', I, 1],
];
const terrainNode = [
  ['tileX', I, 23], ['tileZ', I, 24], ['nodeX', I, 25], ['nodeZ', I, 26],
  ['revision', I, 27], ['data', D, 1],
];
const bump = [['id', I, 3], ['session', I, 0], ['name', S, 0]];

// Event number -> [name emitted, fields].
const events = [
  ['chat', [['session', I, 0], ['name', S, 0], ['message', S, 1], ['type', I, 29],
    ['red', I, 30], ['green', I, 31], ['blue', I, 32], ['effects', I, 33]]],
  ['avatarAdd', [...avatarPosition, ['application', S, 21], ['applicationVersion', S, 22]]],
  ['avatarChange', avatarPosition],
  ['avatarDelete', [['session', I, 0], ['name', S, 0]]],
  ['object', objectFields],
  ['objectChange', objectFields],
  ['objectDelete', [['id', I, 3], ['session', I, 0]]],
  ['objectClick', [['id', I, 3], ['session', I, 0], ['name', S, 0],
    ['hitX', F, 22], ['hitY', F, 23], ['hitZ', F, 24]]],
  ['worldListEntry', [['name', S, 5], ['state', I, 7], ['users', I, 8]]],
  ['worldSetting', [['name', S, 8], ['value', S, 9]]],
  ['worldSettingsChanged', []],
  ['friendEntry', [['friendId', I, 16], ['userId', I, 15], ['name', S, 10], ['online', I, 17]]],
  ['worldDisconnect', [['reason', I, 34]]],
  ['universeDisconnect', [['reason', I, 34]]],
  ['userAttributes', [['userId', I, 11], ['name', S, 6], ['online', I, 12], ['created', I, 13],
    ['flags', I, 14], ['world', S, 7]]],
  ['cellEnd', [['x', I, 21], ['z', I, 22], ['revision', I, 38], ['status', I, 39]]],
  ['terrainNode', terrainNode],
  ['avatarClick', [['session', I, 0], ['name', S, 0], ['clickedSession', I, 28],
    ['hitX', F, 22], ['hitY', F, 23], ['hitZ', F, 24]]],
  ['teleport', [['world', S, 12], ['x', F, 17], ['y', F, 18], ['z', F, 19],
    ['yaw', F, 20], ['pitch', F, 21]]],
  ['url', [['session', I, 0], ['name', S, 0], ['url', S, 13], ['target', I, 35]]],
  ['objectBumpBegin', bump],
  ['objectBumpEnd', bump],
  ['terrainNodeChanged', terrainNode],
  ['join', [['joinId', I, 40], ['name', S, 15]]],
  ['invite', [['inviteId', I, 41], ['userId', I, 42], ['name', S, 17], ['world', S, 18],
    ['x', F, 30], ['y', F, 31], ['z', F, 32], ['yaw', F, 33], ['pitch', F, 34]]],
  ['worldPermission', [['id', I, 44], ['name', S, 23]]],
];

// Callback number -> fields of the value its promise resolves with.
const callbacks = [
  [['id', I, 3]], // object add: the new object's id
  [['id', I, 3]], // object change
  [['id', I, 3]], // object delete
  [], // friends get
  [], // friend add
  [['friendId', I, 16]], // friend delete
  [], // terrain query
  [], // terrain node set
  objectFields, // object get
  [['id', I, 3]], // object load
  [['userId', I, 18], ['name', S, 16]], // login
  [['session', I, 43]], // enter
  [['world', S, 14], ['x', F, 25], ['y', F, 26], ['z', F, 27], ['yaw', F, 28], ['pitch', F, 29],
    ['name', S, 15]], // join
  [], // connect
  [], [], [], // permission for a user, for a session; setting
  [['name', S, 17]], // invite
  [], [], [], [], // world list; permissions: mine, by user, all
];

// A function (a, b, ...) -> {name1: a, name2: b, ...}; the names are this
// file's own identifiers, never outside input.
function builder(fields) {
  const names = fields.map(([name]) => name);
  for (const n of names) if (!/^[a-zA-Z]+$/.test(n)) throw new Error(`bad field name ${n}`);
  // eslint-disable-next-line no-new-func
  return new Function(...names, `return {${names.join(', ')}};`);
}

module.exports = {
  events: events.map(([name, fields]) => ({ name, fields, build: builder(fields) })),
  callbacks: callbacks.map((fields) => ({ fields, build: builder(fields) })),
};
