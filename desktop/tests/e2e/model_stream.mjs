// The scripted model's replies as a provider sends them over chat completions: a streamed reply
// in chunks, a title's reply in one piece, and the receipt the cloud answers for a request.

export const usage = { prompt_tokens: 120, completion_tokens: 12, total_tokens: 132, prompt_tokens_details: { cached_tokens: 0 } };

export const chunkOf = (id, delta, finish = null) => ({
  id, object: 'chat.completion.chunk', created: 1700000000, model: 'linvo-agent-v1',
  choices: [{ index: 0, delta, finish_reason: finish }],
});

// What the cloud answers for a request's receipt ("/v1/requests/<id>").
export const RECEIPT = { status: 'completed', usage: { uncached_input_tokens: 120, cached_input_tokens: 0, output_tokens: 12 } };

// The replies of one test file; each completion has an id of its own under `prefix`, as a
// provider's have.
export function modelReplies(prefix) {
  let seq = 0;
  return {
    // Streams `pieces` as content deltas, awaiting `gate(i)` (when given) before piece i, and
    // drops the connection at piece `cut` instead of sending it; then `toolCalls` (their
    // arguments as JSON, or as given with `rawArgs`), the finish, the usage and the end.
    async stream(res, { pieces = [], toolCalls = [], gate, cut = -1, rawArgs = false } = {}) {
      const n = ++seq;
      const id = `chatcmpl-${prefix}-${n}`;
      res.writeHead(200, { 'content-type': 'text/event-stream', 'x-linvo-request-id': `up-${prefix}-${n}` });
      const send = (v) => res.write('data: ' + JSON.stringify(v) + '\n\n');
      send(chunkOf(id, { role: 'assistant', content: '' }));
      for (let i = 0; i < pieces.length; i++) {
        if (gate) await gate(i);
        if (res.destroyed) return;
        if (i === cut) { res.socket.destroy(); return; }
        send(chunkOf(id, { content: pieces[i] }));
      }
      toolCalls.forEach((c, i) => send(chunkOf(id, { tool_calls: [{ index: i, id: c.id, type: 'function',
        function: { name: c.name, arguments: rawArgs ? c.args : JSON.stringify(c.args) } }] })));
      send(chunkOf(id, {}, toolCalls.length ? 'tool_calls' : 'stop'));
      send({ ...chunkOf(id, {}), choices: [], usage });
      res.write('data: [DONE]\n\n');
      res.end();
    },
    // The body of a reply in one piece, as the program's title request gets it.
    title(content) {
      return { id: `chatcmpl-${prefix}-title-${++seq}`, object: 'chat.completion', created: 1700000000, model: 'linvo-agent-v1',
        choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }], usage };
    },
  };
}

// The model's side of the fake cloud as the agent's window tests script it: a handler for
// fakeCloud that answers the receipts and the chat completions. Each completion is kept in
// `requests`; the program's own title and summary requests (no tools) are answered with
// `title(body)`, or refused with 503 when that is null; any other is answered by the first step of `script()` that
// takes it, or by `fallback(res, body)` when none does.
export function scriptedModel(replies, { title, script, requests = [], fallback } = {}) {
  const outside = (res) => replies.stream(res, { pieces: ['(脚本外的请求)'] });
  return (req, body, reply, res) => {
    if (req.url.startsWith('/v1/requests/')) {
      reply(200, RECEIPT);
      return true;
    }
    if (req.url !== '/v1/chat/completions') return false;
    requests.push(body);
    if (!(body.tools || []).length) {
      const t = title(body);
      if (t === null) reply(503, { code: 'unavailable' });
      // The conversation's summary is asked for as a stream (the title is not): a whole reply to
      // it fails the summary, and the conversation is never condensed.
      else if (body.stream) replies.stream(res, { pieces: [t] });
      else reply(200, replies.title(t));
      return true;
    }
    const step = script().find((st) => st.takes(body));
    if (step) step.answer(res, body);
    else (fallback || outside)(res, body);
    return true;
  };
}
