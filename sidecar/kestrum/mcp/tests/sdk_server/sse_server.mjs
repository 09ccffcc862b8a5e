// An MCP server on the official TypeScript SDK over its HTTP-with-server-sent-events transport on
// 127.0.0.1, for the tests of the SSE client and OAuth headers. Prints its port; its standard
// input is its lifeline.
import http from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import { z } from 'zod';

function makeServer() {
  const server = new McpServer({ name: 'sdk-sse-peer', version: '1.0.0' });
  server.registerTool('echo', { description: 'Echoes a text.', inputSchema: { text: z.string() } }, async ({ text }) => ({
    content: [{ type: 'text', text }],
    structuredContent: { echoed: text },
  }));
  server.registerTool('auth_seen', { description: 'Tells the Authorization header of the call.' }, async (extra) => ({
    content: [{ type: 'text', text: String(extra?.requestInfo?.headers?.authorization ?? '') }],
  }));
  return server;
}

const transports = new Map();
const listHeaders = [];
const httpServer = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'GET' && url.pathname === '/sse') {
    listHeaders.push(req.headers.authorization ?? '');
    const transport = new SSEServerTransport('/messages', res);
    transports.set(transport.sessionId, transport);
    res.on('close', () => transports.delete(transport.sessionId));
    await makeServer().connect(transport);
    return;
  }
  if (req.method === 'POST' && url.pathname === '/messages') {
    const transport = transports.get(url.searchParams.get('sessionId'));
    if (!transport) {
      res.writeHead(404).end('no session');
      return;
    }
    await transport.handlePostMessage(req, res);
    return;
  }
  if (req.method === 'GET' && url.pathname === '/stream-auth') {
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(listHeaders));
    return;
  }
  res.writeHead(404).end();
});
httpServer.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${httpServer.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
