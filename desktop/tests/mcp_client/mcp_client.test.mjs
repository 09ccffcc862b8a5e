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
