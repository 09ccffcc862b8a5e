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
// know itself (or one under /v1/client/, which needs no sign-in) and returns true, or returns
// false for a 404. Resolves to {server, url, expire}:
// expire() makes the access token given so far expired, and the refresh token "ref-1" renews it
// until expire(true) ends the session, its refresh token with it.
export function fakeCloud(more = () => false) {
  let token = accessToken();
  let renewable = true;
  const server = createServer((req, res) => {
    let data = '';
    req.on('data', (c) => { data += c; });
    req.on('end', async () => {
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
      // The client's update check is asked before anyone signs in.
      if (req.url.startsWith('/v1/client/') && await more(req, body, reply, res)) return undefined;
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
  await s.waitFor(() => document.getElementById('account-msg').textContent === '验证码已发送。', { what: 'the code sent', timeout: 20000 });
  await s.click('#login-agree');
  await s.type('#login-code', '123456');
  await s.click('#login-submit');
  await s.waitFor(() => { const n = document.getElementById('account-name'); return n && n.textContent === '138****0000'; }, { what: 'the signed-in account' });
}
