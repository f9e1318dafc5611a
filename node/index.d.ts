// SPDX-License-Identifier: Apache-2.0
/// <reference types="node" />
// Types of the zel Node package: bots for the zel virtual world.

import { EventEmitter } from 'node:events';

export interface ConnectOptions {
  /** Universe server host (default "localhost"). */
  host?: string;
  /** Universe server port (default 6670). */
  port?: number;
}

export interface BotOptions {
  /** Sent with both logins (default "zel-node"). */
  application?: string;
  /** Sent with both logins (default this package's version). */
  applicationVersion?: string;
  /** Milliseconds before a request rejects with TimeoutError; 0 for never (default 30000). */
  requestTimeout?: number;
}

export interface LoginOptions {
  name: string;
  password: string;
  /** Avatar name (default the account name). */
  avatar?: string;
}

export interface Position {
  x: number;
  y: number;
  z: number;
  yaw: number;
  pitch: number;
}

export interface Place {
  world: string;
  x?: number;
  y?: number;
  z?: number;
  yaw?: number;
  pitch?: number;
}

/** An object as requests take it; omitted values are empty or 0. */
export interface ObjectInput {
  model?: string;
  description?: string;
  action?: string;
  type?: number;
  x?: number;
  y?: number;
  z?: number;
  /** Rotation axis x, y, z and angle. */
  rotation?: [number, number, number, number];
  data?: Buffer;
  /** loadObject only. */
  owner?: number;
  /** loadObject only. */
  time?: number;
}

export interface WorldObject {
  id: number;
  owner: number;
  time: number;
  type: number;
  x: number;
  y: number;
  z: number;
  /** Rotation axis x, y, z and angle. */
  rotation: [number, number, number, number];
  model: string;
  description: string;
  action: string;
  data: Buffer;
}

export interface Chat {
  session: number;
  name: string;
  message: string;
  /** Chat type byte; colours and effects apply to console messages (type 1). */
  type: number;
  red: number;
  green: number;
  blue: number;
  effects: number;
}

export interface AvatarChanged extends Position {
  session: number;
  name: string;
  type: number;
}

export interface AvatarAdded extends AvatarChanged {
  userId: number;
  application: string;
  applicationVersion: string;
}

export interface AvatarDeleted { session: number; name: string }
/** An object arrived: built by someone (session != 0) or sent for a queried cell (session 0). */
export interface ObjectAdded { session: number; object: WorldObject }
export interface ObjectChanged { session: number; object: WorldObject }
export interface ObjectDeleted { session: number; id: number }
export interface ObjectClicked { session: number; name: string; id: number; hit: [number, number, number] }
export interface ObjectBumpBegan { session: number; id: number }
export interface ObjectBumpEnded { session: number; id: number }
export interface WorldSetting { name: string; value: string }
export interface WorldSettingsChanged {}
export interface WorldDisconnected { reason: number }
export interface UniverseDisconnected { reason: number }
export interface CellEnd { x: number; z: number; revision: number; status: number }
export interface AvatarClicked { session: number; clickedSession: number; hit: [number, number, number] }
export interface Teleported extends Position { session: number; world: string }
export interface Url { session: number; url: string; target: number }
export interface JoinRequest { joinId: number; userId: number; name: string }
export interface Invitation extends Position { inviteId: number; userId: number; world: string; name: string }

export interface TerrainNodeChanged {
  tileX: number;
  tileZ: number;
  nodeX: number;
  nodeZ: number;
}

export interface TerrainNode extends TerrainNodeChanged {
  revision: number;
  /** 64 cells of 8 bytes: float height, uint16 texture, uint16 reserved (little-endian here). */
  cells: Buffer;
}

export interface Cell {
  x: number;
  z: number;
  revision: number;
  status: number;
  objects: WorldObject[];
}

export interface WorldListEntry { name: string; state: number; users: number }
export interface Friend { friendId: number; userId: number; name: string; online: boolean }
export interface UserAttributes {
  userId: number; online: number; created: number; flags: number; name: string; world: string;
}
export interface WorldPermission { id: number; name: string }
export interface LoginResult { userId: number; name: string }
export interface EnterResult { session: number; world: string }
export interface JoinResult { world: string; name: string; x: number; y: number; z: number; yaw: number; pitch: number }

export type LogLevel = 'error' | 'warning' | 'info' | 'debug' | 'trace';
export interface LogLine { level: LogLevel; line: string }

