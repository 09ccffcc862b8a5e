// A scripted model's turns on the road from a translator's file to a rule draft: the agent reads
// the attached file, writes the correction it words from it as a rule source document, quotes the
// refused wording from that line as a forbidden-term candidate, makes the rules draft and proposes
// the rule library for it. Each turn answers the request whose conversation holds `marker`.
import { allText, toolMessages, lastToolName, answerOf, field } from './chat_request.mjs';

// Where the agent's sandbox writes the files it hands in for ingest.
export const INTAKE_ROOT = '/mnt/user-data/outputs/linvo-intake';

// `reply(res, {pieces, toolCalls})` streams one answer and `call(name, args)` makes a tool call,
// as the test's model does. `fileName` is the attached file's name; `lineOf(read)` the correction
// as the agent words it from what `read_file` answered; `term` the refused wording it quotes;
// `intakeFile` the name of the written source document; `said` the text of the closing answer;
// `steps` the descriptions of the read and the write.
export function ruleDraftScript({ reply, call, marker, fileName, lineOf, term, libId, sourceLabel, sourceRole, intakeFile, said,
  steps = { read: '读取文件', write: '整理修改' } }) {
  const mine = (b) => allText(b).includes(marker);
  const token = (b) => { const m = /intake_token:\s*([A-Za-z0-9_-]+)/.exec(allText(b)); return m && m[1]; };
  const handle = (b) => { const m = /file_handle[=:]\s*([0-9a-f]+)/.exec(allText(b)); return m && m[1]; };
  const base = fileName.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const upload = (b) => { const m = new RegExp(`^\\s*Path: (\\S+${base})$`, 'm').exec(allText(b)); return m && m[1]; };
  const line = (b) => lineOf(answerOf(b, 'read_file'));
  const count = (b, name) => b.messages.flatMap((m) => m.tool_calls || []).filter((c) => c.function.name === name).length;
  const put = (b, name, row) => {
    const dir = `${INTAKE_ROOT}/${token(b)}`;
    return `mkdir -p ${dir} && printf '%s\\n' '${JSON.stringify(row)}' > ${dir}/${name}.tmp && mv ${dir}/${name}.tmp ${dir}/${name}`;
  };
  // The quote's place in the line, in characters.
  const at = (b) => [...line(b).slice(0, line(b).indexOf(term))].length;
  return [
    { takes: (b) => mine(b) && toolMessages(b).length === 0,
      answer: (res, b) => reply(res, { toolCalls: [call('read_file', { description: steps.read, path: upload(b) })] }) },
    { takes: (b) => mine(b) && lastToolName(b) === 'read_file',
      answer: (res, b) => reply(res, { toolCalls: [call('bash', { description: steps.write, command: put(b, intakeFile,
        { text: line(b), pos: 1, source_file_handle: handle(b), source_pos: 1 }) })] }) },
    { takes: (b) => mine(b) && lastToolName(b) === 'bash' && count(b, 'bash') === 1,
      answer: (res, b) => reply(res, { toolCalls: [call('linvo-cat_dataset_ingest', { kind: 'rule_source_doc',
        intake_path: `${token(b)}/${intakeFile}`, source_label: sourceLabel, source_role: sourceRole,
        source_file_handles: [handle(b)] })] }) },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_dataset_ingest' && count(b, 'linvo-cat_dataset_ingest') === 1,
      answer: (res, b) => reply(res, { toolCalls: [call('bash', { description: '写规则候选', command: put(b, 'rules.ready.jsonl',
        { item_type: 'forbidden_term', term, origins: ['agent_mined'],
          quotes: [{ corpus_artifact_id: field(answerOf(b, 'linvo-cat_dataset_ingest'), 'artifactId'), pos: 1,
            char_start: at(b), char_end: at(b) + [...term].length, excerpt: term }] }) })] }) },
    { takes: (b) => mine(b) && lastToolName(b) === 'bash' && count(b, 'bash') === 2,
      answer: (res, b) => reply(res, { toolCalls: [call('linvo-cat_dataset_ingest', { kind: 'rule_candidates',
        intake_path: `${token(b)}/rules.ready.jsonl`, source_label: sourceLabel })] }) },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_dataset_ingest' && count(b, 'linvo-cat_dataset_ingest') === 2,
      answer: (res, b) => reply(res, { toolCalls: [call('linvo-cat_draft_create', { kind: 'rules', source_artifact_id: field(answerOf(b, 'linvo-cat_dataset_ingest'), 'artifactId') })] }) },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_draft_create',
      answer: (res, b) => {
        const made = answerOf(b, 'linvo-cat_draft_create');
        const revision = Number((/"revision"\s*:\s*(\d+)/.exec(made) || [])[1] || 1);
        return reply(res, { toolCalls: [call('linvo-cat_draft_propose_patch', { draft_id: field(made, 'draftId'), expected_revision: revision,
          patch: { ops: [{ op: 'assign_target', selector: 'rules_default', library_id: libId }] } })] });
      } },
    { takes: (b) => mine(b) && lastToolName(b) === 'linvo-cat_draft_propose_patch',
      answer: (res) => reply(res, { pieces: [said] }) },
  ];
}
