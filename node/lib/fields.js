// SPDX-License-Identifier: Apache-2.0
'use strict';
// What each event and callback carries, as the shape of the value it becomes:
// a leaf names the header's attribute it is read from. The addon reads the
// leaves in order while the library delivers (their numbers come from the
// generated lib/header.js), and a builder made from the same shape turns
// those values into the plain object, so nothing of the library's
// short-lived strings outlives the delivery. Names follow docs/vocabulary.json.

const H = require('./header');

const leaf = (type) => (attribute, transform) => {
  const number = H[`ZEL_${attribute}`];
  if (number === undefined) throw new Error(`zel.h has no ZEL_${attribute}`);
  return { leaf: true, type, attribute: number, transform };
};
const i = leaf('i'); // integer attribute
const f = leaf('f'); // float attribute, read as stored (double)
const s = leaf('s'); // string attribute
const d = leaf('d'); // data attribute, copied into a Buffer
const bool = (attribute) => i(attribute, 'bool');

const worldObject = {
  id: i('OBJECT_ID'), owner: i('OBJECT_OWNER'), time: i('OBJECT_TIME'), type: i('OBJECT_TYPE'),
  x: f('OBJECT_X'), y: f('OBJECT_Y'), z: f('OBJECT_Z'),
  rotation: [f('OBJECT_ROTATION_X'), f('OBJECT_ROTATION_Y'), f('OBJECT_ROTATION_Z'), f('OBJECT_ROTATION_ANGLE')],
  model: s('OBJECT_MODEL'), description: s('OBJECT_DESCRIPTION'), action: s('OBJECT_ACTION'),
  data: d('OBJECT_DATA'),
};
const place = (p) => ({ x: f(`${p}_X`), y: f(`${p}_Y`), z: f(`${p}_Z`), yaw: f(`${p}_YAW`), pitch: f(`${p}_PITCH`) });
const avatar = {
  session: i('AVATAR_SESSION'), name: s('AVATAR_NAME'), ...place('AVATAR'), type: i('AVATAR_TYPE'),
};
const hit = [f('CLICK_HIT_X'), f('CLICK_HIT_Y'), f('CLICK_HIT_Z')];
const tile = {
  tileX: i('TERRAIN_TILE_X'), tileZ: i('TERRAIN_TILE_Z'), nodeX: i('TERRAIN_NODE_X'), nodeZ: i('TERRAIN_NODE_Z'),
};
const bump = { session: i('AVATAR_SESSION'), id: i('OBJECT_ID') };

// ZEL_EVENT_<key> -> [name emitted, shape].
const events = {
  CHAT: ['chat', {
    session: i('AVATAR_SESSION'), name: s('AVATAR_NAME'), message: s('CHAT_MESSAGE'), type: i('CHAT_TYPE'),
    red: i('CHAT_COLOR_RED'), green: i('CHAT_COLOR_GREEN'), blue: i('CHAT_COLOR_BLUE'), effects: i('CHAT_EFFECTS'),
  }],
  AVATAR_ADD: ['avatarAdded', {
    ...avatar, userId: i('USER_ID'), application: s('AVATAR_APPLICATION_NAME'),
    applicationVersion: s('AVATAR_APPLICATION_VERSION'),
  }],
  AVATAR_CHANGE: ['avatarChanged', avatar],
  AVATAR_DELETE: ['avatarDeleted', { session: i('AVATAR_SESSION'), name: s('AVATAR_NAME') }],
  OBJECT: ['objectAdded', { session: i('AVATAR_SESSION'), object: worldObject }],
  OBJECT_CHANGE: ['objectChanged', { session: i('AVATAR_SESSION'), object: worldObject }],
  OBJECT_DELETE: ['objectDeleted', { session: i('AVATAR_SESSION'), id: i('OBJECT_ID') }],
  OBJECT_CLICK: ['objectClicked', { session: i('AVATAR_SESSION'), name: s('AVATAR_NAME'), id: i('OBJECT_ID'), hit }],
  WORLD_LIST: ['worldListEntry', { name: s('WORLD_NAME'), state: i('WORLD_STATE'), users: i('WORLD_USERS') }],
  WORLD_SETTING: ['worldSetting', { name: s('WORLD_SETTING_KEY'), value: s('WORLD_SETTING_VALUE') }],
  WORLD_SETTINGS_CHANGED: ['worldSettingsChanged', {}],
  FRIEND: ['friend', {
    friendId: i('FRIEND_ID'), userId: i('FRIEND_USER_ID'), name: s('FRIEND_NAME'), online: bool('FRIEND_ONLINE'),
  }],
  WORLD_DISCONNECT: ['worldDisconnected', { reason: i('DISCONNECT_ERROR_CODE') }],
  UNIVERSE_DISCONNECT: ['universeDisconnected', { reason: i('DISCONNECT_ERROR_CODE') }],
  USER_ATTRIBUTES: ['userAttributes', {
    userId: i('USER_ID'), online: i('USER_VALUE_2'), created: i('USER_VALUE_3'), flags: i('USER_VALUE_4'),
    name: s('USER_NAME'), world: s('USER_TEXT_2'),
  }],
  CELL_END: ['cellEnd', { x: i('CELL_X'), z: i('CELL_Z'), revision: i('CELL_REVISION'), status: i('CELL_STATUS') }],
  TERRAIN_NODE: ['terrainNode', { ...tile, revision: i('TERRAIN_NODE_REVISION'), cells: d('TERRAIN_NODE_DATA') }],
  AVATAR_CLICK: ['avatarClicked', { session: i('AVATAR_SESSION'), clickedSession: i('CLICKED_SESSION'), hit }],
  TELEPORT: ['teleported', { session: i('AVATAR_SESSION'), world: s('TELEPORT_WORLD'), ...place('TELEPORT') }],
  URL: ['url', { session: i('AVATAR_SESSION'), url: s('URL'), target: i('URL_TARGET') }],
  OBJECT_BUMP_BEGIN: ['objectBumpBegan', bump],
  OBJECT_BUMP_END: ['objectBumpEnded', bump],
  TERRAIN_NODE_CHANGED: ['terrainNodeChanged', tile],
  JOIN: ['joinRequest', { joinId: i('JOIN_ID'), userId: i('USER_ID'), name: s('JOIN_NAME') }],
  INVITE: ['invitation', {
    inviteId: i('INVITE_ID'), userId: i('INVITE_USER_ID'), world: s('INVITE_WORLD'), name: s('INVITE_NAME'),
    ...place('INVITE'),
  }],
  WORLD_PERMISSION: ['worldPermission', { id: i('PERMISSION_ID'), name: s('PERMISSION_NAME') }],
};