export interface ProxyOptions {
  /** Default "socks5"; SOCKS4a sends the user name only. */
  type?: 'socks5' | 'socks4a';
  host: string;
  port: number;
  user?: string;
  /** Handed to the library, which keeps it in its own memory only and never logs it. */
  password?: string;
}

export interface ReconnectOptions {
  /** Ceiling of the first delay, in ms (default 1000); it doubles with each attempt. */
  firstDelay?: number;
  /** The longest delay, in ms (default 30000). */
  longestDelay?: number;
  /** Attempts before giving up; 0 (default) for no limit. */
  attempts?: number;
}

/** What the reconnection policy did. */
export interface ReconnectReport {
  /** waiting: an attempt follows after delayMs; restored: all is back; gaveUp: no attempt follows. */
  what: 'waiting' | 'restored' | 'gaveUp';
  /** The connection lost or failed. */
  connection: 'universe' | 'world';
  /** waiting: the coming attempt's number (1 after a loss); else the attempts made. */
  attempt: number;
  /** waiting: ms until that attempt (whole seconds); else 0. */
  delayMs: number;
  /** The failure's result code (9 a loss, 5 a refused password, ...); 0 for restored. */
  cause: number;
  /** The failure in words; "" for restored. */
  detail: string;
}

export interface BotEvents {
  chat: [Chat];
  avatarAdded: [AvatarAdded];
  avatarChanged: [AvatarChanged];
  avatarDeleted: [AvatarDeleted];
  objectAdded: [ObjectAdded];
  objectChanged: [ObjectChanged];
  objectDeleted: [ObjectDeleted];
  objectClicked: [ObjectClicked];
  worldListEntry: [WorldListEntry];
  worldSetting: [WorldSetting];
  worldSettingsChanged: [WorldSettingsChanged];
  friend: [Friend];
  worldDisconnected: [WorldDisconnected];
  universeDisconnected: [UniverseDisconnected];
  userAttributes: [UserAttributes];
  cellEnd: [CellEnd];
  terrainNode: [TerrainNode];
  avatarClicked: [AvatarClicked];
  teleported: [Teleported];
  url: [Url];
  objectBumpBegan: [ObjectBumpBegan];
  objectBumpEnded: [ObjectBumpEnded];
  terrainNodeChanged: [TerrainNodeChanged];
  joinRequest: [JoinRequest];
  invitation: [Invitation];
  worldPermission: [WorldPermission];
  reconnect: [ReconnectReport];
  log: [LogLine];
  close: [];
}

export class Bot extends EventEmitter {
  constructor(options?: BotOptions);
  readonly closed: boolean;
  /** Set by login(). */
  userId: number;
  /** Set by login(). */
  name: string;
  /** Set by enter(). */
  session: number;
  /** The world entered; "" outside a world. */
  world: string;
  requestTimeout: number;
  /** This bot's position as last set by move(). */
  readonly position: Position;

  on<K extends keyof BotEvents>(event: K, listener: (...args: BotEvents[K]) => void): this;
  once<K extends keyof BotEvents>(event: K, listener: (...args: BotEvents[K]) => void): this;
  off<K extends keyof BotEvents>(event: K, listener: (...args: BotEvents[K]) => void): this;
  addListener<K extends keyof BotEvents>(event: K, listener: (...args: BotEvents[K]) => void): this;
  removeListener<K extends keyof BotEvents>(event: K, listener: (...args: BotEvents[K]) => void): this;
  emit<K extends keyof BotEvents>(event: K, ...args: BotEvents[K]): boolean;

  /** Connect through a SOCKS proxy from the next connect on. */
  setProxy(options: ProxyOptions): void;
  /** Look names up at these DNS servers ('host:port', comma separated); none for the system's. */
  setResolver(servers?: string | null): void;
  clearProxy(): void;
  /** Come back after a lost connection (turn on before login); reports come as 'reconnect' events. */
  setReconnect(options?: ReconnectOptions): void;
  reconnectOff(): void;
  /** Trust the authorities in pem for universe or world servers; null restores the built-in bundle. */
  setTrust(chain: 'universe' | 'world', pem: string | null): void;
  /** Record this bot's messages to a new file at path as JSON lines, secrets masked; null ends it. */
  record(path: string | null): void;
  /** The library's time limit of a connect, login or enter, in milliseconds. */
  setTimeLimit(which: 'connect' | 'login' | 'enter', milliseconds: number): void;
  /** The library's diagnostic lines up to level, as 'log' events. */
  setLogLevel(level: LogLevel | 'off'): void;

