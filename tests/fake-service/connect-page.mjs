// The web origin's sign-in page, /extension/connect, as the desktop program
// opens it: client, callback and state in the query. It hands an API key to
// the program's loopback callback either with a JSON fetch (a cross-origin
// request, so the browser sends a preflight first) or with a plain HTML form
// post. Query keys of its own let a test choose what it sends:
//   mode=fetch|form   how the key travels (fetch by default)
//   key=...           the key (the fake's first valid key by default)
//   stateOverride=... the state to send instead of the page's state
//   keyName=...       the form field of the key: apiKey (default) or api_key
//   apiBase=..., webBase=...  sent only when given
//   contentType=...   the fetch's content type (application/json by default)
//   auto=0            wait for a click instead of sending on load
// The request the page makes is also written into the page as JSON
// (#connect-request), so a test without a browser can make the same request.

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);

export function escapeHtml(text) {
  return String(text)
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;');
}

// JSON inside a <script> element: "<" escaped so no text can close the element.
function scriptJson(value) {
  return JSON.stringify(value).replaceAll('<', '\\u003c');
}

function maskKey(key) {
  return key.length > 4 ? `${key.slice(0, 4)}…` : '…';
}

const STYLE = `
  body { font-family: ui-sans-serif, sans-serif; background: #0f172a; color: #f8fafc; margin: 0; padding: 32px; }
  main { max-width: 560px; margin: 0 auto; }
  h1 { font-size: 22px; }
  pre { white-space: pre-wrap; word-break: break-all; background: rgba(255,255,255,.06); padding: 8px; }
  iframe { width: 100%; height: 360px; border: 1px solid rgba(255,255,255,.12); background: #0f172a; }
  button { font-size: 15px; padding: 8px 16px; }
`;

function page(title, body, script = '') {
  return [
    '<!doctype html>',
    '<html lang="en">',
    '<head>',
    '<meta charset="utf-8">',
    `<title>${escapeHtml(title)} — ShotHarbor</title>`,
    `<style>${STYLE}</style>`,
    '</head>',
    '<body data-result="pending">',
    '<main>',
    body,
    '</main>',
    script,
    '</body>',
    '</html>',
    '',
  ].join('\n');
}

function refusal(message) {
  const body = `<h1>Cannot connect</h1>\n<p id="status">${escapeHtml(message)}</p>`;
  return { status: 400, html: page('Cannot connect', body) };
}

// The page's own script: send the key as described in #connect-request, then
// show the callback's answer (a form post simply follows the answer).
const PAGE_SCRIPT = `<script>
(() => {
  const request = JSON.parse(document.getElementById('connect-request').textContent);
  const status = document.getElementById('status');
  const show = (id, text) => { document.getElementById(id).textContent = text; };
  function send() {
    if (request.mode === 'form') {
      document.body.dataset.result = 'submitted';
      document.getElementById('connect-form').submit();
      return;
    }
    status.textContent = 'Handing the key to the desktop app…';
    fetch(request.url, { method: request.method, headers: request.headers, body: request.body, credentials: 'omit' })
      .then(async (response) => {
        const text = await response.text();
        show('callback-status', String(response.status));
        show('callback-body', text);
        document.getElementById('callback-page').srcdoc = text;
        status.textContent = response.ok ? 'The desktop app accepted the key.' : 'The desktop app refused the key.';
        document.body.dataset.result = response.ok ? 'accepted' : 'refused';
      })
      .catch((error) => {
        status.textContent = 'Could not reach the desktop app: ' + error.message;
        document.body.dataset.result = 'unreachable';
      });
  }
  document.getElementById('connect-button').addEventListener('click', send);
  if (request.auto) send();
})();
</script>`;

// Answers {status, html} for the page's query (a URLSearchParams).
export function connectPage(query, { defaultKey = '' } = {}) {
  const callback = query.get('callback');
  if (callback === null || callback === '') return refusal('The link has no callback address.');
  let target;
  try {
    target = new URL(callback);
  } catch {
    return refusal('The callback address is not a URL.');
  }
  // The page hands out an API key: only to a program on this computer.
  if (target.protocol !== 'http:' || !LOOPBACK_HOSTS.has(target.hostname)) {
    return refusal('The callback must be an http address on this computer (127.0.0.1 or localhost).');
  }
  const mode = query.get('mode') ?? 'fetch';
  if (mode !== 'fetch' && mode !== 'form') return refusal('mode must be fetch or form.');

  const client = query.get('client') ?? '';
  const key = query.has('key') ? query.get('key') : defaultKey;
  const state = query.has('stateOverride') ? query.get('stateOverride') : (query.get('state') ?? '');
  const auto = query.get('auto') !== '0';
  const bases = [];
  for (const name of ['apiBase', 'webBase']) if (query.has(name)) bases.push([name, query.get(name)]);

  let request;
  let form = '';
  if (mode === 'fetch') {
    const payload = { state, apiKey: key, ...Object.fromEntries(bases) };
    request = {
      mode,
      auto,
      url: callback,
      method: 'POST',
      headers: { 'Content-Type': query.get('contentType') ?? 'application/json' },
      body: JSON.stringify(payload),
    };
  } else {
    const fields = [['state', state], [query.get('keyName') ?? 'apiKey', key], ...bases];
    request = { mode, auto, url: callback, method: 'POST', fields };
    const inputs = fields
      .map(([name, value]) => `  <input type="hidden" name="${escapeHtml(name)}" value="${escapeHtml(value)}">`)
      .join('\n');
    form = [
      `<form id="connect-form" method="post" action="${escapeHtml(callback)}"` +
        ' enctype="application/x-www-form-urlencoded">',
      inputs,
      '</form>',
    ].join('\n');
  }

  const body = [
    '<h1>Connect ShotHarbor desktop</h1>',
    `<p>Signing in <b id="client">${escapeHtml(client || 'an unnamed client')}</b> with the key ` +
      `<code>${escapeHtml(maskKey(key))}</code> (${mode === 'fetch' ? 'fetch' : 'form post'}).</p>`,
    `<p id="status">${auto ? 'Connecting…' : 'Press Connect to hand the key to the desktop app.'}</p>`,
    '<button id="connect-button" type="button">Connect</button>',
    form,
    `<script type="application/json" id="connect-request">${scriptJson(request)}</script>`,
    '<h2>Callback answer</h2>',
    '<pre id="callback-status"></pre>',
    '<pre id="callback-body"></pre>',
    '<iframe id="callback-page" sandbox title="Callback page"></iframe>',
  ].join('\n');
  return { status: 200, html: page('Connect ShotHarbor desktop', body, PAGE_SCRIPT) };
}
