// An OpenAI-compatible client library (the `openai` package) talks to the model connector worker,
// which forwards to the fake cloud of the C++ test that starts this file
// (ModelConnectorClient.OpenAiLibraryRoundTrips): a whole and a streamed chat completion come
// back unchanged. The worker's address, token and run binding arrive in the environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const env = process.env;
const client = new OpenAI({
  baseURL: env.LINVO_CONNECTOR_URL,
  apiKey: env.LINVO_CONNECTOR_TOKEN ?? 'unset',
  maxRetries: 0,
  defaultHeaders: {
    'x-linvo-execution-id': env.LINVO_EXECUTION_ID,
    'x-linvo-run-attempt-id': env.LINVO_RUN_ATTEMPT_ID,
  },
});

test('a whole chat completion comes back unchanged', { skip: !env.LINVO_CONNECTOR_URL }, async () => {
  const reply = await client.chat.completions.create({
    model: 'linvo-agent-v1',
    messages: [{ role: 'user', content: 'whole, please' }],
  });
  assert.equal(reply.object, 'chat.completion');
  assert.equal(reply.choices[0].message.content, 'whole answer');
  assert.equal(reply.usage.prompt_tokens, 10);
  assert.equal(reply.usage.completion_tokens, 5);
});

test('a streamed chat completion arrives piece by piece with its usage', { skip: !env.LINVO_CONNECTOR_URL }, async () => {
  const stream = await client.chat.completions.create({
    model: 'linvo-agent-v1',
    messages: [{ role: 'user', content: 'stream, please' }],
    stream: true,
    stream_options: { include_usage: true },
  });
  let text = '';
  let usage = null;
  let chunks = 0;
  for await (const chunk of stream) {
    chunks += 1;
    for (const choice of chunk.choices) text += choice.delta?.content ?? '';
    if (chunk.usage) usage = chunk.usage;
  }
  assert.equal(text, 'streamed answer in parts');
  assert.ok(chunks >= 5);
  assert.equal(usage.total_tokens, 15);
});

test('a stream without include_usage is refused with the connector error', { skip: !env.LINVO_CONNECTOR_URL }, async () => {
  await assert.rejects(
    client.chat.completions.create({
      model: 'linvo-agent-v1',
      messages: [{ role: 'user', content: 'no usage' }],
      stream: true,
    }),
    (err) => err.status === 400 && err.code === 'stream_usage_required',
  );
});
