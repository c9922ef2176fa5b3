// A third-party JetStream client (the npm package nats) for kelvo's end-to-end tests.
//   node jetstream.js publish URL SUBJECT DATA [SUBJECT DATA...]
//       publishes each DATA on its SUBJECT, one after another, and exits 0 once a stream stored
//       the last
//   node jetstream.js read URL SUBJECT
//       prints every message stored on SUBJECT as one JSON line:
//       {"stream":..., "seq":..., "msgId":..., "hex":..., "ns":...} (ns: the server's time of
//       storing it, in nanoseconds since the epoch, as a decimal string)
//   node jetstream.js show URL SUBJECT
//       the same, each message as "SUBJECT #SEQUENCE (STREAM) DATA" in plain text
//   node jetstream.js streams URL
//       prints one JSON line per stream: {"name":..., "subjects":[...], "replicas":N, ...}
//   node jetstream.js consumers URL STREAM
//       prints the names of the stream's consumers, one per line
//   node jetstream.js consumer URL STREAM NAME
//       prints the consumer as one JSON line: {"description":..., "push_bound":...}
//       (description "" when it has none)
//   node jetstream.js describe-consumer URL STREAM NAME TEXT
//       changes the consumer's description to TEXT ("": none), as an older kelvo left it
//   node jetstream.js add-stream URL NAME REPLICAS SUBJECT...
//       makes an operator's stream (file storage), retrying while the cluster elects a leader
//   node jetstream.js add-stream-once URL NAME REPLICAS SUBJECT...
//       the same, tried once: the server's refusal is the failure
//   node jetstream.js add-one-message-stream URL NAME SUBJECT...
//       makes an operator's stream that stores one message and refuses any further one
//   node jetstream.js delete-stream URL NAME
//       removes the stream, with its messages and consumers
//   node jetstream.js delete-consumer URL STREAM NAME
//       what an operator cleaning up does
//   node jetstream.js leader URL STREAM
//       prints the name of the server that leads the stream, once it has one
// Failures are written to stderr with exit status 1.
'use strict';
const { connect, StringCodec } = require('nats');

const sc = StringCodec();
const [mode, url, ...rest] = process.argv.slice(2);

function line(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// RFC 3339 with up to nine digits of the second's fraction, which a Date would cut to three.
function storedNanos(timestamp) {
  const fraction = ((timestamp.match(/\.(\d+)/) || ['', ''])[1] + '000000000').slice(0, 9);
  const seconds = BigInt(Math.floor(Date.parse(timestamp.replace(/\.\d+/, '')) / 1000));
  return (seconds * 1000000000n + BigInt(fraction)).toString();
}

async function retrying(fn) {
  for (let i = 0; ; i++) {
    try {
      return await fn();
    } catch (err) {
      if (i >= 100) throw err;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
}

async function main() {
  const nc = await connect({ servers: url.split(','), maxReconnectAttempts: -1 });
  try {
    // A cluster that has just started answers only once it has elected its leaders.
    const jsm = await retrying(() => nc.jetstreamManager());
    if (mode === 'publish') {
      for (let i = 0; i + 1 < rest.length; i += 2) {
        await nc.jetstream().publish(rest[i], sc.encode(rest[i + 1]));
      }
    } else if (mode === 'read' || mode === 'show') {
      const [subject] = rest;
      // A cluster that has just got its quorum back answers once it has elected the leaders.
      const stream = await retrying(() => jsm.streams.find(subject));
      const info = await retrying(() => jsm.streams.info(stream));
      for (let seq = info.state.first_seq; seq <= info.state.last_seq && seq > 0; seq++) {
        let m;
        try {
          m = await jsm.streams.getMessage(stream, { seq });
        } catch (err) {
          continue;  // deleted
        }
        if (m.subject !== subject) continue;
        if (mode === 'show') {
          process.stdout.write(`${m.subject} #${m.seq} (${stream}) ${sc.decode(m.data)}\n`);
          continue;
        }
        line({
          stream, seq: m.seq, subject: m.subject,
          msgId: m.header ? m.header.get('Nats-Msg-Id') : '',
          hex: Buffer.from(m.data).toString('hex'),
          ns: storedNanos(m.timestamp),
        });
      }
    } else if (mode === 'streams') {
      for (const s of await jsm.streams.list().next()) {
        line({
          name: s.config.name, subjects: s.config.subjects, replicas: s.config.num_replicas,
          storage: s.config.storage, retention: s.config.retention,
          max_msgs: s.config.max_msgs, discard: s.config.discard, messages: s.state.messages,
        });
      }
    } else if (mode === 'consumers') {
      for (const c of await jsm.consumers.list(rest[0]).next()) process.stdout.write(c.name + '\n');
    } else if (mode === 'consumer') {
      const info = await jsm.consumers.info(rest[0], rest[1]);
      line({ description: info.config.description || '', push_bound: !!info.push_bound });
    } else if (mode === 'describe-consumer') {
      const [stream, name, text] = rest;
      await jsm.consumers.update(stream, name, { description: text });
    } else if (mode === 'add-stream') {
      const [name, replicas, ...subjects] = rest;
      await retrying(() => jsm.streams.add({ name, subjects, num_replicas: Number(replicas) }));
    } else if (mode === 'add-one-message-stream') {
      const [name, ...subjects] = rest;
      await retrying(() => jsm.streams.add({ name, subjects, max_msgs: 1, discard: 'new' }));
    } else if (mode === 'add-stream-once') {
      const [name, replicas, ...subjects] = rest;
      await jsm.streams.add({ name, subjects, num_replicas: Number(replicas) });
    } else if (mode === 'delete-stream') {
      await jsm.streams.delete(rest[0]);
    } else if (mode === 'delete-consumer') {
      await jsm.consumers.delete(rest[0], rest[1]);
    } else if (mode === 'leader') {
      const leader = await retrying(async () => {
        const info = await jsm.streams.info(rest[0]);
        if (!info.cluster || !info.cluster.leader) throw new Error('no leader yet');
        return info.cluster.leader;
      });
      process.stdout.write(leader + '\n');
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
