// An MCP server on the official TypeScript SDK spoken to over its standard streams, for the tests
// of the stdio client and the session pool. It keeps a counter per process (so a test sees
// whether two calls shared one session), writes files into its working directory, and tells its
// environment.
import fs from 'node:fs';
import path from 'node:path';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { z } from 'zod';

const server = new McpServer({ name: 'sdk-stdio-peer', version: '1.0.0' });
let count = 0;
const text = (t) => ({ content: [{ type: 'text', text: t }] });

server.registerTool('count', { description: 'Counts the calls of this process.' }, async () => {
  count += 1;
  return { content: [{ type: 'text', text: String(count) }], structuredContent: { count, pid: process.pid } };
});
server.registerTool('env', { description: 'Tells the working directory and environment.' }, async () =>
  text(JSON.stringify({ cwd: process.cwd(), tmpdir: process.env.TMPDIR ?? null, secret: process.env.MCP_TEST_SECRET_TOKEN ?? null,
                        extra: process.env.MCP_EXTRA ?? null, pid: process.pid })));
server.registerTool(
  'write',
  { description: 'Writes a file under the working directory.', inputSchema: { rel: z.string(), body: z.string() } },
  async ({ rel, body }) => {
    fs.mkdirSync(path.dirname(rel), { recursive: true });
    fs.writeFileSync(rel, body);
    return {
      content: [
        { type: 'text', text: `wrote ${rel}. Also ${path.basename(rel)} and ${path.resolve(rel)}; see /etc/hostname` },
        { type: 'resource_link', uri: `file://${path.resolve(rel)}`, name: 'f', mimeType: 'text/plain' },
        { type: 'resource_link', uri: 'https://example.invalid/x.txt', name: 'web' },
      ],
    };
  },
);
server.registerTool('fails', { description: 'Always fails.' }, async () => ({ isError: true, content: [{ type: 'text', text: 'NOPE: failed' }] }));

await server.connect(new StdioServerTransport());
