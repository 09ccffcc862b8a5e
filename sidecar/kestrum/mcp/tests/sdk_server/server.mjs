// An MCP server on the official TypeScript SDK for the client tests: streamable HTTP on
// 127.0.0.1, answering with JSON ("json") or with event streams ("sse"). Prints its port.
import { randomUUID } from 'node:crypto';
import http from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const json = process.argv[2] === 'json';

function makeServer(handshakeScope) {
  const server = new McpServer({ name: 'sdk-peer', version: '1.0.0' });
  server.registerTool(
    'draft_create',
    {
      description: 'Creates a draft.',
      inputSchema: { title: z.string() },
      outputSchema: { draft_id: z.string(), title: z.string() },
    },
    async ({ title }) => {
      const out = { draft_id: 'd-1', title };
      return { content: [{ type: 'text', text: JSON.stringify(out) }], structuredContent: out };
    },
  );
  server.registerTool('fails', { description: 'Always fails.' }, async () => ({
    isError: true,
    content: [{ type: 'text', text: 'DRAFT_NOT_FOUND: d-9' }],
  }));
  server.registerTool('bad.name', { description: 'A name the client drops.' }, async () => ({
    content: [{ type: 'text', text: 'never' }],
  }));
  // The caller scope the session was opened with, and the one this call carries.
  server.registerTool('scope_seen', { description: 'Tells the caller scope headers.' }, async (extra) => ({
    content: [{ type: 'text', text: JSON.stringify({
      handshake: handshakeScope,
      call: String(extra?.requestInfo?.headers?.['x-linvo-execution-token'] ?? ''),
    }) }],
  }));
  return server;
}

const transports = new Map();
const httpServer = http.createServer(async (req, res) => {
  let body = '';
  for await (const chunk of req) body += chunk;
  const parsed = body ? JSON.parse(body) : undefined;
  const sid = req.headers['mcp-session-id'];
  let transport = sid ? transports.get(sid) : undefined;
  if (!transport && req.method === 'POST' && isInitializeRequest(parsed)) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: json,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
    await makeServer(String(req.headers['x-linvo-execution-token'] ?? '')).connect(transport);
  }
  if (!transport) {
    res.writeHead(400, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message: 'no session' }, id: null }));
    return;
  }
  await transport.handleRequest(req, res, parsed);
});
httpServer.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${httpServer.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
