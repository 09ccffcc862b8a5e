// The maker's cloud as the agent's window tests need it, on 127.0.0.1: the SMS login (this cloud
// takes any phone and the code "123456"; its proof of work needs one bit), the account views, and
// whatever else a test answers itself; and the sign-in as the translator does it in the page.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';

// An access token the program reads the expiry of: an hour from now.
export function accessToken() {
  const b64 = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
  return `${b64({ alg: 'EdDSA' })}.${b64({ exp: Math.floor(Date.now() / 1000) + 3600, sub: 'u-7' })}.sig`;
}

// Starts the cloud. `more(req, body, reply, res)` answers a signed-in request the cloud does not
// know itself (or one under /v1/client/ or /v1/frontend/, which need no sign-in) and returns
// true, or returns false for a 404. Resolves to {server, url, expire}:
// expire() makes the access token given so far expired, and the refresh token "ref-1" renews it
// until expire(true) ends the session, its refresh token with it.
export function fakeCloud(more = () => false) {
  let token = accessToken();
  let renewable = true;
  const server = createServer((req, res) => {
    // The body's pieces are joined before they are decoded: a piece may end inside a character.
    const pieces = [];
    req.on('data', (c) => { pieces.push(c); });
    req.on('end', async () => {
      const data = Buffer.concat(pieces).toString('utf8');
      const body = data ? JSON.parse(data) : {};
      const reply = (status, v) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(v)); };
      if (req.url === '/v1/auth/sms/challenge') return reply(200, { challenge_id: 'ch-1', pow_prefix: 'p:' + body.phone, pow_bits: 1 });
      if (req.url === '/v1/auth/sms/send') {
        const d = createHash('sha256').update(`p:${body.phone}:${body.pow_nonce}`).digest();
        return d[0] < 128 ? reply(200, { challenge_id: 'ch-1', resend_after: 30 }) : reply(403, { code: 'pow_required' });
      }
      if (req.url === '/v1/auth/login') {
        if (body.code !== '123456') return reply(400, { code: 'sms_code_invalid', message: '验证码错误' });
        renewable = true;
        return reply(200, { access_token: token, refresh_token: 'ref-1', user: { id: 'u-7', phone_masked: '138****0000' } });
      }
      if (req.url === '/v1/auth/refresh') {
        if (body.refresh_token !== 'ref-1' || !renewable) return reply(401, { code: 'unauthorized' });
        return reply(200, { access_token: token, refresh_token: 'ref-1', user: { id: 'u-7', phone_masked: '138****0000' } });
      }
      // The update checks (the client's and the front end's) are asked before anyone signs in.
      if ((req.url.startsWith('/v1/client/') || req.url.startsWith('/v1/frontend/')) && await more(req, body, reply, res)) return undefined;
      if (req.headers.authorization !== 'Bearer ' + token) return reply(401, { code: 'unauthorized' });
      if (req.url === '/v1/me') return reply(200, { id: 'u-7', phone_masked: '138****0000' });
      if (req.url === '/v1/me/wallet') return reply(200, { balance: 12.5 });
      if (await more(req, body, reply, res)) return undefined;
      if (process.env.LINVO_E2E_DEBUG) console.error('cloud: unhandled ' + req.method + ' ' + req.url + ' ' + data.slice(0, 300));
      return reply(404, { code: 'not_found' });
    });
  });
  // A new token of its own: the one given so far is refused from now on.
  const expire = (ended = false) => {
    token = accessToken() + '-' + Math.random().toString(36).slice(2);
    renewable = !ended;
  };
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}`, expire })));
}

// Signs in on the account page of the window session `s`, as the translator does.
export async function signIn(s) {
  await s.click('#tabs button[data-page="account"]');
  await s.waitFor(() => document.getElementById('account-login'), { what: 'the login form' });
  await s.type('#login-phone', '13800000000');
  await s.click('#login-send');
  await s.waitFor(() => document.getElementById('account-msg').textContent === '验证码已发送。', { what: 'the code sent' });
  await s.click('#login-agree');
  await s.type('#login-code', '123456');
  await s.click('#login-submit');
  await s.waitFor(() => { const n = document.getElementById('account-name'); return n && n.textContent === '138****0000'; }, { what: 'the signed-in account' });
}

// The account's own records as the cloud keeps them, for a fakeCloud's `more`: its devices (this
// one marked current), its usage in pages of two, the price lists by version, and the feedback it
// was sent (`feedback`, each body as received). `refuse` (null, or {status, body}) answers every
// one of these routes with a failure instead.
export function accountRecords() {
  const records = {
    devices: [
      { id: 'd-this', device_name: '灵沃翻译工作台', platform: 'Linux', last_seen_at: '2026-12-20T08:00:00Z', current: true },
      { id: 'd-office', device_name: '办公室电脑', platform: 'Windows', last_seen_at: '2026-12-18T09:30:00Z', current: false },
    ],
    usage: [
      { id: 'u1', created_at: '2026-12-20T07:00:00Z', kind: '翻译', model: 'linvo-standard', tokens: 1800, cost_points: 4, price_version: '2026-12' },
      { id: 'u2', created_at: '2026-12-19T07:00:00Z', kind: '审校', model: 'linvo-standard', tokens: 900, cost_points: 2, price_version: '2026-12' },
      { id: 'u3', created_at: '2026-11-30T07:00:00Z', kind: '翻译', model: 'linvo-standard', tokens: 3000, cost_points: 9, price_version: '2026-11' },
    ],
    prices: {
      '2026-12': [{ model: 'linvo-standard 翻译', unit: '千 tokens', price: 2 }, { model: 'linvo-standard 审校', unit: '千 tokens', price: 2 }],
      '2026-11': [{ model: 'linvo-standard 翻译', unit: '千 tokens', price: 3 }],
    },
    feedback: [],
    asked: [],
    refuse: null,
  };
  records.more = (req, body, reply) => {
    const url = new URL(req.url, 'http://cloud');
    const route = `${req.method} ${url.pathname}`;
    const known = route === 'GET /v1/me/devices' || (req.method === 'DELETE' && url.pathname.startsWith('/v1/me/devices/'))
      || route === 'GET /v1/me/usage' || route === 'GET /v1/pricing' || route === 'POST /v1/feedback';
    if (!known) return false;
    records.asked.push(req.method + ' ' + req.url);
    if (records.refuse) { reply(records.refuse.status, records.refuse.body); return true; }
    if (route === 'GET /v1/me/devices') return reply(200, { devices: records.devices }), true;
    if (req.method === 'DELETE') {
      const id = decodeURIComponent(url.pathname.slice('/v1/me/devices/'.length));
      const before = records.devices.length;
      records.devices = records.devices.filter((d) => d.id !== id);
      return reply(records.devices.length < before ? 200 : 404, records.devices.length < before ? {} : { code: 'not_found' }), true;
    }
    if (route === 'GET /v1/me/usage') {
      const at = Number(url.searchParams.get('cursor') || 0);
      const next = at + 2 < records.usage.length ? String(at + 2) : null;
      return reply(200, { items: records.usage.slice(at, at + 2), next_cursor: next }), true;
    }
    if (route === 'GET /v1/pricing') {
      const v = url.searchParams.get('price_version') || '2026-12';
      if (!records.prices[v]) return reply(404, { code: 'not_found', message: '没有这个价格版本' }), true;
      return reply(200, { price_version: v, items: records.prices[v] }), true;
    }
    records.feedback.push(body);
    return reply(200, { id: 'fb-' + records.feedback.length }), true;
  };
  return records;
}
