// Checks the shell from inside the page and reports every result through the bridge.
const bridge = window.__OMBRI__;
const results = {};

async function check(name, fn) {
  try {
    results[name] = (await fn()) === true ? true : 'unexpected result';
  } catch (e) {
    results[name] = 'threw: ' + JSON.stringify(e && e.message ? e.message : e);
  }
}

await check('bridge_frozen', () => Object.isFrozen(bridge) && typeof bridge.invoke === 'function');
await check('inline_script_refused', () => window.inlineScriptRan !== true);
await check('unknown_path_404', async () => (await fetch('/assets/missing.js')).status === 404);
await check('page_headers', async () => {
  const r = await fetch('/index.html');
  const csp = r.headers.get('Content-Security-Policy') || '';
  return r.status === 200 && (r.headers.get('Content-Type') || '').startsWith('text/html') &&
    csp.startsWith("default-src 'self'") && csp.includes("script-src 'self' 'sha256-");
});
await check('script_mime', async () => {
  const r = await fetch('/assets/probe.js');
  return (r.headers.get('Content-Type') || '').startsWith('text/javascript') &&
    !r.headers.has('Content-Security-Policy');
});
await check('resolve', async () => (await bridge.invoke('probe_echo', { value: '证书 ✓' })) === '证书 ✓');
await check('reject_object', async () => {
  try { await bridge.invoke('probe_fail', {}); return false; } catch (e) { return e.code === 'ERR_DB' && e.message === '数据库操作失败'; }
});
await check('unknown_command', async () => {
  try { await bridge.invoke('get_logs ', {}); return false; } catch (e) { return e === 'Command get_logs  not found'; }
});
await check('answer_from_worker_thread', async () => (await bridge.invoke('probe_thread')) === 'from a worker');
await check('dropped_reply_rejects', async () => {
  try { await bridge.invoke('probe_drop', {}); return false; } catch (e) { return typeof e === 'string'; }
});
// A call whose text the back end cannot read is answered with its refusal, never left waiting.
await check('unreadable_call_rejected', async () => {
  const deep = JSON.parse('['.repeat(600) + ']'.repeat(600));
  for (const value of ['\uD800', deep]) {
    try { await bridge.invoke('probe_echo', { value }); return false; } catch (e) {
      if (e.code !== 'ERR_INTERNAL' || e.message !== '请求内容无法解析，已拒绝') return false;
    }
  }
  return true;
});
await check('bytes_payload', async () => (await bridge.invoke('probe_bytes', new Uint8Array([1, 2, 255]))) === 3);
await check('event_payload', async () => {
  const got = new Promise((resolve) => {
    const unlisten = bridge.listen('probe://ping', (payload) => { unlisten(); resolve(payload); });
  });
  await bridge.invoke('probe_emit', {});
  const payload = await got;
  return payload && payload.n === 1;
});
await check('navigation_refused', async () => {
  window.location.href = 'http://127.0.0.1:65530/elsewhere';
  await new Promise((resolve) => setTimeout(resolve, 300));
  return window.location.href.startsWith('ombri://app/');
});

// Links, clicked for real by the test (xdotool): a plain click stays refused, a click on a
// new-window link and a Ctrl click go to the system's browser.
await check('links_stay_out_of_the_view', async () => {
  const links = [
    ['plain', 'http://127.0.0.1:65530/plain', ''],
    ['blank', 'http://127.0.0.1:65530/blank', '_blank'],
    ['ctrl', 'http://127.0.0.1:65530/ctrl', ''],
  ];
  const seen = new Set();
  const allClicked = new Promise((resolve) => {
    document.addEventListener('click', (e) => {
      const a = e.target.closest('a');
      if (a) seen.add(a.id);
      if (seen.size === links.length) resolve();
    }, true);
  });
  links.forEach(([id, href, target], i) => {
    const a = document.createElement('a');
    a.id = id;
    a.href = href;
    if (target) a.target = target;
    a.textContent = id;
    a.style.cssText = `position:fixed;left:100px;top:${100 + i * 100}px;width:200px;height:60px;display:block;background:#ddd`;
    document.body.appendChild(a);
  });
  await bridge.invoke('probe_ready_for_clicks', {});
  // Without the clicks the check fails instead of waiting for ever.
  const gaveUp = new Promise((resolve) => setTimeout(() => resolve('no clicks'), 30000));
  if ((await Promise.race([allClicked, gaveUp])) === 'no clicks') return false;
  await new Promise((resolve) => setTimeout(resolve, 500));
  return window.location.href.startsWith('ombri://app/');
});

document.getElementById('state').textContent = JSON.stringify(results);
await bridge.invoke('probe_result', { results });
