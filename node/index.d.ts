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
  rotationX?: number;
  rotationY?: number;
  rotationZ?: number;
  angle?: number;
  data?: Buffer;
  /** loadObject only. */
  owner?: number;
  /** loadObject only. */
  time?: number;
}

export interface WorldObject {
  id: number;
  type: number;
  model: string;
  description: string;
  action: string;
  x: number;
  y: number;
  z: number;
  rotationX: number;
  rotationY: number;
  rotationZ: number;
  angle: number;
  time: number;
  owner: number;
  /** Session of the avatar that caused the event (0 when none). */
  session: number;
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

export interface Avatar extends Position {
  session: number;
  name: string;
  type: number;
}

export interface AvatarAdd extends Avatar {
  application: string;
  applicationVersion: string;
}

export interface TerrainNode {
  tileX: number;
  tileZ: number;
  nodeX: number;
  nodeZ: number;
  revision: number;
  /** 64 cells of 8 bytes: float height, uint16 texture, uint16 reserved (little-endian here). */
  data: Buffer;
}

export interface Cell {
  x: number;
  z: number;
  revision: number;
  status: number;
  objects: WorldObject[];
}

export interface WorldListEntry { name: string; state: number; users: number }
export interface Friend { friendId: number; userId: number; name: string; online: number }
export interface UserAttributes {
  userId: number; name: string; online: number; created: number; flags: number; world: string;
}
export interface Permission { id: number; name: string }
export interface JoinResult extends Required<Place> { name: string }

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
  avatarAdd: [AvatarAdd];
  avatarChange: [Avatar];
  avatarDelete: [{ session: number; name: string }];
  object: [WorldObject];
  objectChange: [WorldObject];
  objectDelete: [{ id: number; session: number }];
  objectClick: [{ id: number; session: number; name: string; hitX: number; hitY: number; hitZ: number }];
  objectBumpBegin: [{ id: number; session: number; name: string }];
  objectBumpEnd: [{ id: number; session: number; name: string }];
  worldListEntry: [WorldListEntry];
  worldSetting: [{ name: string; value: string }];
  worldSettingsChanged: [{}];
  friendEntry: [Friend];
  worldDisconnect: [{ reason: number }];
  universeDisconnect: [{ reason: number }];
  userAttributes: [UserAttributes];
  cellEnd: [{ x: number; z: number; revision: number; status: number }];
  terrainNode: [TerrainNode];
  terrainNodeChanged: [TerrainNode];
  avatarClick: [{ session: number; name: string; clickedSession: number; hitX: number; hitY: number; hitZ: number }];
  teleport: [{ world: string } & Position];
  url: [{ session: number; name: string; url: string; target: number }];
  join: [{ joinId: number; name: string }];
  invite: [{ inviteId: number; userId: number; name: string; world: string } & Position];
  worldPermission: [Permission];
  reconnect: [ReconnectReport];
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
  setResolver(servers?: string): void;
  clearProxy(): void;
  /** Come back after a lost connection (turn on before login); reports come as 'reconnect' events. */
  reconnect(options?: ReconnectOptions): void;
  reconnectOff(): void;

  connect(options?: ConnectOptions): Promise<void>;
  login(options: LoginOptions): Promise<{ userId: number; name: string }>;
  disconnectUniverse(): void;
  worldList(): Promise<WorldListEntry[]>;
  userAttributes(userId: number): Promise<UserAttributes>;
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

  enter(world: string): Promise<{ session: number }>;
  leave(): void;
  move(position: Partial<Position> & { type?: number }): void;
  say(message: string): void;
  consoleMessage(session: number, message: string,
    style?: { name?: string; effects?: number; red?: number; green?: number; blue?: number }): void;
  sendUrl(session: number, url: string, target?: number): void;
  clickAvatar(session: number, hit?: { x?: number; y?: number; z?: number }): void;
  teleport(session: number, place: Partial<Place>): void;
  setWorldSetting(name: string, value: string, session?: number): Promise<void>;
  setPermission(permission: string,
    target: { user: number; enable?: boolean } | { session: number; enable?: boolean }): Promise<void>;
  permissions(which?: { user?: number; all?: boolean }): Promise<Permission[]>;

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

  close(): void;
}

/** A failure: the library's result code, its text and the library's detail. */
export class ZelError extends Error {
  readonly code: number;
  readonly text: string;
  readonly detail: string;
}
export class ConnectionError extends ZelError {}
export class LoginError extends ZelError {}
export class RefusedError extends ZelError {}
export class NotFoundError extends ZelError {}
export class TimeoutError extends ZelError {}
export class ClosedError extends ZelError {}

/** A bot connected to the universe. */
export function connect(options?: ConnectOptions & BotOptions): Promise<Bot>;
/** A bot not connected yet: add listeners, then call connect(). */
export function createBot(options?: BotOptions): Bot;
/** The library's text for a result code. */
export function resultText(code: number): string;