  connect(options?: ConnectOptions): Promise<void>;
  login(options: LoginOptions): Promise<LoginResult>;
  disconnectUniverse(): void;
  worldList(): Promise<WorldListEntry[]>;
  userAttributes(userId: number): Promise<UserAttributes>;
  /** Not served by the library yet: rejects with UnsupportedError. */
  userAttributesByName(name: string): Promise<UserAttributes>;
  friends(): Promise<Friend[]>;
  addFriend(name: string): Promise<void>;
  deleteFriend(friendId: number): Promise<void>;
  join(userId: number): Promise<JoinResult>;
  acceptJoin(joinId: number, place: Place): void;
  declineJoin(joinId: number): void;
  /** Resolves with the invitee's name once accepted. */
  invite(userId: number, place: Place): Promise<string>;
  acceptInvite(inviteId: number): void;
  declineInvite(inviteId: number): void;

  enter(world: string): Promise<EnterResult>;
  leave(): void;
  move(position: Partial<Position> & { type?: number }): void;
  say(message: string): void;
  consoleMessage(session: number, message: string,
    style?: { name?: string; effects?: number; red?: number; green?: number; blue?: number }): void;
  sendUrl(session: number, url: string, target?: number): void;
  clickAvatar(session: number, hit?: { x?: number; y?: number; z?: number }): void;
  teleport(session: number, place: Partial<Place>): void;
  /** An avatar (0: this bot) started touching an object. */
  bumpBegin(id: number, session?: number): void;
  /** An avatar (0: this bot) stopped touching an object. */
  bumpEnd(id: number, session?: number): void;
  setWorldSetting(name: string, value: string, session?: number): Promise<void>;
  setUserPermission(permission: string, userId: number, enable?: boolean): Promise<void>;
  setSessionPermission(permission: string, session: number, enable?: boolean): Promise<void>;
  permissions(which?: { userId?: number; every?: boolean }): Promise<WorldPermission[]>;

  addObject(object: ObjectInput): Promise<number>;
  changeObject(object: ObjectInput & { id: number }): Promise<void>;
  deleteObject(id: number): Promise<void>;
  getObject(id: number): Promise<WorldObject>;
  loadObject(object: ObjectInput): Promise<number>;
  clickObject(id: number, hit?: { session?: number; x?: number; y?: number; z?: number }): void;
  queryCell(x: number, z: number, revision?: number): Promise<Cell>;
  /** revisions: the 16 node revisions already held, node z major; the nodes that differ come back. */
  queryTerrain(tileX: number, tileZ: number, revisions?: number[]): Promise<TerrainNode[]>;
  setTerrainNode(tileX: number, tileZ: number, nodeX: number, nodeZ: number, cells: Buffer): Promise<void>;

  /** The next event for which predicate holds; rejects with TimeoutError after timeout ms (default 30000, 0: none). */
  waitFor<K extends keyof BotEvents>(event: K, predicate?: (...args: BotEvents[K]) => boolean,
    options?: { timeout?: number }): Promise<BotEvents[K][0]>;

  /** Closes both connections and rejects pending requests with ClosedError; allowed in any listener, the bot's own included. */
  close(): void;
  [Symbol.dispose](): void;
  [Symbol.asyncDispose](): Promise<void>;
}

/** A failure: the library's result code, its text, the library's detail and the method that failed. */
export class ZelError extends Error {
  constructor(code: number, text: string, detail?: string, operation?: string);
  readonly code: number;
  readonly text: string;
  readonly detail: string;
  readonly operation: string;
}
export class ConnectionError extends ZelError {}
export class LoginError extends ZelError {}
export class RefusedError extends ZelError {}
export class NotFoundError extends ZelError {}
export class TimeoutError extends ZelError {}
export class ClosedError extends ZelError {}
export class InvalidArgumentError extends ZelError {}
export class UnsupportedError extends ZelError {}
export class WouldBlockError extends ZelError {}

/** A bot connected to the universe. */
export function connect(options?: ConnectOptions & BotOptions): Promise<Bot>;
/** A bot not connected yet: add listeners, then call connect(). */
export function createBot(options?: BotOptions): Bot;
/** The library's text for a result code. */
export function resultText(code: number): string;
/** The library's version in words. */
export function versionText(): string;
