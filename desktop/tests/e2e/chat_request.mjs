// Reading a chat-completions request as a scripted model does: the texts of its messages, the
// tool calls it made and what each tool answered.

// A message's text, whether its content is a text or a list of parts.
export const textOf = (m) => (typeof m.content === 'string' ? m.content : (m.content || []).map((p) => p.text || '').join(''));

// Every message's text, one after another.
export const allText = (b) => b.messages.map(textOf).join('\n');

export const toolMessages = (b) => b.messages.filter((m) => m.role === 'tool');

export const lastTool = (b) => { const t = toolMessages(b); return t.length ? t[t.length - 1] : null; };

// The name of the tool whose answer is the request's last tool message, or null.
export const lastToolName = (b) => {
  const t = lastTool(b);
  if (!t) return null;
  for (const m of b.messages) for (const c of m.tool_calls || []) if (c.id === t.tool_call_id) return c.function.name;
  return null;
};

// A tool's answer as the model reads it: MCP results arrive as the JSON text of their content
// parts, whose text parts hold the tool's own JSON.
export const unwrap = (text) => {
  try {
    const v = JSON.parse(text);
    if (Array.isArray(v)) return v.map((p) => (p && typeof p.text === 'string' ? p.text : JSON.stringify(p))).join('\n');
  } catch { /* plain text */ }
  return text;
};

// What the tool `name` answered in this run, as text: the last answer, or the `nth` (as Array.at).
export const answerOf = (b, name, nth = -1) => {
  const ids = new Set(b.messages.flatMap((m) => m.tool_calls || []).filter((c) => c.function.name === name).map((c) => c.id));
  const found = toolMessages(b).filter((m) => ids.has(m.tool_call_id));
  return found.length ? unwrap(textOf(found.at(nth))) : '';
};

// The text member `name` of a tool's JSON answer.
export const field = (text, name) => { const m = new RegExp(`"${name}"\\s*:\\s*"([^"]+)"`).exec(unwrap(text)); return m && m[1]; };

// The text of the request's last message from the translator (the execution's authority notice
// that the program adds as a user message is not one).
export const lastUser = (b) => textOf(b.messages.filter((m) => m.role === 'user' && !textOf(m).startsWith('<linvo_execution_authority>')).pop() || {});

// The intake token the program gave the conversation, as the model reads it in the request.
export const intakeToken = (b) => { const m = /intake_token:\s*([A-Za-z0-9_-]+)/.exec(allText(b)); return m && m[1]; };

// The sandbox path of the attached file `name`, as the attachment's notice gives it.
export const uploadPath = (b, name) => {
  const m = new RegExp(`^\\s*Path: (\\S+${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')})$`, 'm').exec(allText(b));
  return m && m[1];
};

// How many times the model has called the tool `name` in this request's history.
export const callCount = (b, name) => b.messages.flatMap((m) => m.tool_calls || []).filter((c) => c.function.name === name).length;

// The draft the model's last `linvo-cat_draft_create` call made: its id and revision.
export const draftMade = (b) => {
  const made = answerOf(b, 'linvo-cat_draft_create');
  const m = /"revision"\s*:\s*(\d+)/.exec(made);
  return { id: field(made, 'draftId'), revision: Number(m ? m[1] : 1) };
};

// The segments a translation or review batch of the page asks for: a translation's {mid: source}
// from the JSON list after its lead, a review's from its lines "[mid] language: text" (the first
// line of a mid is its source, the second its target).
export function batchOf(body) {
  const user = JSON.parse(body).messages.find((m) => m.role === 'user').content;
  const lead = '返回以 mid 为键的译文 JSON:\n';
  if (user.includes(lead)) {
    const segs = JSON.parse(user.slice(user.lastIndexOf(lead) + lead.length));
    return { kind: 'translate', mids: segs.map((x) => x.mid), src: Object.fromEntries(segs.map((x) => [x.mid, x.src])), user };
  }
  const src = {};
  const tgt = {};
  for (const m of user.matchAll(/^\[([^\]\n]+)\] [^:\n]+: (.*)$/gm)) {
    if (!(m[1] in src)) src[m[1]] = m[2];
    else tgt[m[1]] ??= m[2];
  }
  return { kind: 'review', mids: Object.keys(src), src, tgt, user };
}

// A model's text `words` for a segment whose source is `src`, keeping the source's inline tags as
// a translation must: each pair around an "x".
export const withTags = (words, src) => words + (String(src).match(/<[^>]+>/g) || [])
  .map((tag) => (tag.startsWith('</') ? tag : ` ${tag}${tag.endsWith('/>') ? '' : 'x'}`)).join('');
