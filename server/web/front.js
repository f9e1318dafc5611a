// SPDX-License-Identifier: Apache-2.0
'use strict';
// The front page: every world with its users, and who is logged in to the
// universe, as the server pushes its summary.
(() => {
  const { el, stream, withToken } = zel;

  function show({ worlds, sessions }) {
    const wbody = document.querySelector('#worlds tbody');
    wbody.replaceChildren(...worlds.map((w) => el('tr', { data: { world: w.name } },
      el('td', {}, el('a', { href: withToken(`/world/${encodeURIComponent(w.name)}`) }, w.name)),
      el('td', { class: 'num' }, w.users),
      el('td', { class: 'num' }, w.objects),
      el('td', {}, w.owner || '—'),
      el('td', { class: 'num' }, w.port),
      el('td', {}, w.tls ? 'yes' : 'no'))));
    const sbody = document.querySelector('#sessions tbody');
    sbody.replaceChildren(...sessions.map((s) => el('tr', {},
      el('td', {}, s.user), el('td', {}, s.name), el('td', { class: 'num' }, s.user_id),
      el('td', {}, s.world || '—'), el('td', {}, s.peer))));
  }

  stream('/api/events', { summary: show });
})();
