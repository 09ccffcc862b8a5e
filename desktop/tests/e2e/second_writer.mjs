// A second writer of the program's files, as another program on this machine would be: a Python
// process that holds, on command, the cross-process lock of a library file and the agent
// database's write lock, and reads the database for the test, so that a test can stop the
// program at a chosen moment of a commit. Needs python3 with its fcntl and sqlite3 modules.
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';

// Why the holder cannot run here, or '' when it can.
export function holderMissing() {
  const python = spawnSync('python3', ['-c', 'import fcntl, sqlite3'], { stdio: 'ignore' });
  return python.status === 0 ? '' : 'python3 with fcntl and sqlite3 is not installed';
}

// A Python process that holds, on command, the cross-process lock of a library file (the lock
// file's first byte, as another program writing it would) and the agent database's write lock,
// and reads the database for the test. Each command line is answered by one line.
const HOLDER = `
import sys, os, fcntl, sqlite3, json
fd = None
db = None
for line in sys.stdin:
    cmd, _, arg = line.rstrip('\\n').partition(' ')
    try:
        if cmd == 'lock':
            fd = os.open(arg, os.O_RDWR | os.O_CREAT, 0o644)
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
        elif cmd == 'unlock':
            os.close(fd)
            fd = None
        elif cmd == 'hold':
            db = sqlite3.connect(arg, timeout=30, isolation_level=None)
            db.execute('BEGIN IMMEDIATE')
        elif cmd == 'release':
            db.execute('ROLLBACK')
            db.close()
            db = None
        elif cmd == 'query':
            path, _, sql = arg.partition(' ')
            c = sqlite3.connect('file:' + path + '?mode=ro', uri=True, timeout=30)
            rows = c.execute(sql).fetchall()
            c.close()
            print(json.dumps(rows), flush=True)
            continue
        print('ok', flush=True)
    except Exception as e:
        print('error ' + str(e), flush=True)
`;

// The holder for the program whose agent database is `db`.
export function lockHolder(db) {
  const proc = spawn('python3', ['-c', HOLDER], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: proc.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()(l));
  const ask = (line) => new Promise((resolve, reject) => {
    waiting.push((answer) => (answer.startsWith('error ') ? reject(new Error(line + ': ' + answer)) : resolve(answer)));
    proc.stdin.write(line + '\n');
  });
  return {
    ask,
    query: async (sql) => JSON.parse(await ask(`query ${db} ${sql}`)),
    close: () => { proc.stdin.end(); },
  };
}

// The rows `sql` reads from the agent database `db`, through a holder of its own.
export async function queryOnce(db, sql) {
  const holder = lockHolder(db);
  try {
    return await holder.query(sql);
  } finally {
    holder.close();
  }
}
