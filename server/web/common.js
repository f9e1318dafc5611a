'use strict';
// Shared by the pages: the token (kept from the page's own address), JSON
// requests, the live event stream, and small DOM helpers that only ever set
// text, so nothing a world holds is read as markup.
const zel = (() => {
  const token = new URLSearchParams(location.search).get('token') || '';
  const withToken = (path) => (token ? `${path}${path.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}` : path);

  async function api(path) {
    const response = await fetch(path, { headers: token ? { 'X-Zel-Token': token } : {} });
    if (!response.ok) throw new Error(`${path}: ${response.status}`);
    return response.json();
  }

  // EventSource reconnects by itself; the status badge says whether the
  // stream is up. handlers: event name -> function(data).
  function stream(path, handlers) {
    const status = document.getElementById('status');
    const source = new EventSource(withToken(path));
    for (const [name, handler] of Object.entries(handlers)) {
      source.addEventListener(name, (e) => handler(JSON.parse(e.data)));
    }
    source.onopen = () => {
      status.textContent = 'live';
      status.className = 'status live';
    };
    source.onerror = () => {
      status.textContent = source.readyState === EventSource.CLOSED ? 'closed' : 'reconnecting…';
      status.className = 'status lost';
    };
    return source;
  }

  function el(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'class') node.className = v;
      else if (k === 'data') Object.assign(node.dataset, v);
      else node[k] = v;
    }
    for (const child of children) node.append(child instanceof Node ? child : String(child));
    return node;
  }

  const num = (v, digits = 1) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '—');
  const time = (seconds) => (seconds ? new Date(seconds * 1000).toLocaleString() : '—');

  return { token, withToken, api, stream, el, num, time };
})();
