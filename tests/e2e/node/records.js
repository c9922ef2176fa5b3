// What a third party reads of kelvo's records on JetStream (the npm package nats).
// URL: the servers, comma separated; the first may carry a user and password (nats://u:p@host).
//   node records.js headers URL SUBJECT
//       one JSON line per message stored on SUBJECT: {"seq":N,"headers":{"Name":"value",...}}
//   node records.js waiting URL
//       one JSON line per message of the bucket KELVO_WAITING, oldest first:
//       {"key":..., "op":"PUT" or "DEL", "value":...}; nothing when there is no bucket
// Failures are written to stderr with exit status 1.
'use strict';
const { connect, StringCodec } = require('nats');

const sc = StringCodec();
const [mode, url, ...rest] = process.argv.slice(2);

function line(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function headersOf(m) {
  const out = {};
  if (m.header) for (const [name, values] of m.header) out[name] = values.join(',');
  return out;
}

// Every message of stream, oldest first, and whether it is on subject (all when none given).
async function* messages(jsm, stream, subject) {
  const info = await jsm.streams.info(stream);
  for (let seq = info.state.first_seq; seq <= info.state.last_seq && seq > 0; seq++) {
    let m;
    try {
      m = await jsm.streams.getMessage(stream, { seq });
    } catch (err) {
      continue;  // deleted
    }
    if (!subject || m.subject === subject) yield m;
  }
}

// The servers of url; a user and password in its first URL are the connection's.
function connectOptions(list) {
  const servers = list.split(',');
  const user = servers[0].match(/^nats:\/\/([^:@/]+):([^@/]*)@/);
  if (!user) return { servers };
  return { servers: servers.map((s) => s.replace(/\/\/[^@/]*@/, '//')), user: user[1], pass: user[2] };
}

async function main() {
  const nc = await connect(connectOptions(url));
  try {
    const jsm = await nc.jetstreamManager();
    if (mode === 'headers') {
      const [subject] = rest;
      const stream = await jsm.streams.find(subject);
      for await (const m of messages(jsm, stream, subject)) {
        line({ seq: m.seq, headers: headersOf(m) });
      }
    } else if (mode === 'waiting') {
      const names = await jsm.streams.names().next();
      if (!names.includes('KV_KELVO_WAITING')) return;
      for await (const m of messages(jsm, 'KV_KELVO_WAITING')) {
        const op = headersOf(m)['KV-Operation'] || 'PUT';
        line({ key: m.subject.replace('$KV.KELVO_WAITING.', ''), op, value: sc.decode(m.data) });
      }
    } else {
      throw new Error('unknown mode ' + mode);
    }
  } finally {
    await nc.close();
  }
}

main().catch((err) => {
  process.stderr.write(String(err && err.message ? err.message : err) + '\n');
  process.exit(1);
});
