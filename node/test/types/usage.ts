// SPDX-License-Identifier: Apache-2.0
// Compiled by tsc in the tests, never run: the declarations accept what a
// bot writes, and refuse the mistakes marked @ts-expect-error.
import * as zel from 'zel';

async function bot(): Promise<void> {
  const bot = await zel.connect({ host: 'localhost', port: 6670, requestTimeout: 5000 });
  const me: { userId: number; name: string } = await bot.login({ name: 'alice', password: 'alice-pw' });
  const { session } = await bot.enter('Harbour');
  bot.on('chat', ({ name, message, session: from }) => {
    if (from !== session) bot.say(`${name}: ${message.toUpperCase()}`);
  });
  bot.on('avatarChanged', (a) => bot.move({ x: a.x + 1, z: a.z }));
  bot.on('objectAdded', ({ session: by, object }) => console.log(by, object.rotation[3], object.data.length));
  bot.on('log', ({ level, line }) => console.log(level.toUpperCase(), line));
  bot.setLogLevel('trace');
  bot.setTimeLimit('connect', 5000);
  bot.setTrust('universe', null);
  const next: zel.Chat = await bot.waitFor('chat', (c) => c.message === 'go', { timeout: 1000 });
  console.log(next.name);
  bot.once('worldDisconnected', ({ reason }) => console.log(reason.toFixed(0)));
  const id: number = await bot.addObject({ model: 'box.rwx', x: 1, data: Buffer.from('x') });
  const object: zel.WorldObject = await bot.getObject(id);
  const cell: zel.Cell = await bot.queryCell(0, 0);
  const worlds: zel.WorldListEntry[] = await bot.worldList();
  const nodes: zel.TerrainNode[] = await bot.queryTerrain(0, 0);
  console.log(me.userId, object.data.length, cell.objects.length, worlds[0]?.users, nodes.length);
  await bot.setUserPermission('build', 2, false);
  try {
    await bot.enter('Nowhere');
  } catch (e) {
    if (e instanceof zel.RefusedError) console.log(e.code, e.text, e.detail);
  }
  bot.setProxy({ host: '127.0.0.1', port: 1080, user: 'bot', password: 'secret' });
  bot.setReconnect({ firstDelay: 1000, longestDelay: 30000 });
  bot.on('reconnect', (r: zel.ReconnectReport) => {
    if (r.what === 'gaveUp') console.log(r.connection, r.attempt, r.delayMs, r.cause, r.detail);
  });
  bot.reconnectOff();
  bot.clearProxy();
  bot.close();

  // @ts-expect-error: no such time limit
  bot.setTimeLimit('forever', 1);
  // @ts-expect-error: an object event nests its object
  bot.on('objectAdded', (o) => console.log(o.model));
  // @ts-expect-error: only SOCKS proxies
  bot.setProxy({ type: 'http', host: 'p', port: 80 });
  // @ts-expect-error: a report's step is a name, not a number
  bot.on('reconnect', (r) => r.what === 2);
  // @ts-expect-error: no such event
  bot.on('chatt', () => {});
  // @ts-expect-error: chat fields are named, not positional
  bot.on('chat', (name: string, message: string) => console.log(name, message));
  // @ts-expect-error: the password is required
  await bot.login({ name: 'alice' });
  // @ts-expect-error: an object id is a number
  await bot.getObject('7');
  // @ts-expect-error: data is a Buffer
  await bot.addObject({ model: 'a', data: 'bytes' });
  // @ts-expect-error: code is a number
  const code: string = new zel.ZelError(14, 'not found').code;
  console.log(code);
}

void bot;
