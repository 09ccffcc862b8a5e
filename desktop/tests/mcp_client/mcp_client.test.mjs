// The official MCP TypeScript SDK client talks to the desktop program's loopback MCP endpoint,
// started by the C++ test that runs this file (McpSdkClient.ListsCallsAndClosesItsSession): it
// connects over streamable HTTP with the bearer token and the execution token, lists the eight
// tools, calls a read-only one and a refused one, and closes its session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const env = process.env;

test('the SDK client lists, calls and closes', { skip: !env.LINVO_MCP_URL }, async () => {
  const transport = new StreamableHTTPClientTransport(new URL(env.LINVO_MCP_URL), {
    requestInit: {
      headers: {
        Authorization: `Bearer ${env.LINVO_MCP_TOKEN}`,
        'x-linvo-execution-token': env.LINVO_EXECUTION_TOKEN,
      },
    },
  });
  const client = new Client({ name: 'linvo-test-client', version: '0.0.1' });
  await client.connect(transport);
  assert.ok(transport.sessionId, 'the endpoint hands out a session id');
  assert.equal(client.getServerVersion().name, 'linvo-cat');

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    'dataset_ingest', 'dataset_profile', 'dataset_sample', 'candidates_mine',
    'draft_validate', 'draft_snapshot', 'draft_create', 'draft_propose_patch',
  ]);
  assert.equal(tools.find((t) => t.name === 'draft_snapshot').annotations.readOnlyHint, true);

  const snapshot = await client.callTool({ name: 'draft_snapshot', arguments: { draft_id: env.LINVO_DRAFT_ID } });
  assert.equal(snapshot.isError, false);
  assert.equal(snapshot.structuredContent.total, 3);
  assert.deepEqual(JSON.parse(snapshot.content[0].text), snapshot.structuredContent);

  const refused = await client.callTool({ name: 'draft_validate', arguments: { draft_id: 'no-such-draft' } });
  assert.equal(refused.isError, true);
  assert.equal(refused.structuredContent.error.code, 'CAPABILITY_DENIED');

  await transport.terminateSession();
  assert.equal(transport.sessionId, undefined);
  await client.close();
});

const connect = async (headers) => {
  const transport = new StreamableHTTPClientTransport(new URL(env.LINVO_MCP_URL), { requestInit: { headers } });
  const client = new Client({ name: 'linvo-test-client', version: '0.0.1' });
  await client.connect(transport);
  return { client, transport };
};

// The caller's scope as a client meets it: a session opened without the execution token lists
// the tools but reaches no draft; a session bound to the token refuses another one in plain
// words; and a session that is gone is refused until the client opens a new one.
test('the SDK client without the caller scope, with a foreign token, and on a session that is gone', { skip: !env.LINVO_MCP_URL }, async () => {
  const bearer = { Authorization: `Bearer ${env.LINVO_MCP_TOKEN}` };
  const bare = await connect(bearer);
  assert.equal((await bare.client.listTools()).tools.length, 8);
  // A call that names no execution is refused before any command runs, in words the client shows.
  await assert.rejects(bare.client.callTool({ name: 'draft_snapshot', arguments: { draft_id: env.LINVO_DRAFT_ID } }),
    (e) => e.code === -32602 && /^MCP error -32602: CALLER_SCOPE_DENIED: 调用没有出示本次执行的凭证/.test(e.message));
  await bare.client.close();

  const bound = await connect({ ...bearer, 'x-linvo-execution-token': env.LINVO_EXECUTION_TOKEN });
  const foreign = new StreamableHTTPClientTransport(new URL(env.LINVO_MCP_URL), {
    sessionId: bound.transport.sessionId,
    requestInit: { headers: { ...bearer, 'x-linvo-execution-token': 'not-the-bound-token' } },
  });
  // A transport joining the existing session: it sends no initialize of its own.
  await foreign.start();
  const refused = await new Promise((resolve) => {
    foreign.onmessage = resolve;
    foreign.onerror = resolve;
    foreign.send({ jsonrpc: '2.0', id: 7, method: 'tools/list', params: {} });
  });
  assert.equal(refused.error && refused.error.code, -32602, JSON.stringify(refused));
  assert.match(refused.error.message, /^CALLER_SCOPE_DENIED: 本次出示的凭证与会话握手时绑定的那张不是同一张/, refused.error.message);
  await foreign.close();

  const id = bound.transport.sessionId;
  await bound.transport.terminateSession();
  const gone = await fetch(env.LINVO_MCP_URL, {
    method: 'POST',
    headers: { ...bearer, 'content-type': 'application/json', accept: 'application/json, text/event-stream', 'mcp-session-id': id },
    body: JSON.stringify({ jsonrpc: '2.0', id: 8, method: 'tools/list', params: {} }),
  });
  assert.equal(gone.status, 404);
  assert.match(await gone.text(), /unknown mcp-session-id/);
  await bound.client.close();
  const again = await connect(bearer);
  assert.equal((await again.client.listTools()).tools.length, 8, 'a new session after the old one is gone');
  await again.client.close();
});