// ZEL_CALLBACK_<key> -> shape of the value its request resolves with (before
// the request's own finishing touch); callbacks not named carry nothing.
const callbacks = {
  OBJECT_ADD: { id: i('OBJECT_ID') },
  OBJECT_LOAD: { id: i('OBJECT_ID') },
  OBJECT_GET: worldObject,
  LOGIN: { userId: i('MY_USER_ID'), name: s('MY_NAME') },
  ENTER: { session: i('MY_SESSION') },
  JOIN: { world: s('JOIN_WORLD'), name: s('JOIN_NAME'), ...place('JOIN') },
  INVITE: { name: s('INVITE_NAME') },
};

// The leaves of a shape, depth first: the order the addon reads them in.
function leaves(shape, out = []) {
  if (shape.leaf) out.push(shape);
  else for (const part of Object.values(shape)) leaves(part, out);
  return out;
}

// A function (v0, v1, ...) -> the shape filled with those values. The code is
// made from this file's own identifiers only, never from outside input.
function builder(shape, lead) {
  let n = 0;
  const code = (part) => {
    if (part.leaf) {
      const v = `v${n++}`;
      return part.transform === 'bool' ? `${v} !== 0` : v;
    }
    if (Array.isArray(part)) return `[${part.map(code).join(', ')}]`;
    return `{${Object.entries(part).map(([key, value]) => {
      if (!/^[a-zA-Z]+$/.test(key)) throw new Error(`bad field name ${key}`);
      return `${key}: ${code(value)}`;
    }).join(', ')}}`;
  };
  const body = code(shape);
  const params = Array.from({ length: n }, (_, k) => `v${k}`);
  // The addon passes `lead` numbers of its own ahead of the values.
  const ahead = Array.from({ length: lead }, (_, k) => `_${k}`);
  // eslint-disable-next-line no-new-func
  return new Function(...ahead, ...params, `return ${body};`);
}

function describe(table, prefix, lead) {
  const out = [];
  for (const [key, number] of Object.entries(H)) {
    if (!key.startsWith(prefix)) continue;
    const entry = table[key.slice(prefix.length)];
    const [name, shape] = Array.isArray(entry) ? entry : [undefined, entry ?? {}];
    const list = leaves(shape);
    out[number] = {
      name, shape, key: key.slice(prefix.length), types: list.map((l) => l.type).join(''),
      attributes: list.map((l) => l.attribute), build: builder(shape, lead),
    };
  }
  return out;
}

// Events come as (event, ...values), callbacks as (callback, result, reference, ...values).
const eventList = describe(events, 'ZEL_EVENT_', 1);
for (const key of Object.keys(events)) {
  if (!eventList.some((e) => e && e.key === key)) throw new Error(`zel.h has no ZEL_EVENT_${key}`);
}

module.exports = {
  events: eventList,
  callbacks: describe(callbacks, 'ZEL_CALLBACK_', 3),
  worldObject, leaves,
};
