#!/usr/bin/env node
// A scriptable streaming client for the end-to-end tests, on node-nats-streaming.
//
//   node stan.js --url URL --cluster ID STEP...
//
// Each STEP is one argument, its words separated by spaces; steps run in order, each waiting
// for its outcome. Every outcome and every asynchronous event is printed on stdout as one JSON
// line, e.g. {"event":"message","sub":"s","seq":1,"data":"hi","redelivered":false}. A failed
// step prints {"event":"error","step":...,"error":...} and the script goes on, so that refusals
// can be observed. The process exits 0 after the last step (connections still open are closed
// first), or 1 when the command line is wrong.
//
// Steps (C: a connection name, S: a subscription name, picked by the script):
//   connect C CLIENTID [pingInterval=MS] [pingMaxOut=N]   -> connected | error
//   publish C CHANNEL DATA...                             -> published {guid} | error
//   subscribe C S CHANNEL [durable=NAME] [start=new|last|first|seq:N|delta:MS]
//             [maxInFlight=N] [ackWait=MS] [manualAck]    -> subscribed | error
//   ack S SEQ          acknowledge a received message (manualAck)
//   wait-messages S N  until S has received N messages in all -> received
//   close-sub S        subscription close (a durable is kept) -> sub-closed | error
//   unsubscribe S      (a durable is deleted)              -> unsubscribed | error
//   close C            connection close                    -> closed {error?}
//   wait-lost C        until the connection is reported lost -> (the lost event itself)
//   wait-file PATH     until PATH exists (a test's go-ahead)
//   print TEXT...      -> print {text}
// Asynchronous events: message, lost {conn,error}, conn-error, sub-error, disconnect, reconnect.
'use strict';

const fs = require('fs');
const stan = require('node-nats-streaming');

const STEP_DEADLINE_MS = 20000;

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function parseArgs(argv) {
  const o = {url: '', cluster: '', steps: []};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--url') o.url = argv[++i];
    else if (argv[i] === '--cluster') o.cluster = argv[++i];
    else o.steps.push(argv[i]);
  }
  if (!o.url || !o.cluster) {
    process.stderr.write('usage: stan.js --url URL --cluster ID STEP...\n');
    process.exit(1);
  }
  return o;
}

function keyValues(words) {
  const kv = {};
  for (const w of words) {
    const eq = w.indexOf('=');
    if (eq < 0) kv[w] = true;
    else kv[w.slice(0, eq)] = w.slice(eq + 1);
  }
  return kv;
}

const conns = {};  // name -> {sc, lost: Promise}
const subs = {};   // name -> {sub, count, msgs, waiters}

function until(predicate, what) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      if (predicate()) return resolve();
      if (Date.now() - started > STEP_DEADLINE_MS) return reject(new Error('timeout: ' + what));
      setTimeout(poll, 5);
    };
    poll();
  });
}

function once(emitter, good, bad) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('timeout')), STEP_DEADLINE_MS);
    emitter.once(good, (v) => { clearTimeout(timer); resolve(v); });
    for (const b of bad) emitter.once(b, (e) => { clearTimeout(timer); reject(e); });
  });
}

const steps = {
  async connect(name, clientID, ...rest) {
    const kv = keyValues(rest);
    const opts = {url: args.url, connectTimeout: 2000, reconnectTimeWait: 200,
      maxReconnectAttempts: -1};
    if (kv.pingInterval) opts.stanPingInterval = Number(kv.pingInterval);
    if (kv.pingMaxOut) opts.stanMaxPingOut = Number(kv.pingMaxOut);
    const sc = stan.connect(args.cluster, clientID, opts);
    const c = {sc, lost: null};
    c.lostPromise = new Promise((resolve) => {
      sc.on('connection_lost', (err) => {
        c.lost = err ? String(err.message || err) : 'lost';
        emit({event: 'lost', conn: name, error: c.lost});
        resolve();
      });
    });
    sc.on('disconnect', () => emit({event: 'disconnect', conn: name}));
    sc.on('reconnect', () => emit({event: 'reconnect', conn: name}));
    await once(sc, 'connect', ['error']);
    sc.on('error', (err) => emit({event: 'conn-error', conn: name, error: String(err.message || err)}));
    conns[name] = c;
    emit({event: 'connected', conn: name});
  },

  async publish(name, channel, ...data) {
    const sc = conn(name).sc;
    const guid = await new Promise((resolve, reject) => {
      sc.publish(channel, data.join(' '), (err, guid) => (err ? reject(err) : resolve(guid)));
    });
    emit({event: 'published', conn: name, channel, guid});
  },

  async subscribe(name, subName, channel, ...rest) {
    const kv = keyValues(rest);
    const sc = conn(name).sc;
    const o = sc.subscriptionOptions();
    if (kv.durable) o.setDurableName(kv.durable);
    if (kv.maxInFlight) o.setMaxInFlight(Number(kv.maxInFlight));
    if (kv.ackWait) o.setAckWait(Number(kv.ackWait));
    if (kv.manualAck) o.setManualAckMode(true);
    const start = kv.start || 'new';
    if (start === 'last') o.setStartWithLastReceived();
    else if (start === 'first') o.setDeliverAllAvailable();
    else if (start.startsWith('seq:')) o.setStartAtSequence(Number(start.slice(4)));
    else if (start.startsWith('delta:')) o.setStartAtTimeDelta(Number(start.slice(6)));
    const sub = sc.subscribe(channel, o);
    const s = {sub, count: 0, msgs: {}};
    sub.on('message', (m) => {
      s.count++;
      s.msgs[m.getSequence()] = m;
      emit({event: 'message', sub: subName, seq: m.getSequence(), data: String(m.getData()),
        redelivered: m.isRedelivered(), timestamp: Number(m.getTimestampRaw())});
    });
    await once(sub, 'ready', ['error', 'timeout']);
    sub.on('error', (err) => emit({event: 'sub-error', sub: subName, error: String(err.message || err)}));
    subs[subName] = s;
    emit({event: 'subscribed', sub: subName});
  },

  async ack(subName, seq) {
    const m = sub(subName).msgs[Number(seq)];
    if (!m) throw new Error('no message ' + seq);
    m.ack();
  },

  async 'wait-messages'(subName, n) {
    const s = sub(subName);
    await until(() => s.count >= Number(n), subName + ' receiving ' + n + ' messages');
    emit({event: 'received', sub: subName, count: s.count});
  },

  async 'close-sub'(subName) {
    const s = sub(subName);
    const done = once(s.sub, 'closed', ['error', 'timeout']);
    s.sub.close();
    await done;
    emit({event: 'sub-closed', sub: subName});
  },

  async unsubscribe(subName) {
    const s = sub(subName);
    const done = once(s.sub, 'unsubscribed', ['error', 'timeout']);
    s.sub.unsubscribe();
    await done;
    emit({event: 'unsubscribed', sub: subName});
  },

  async close(name) {
    const c = conn(name);
    delete conns[name];
    const err = await new Promise((resolve) => {
      c.sc.once('close', resolve);
      c.sc.close();
    });
    emit(err ? {event: 'closed', conn: name, error: String(err.message || err)}
             : {event: 'closed', conn: name});
  },

  async 'wait-lost'(name) {
    const c = conn(name);
    let timer;
    await Promise.race([c.lostPromise, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('timeout: connection not lost')), STEP_DEADLINE_MS);
    })]);
    clearTimeout(timer);
  },

  async 'wait-file'(path) {
    await until(() => fs.existsSync(path), 'file ' + path);
  },

  async print(...text) {
    emit({event: 'print', text: text.join(' ')});
  },
};

function conn(name) {
  if (!conns[name]) throw new Error('no connection ' + name);
  return conns[name];
}

function sub(name) {
  if (!subs[name]) throw new Error('no subscription ' + name);
  return subs[name];
}

const args = parseArgs(process.argv.slice(2));

async function main() {
  for (const step of args.steps) {
    const [verb, ...words] = step.split(' ');
    const run = steps[verb];
    if (!run) {
      process.stderr.write('stan.js: unknown step ' + verb + '\n');
      process.exit(1);
    }
    try {
      await run(...words);
    } catch (err) {
      emit({event: 'error', step, error: String((err && err.message) || err)});
    }
  }
  for (const name of Object.keys(conns)) {
    const c = conns[name];
    if (c.lost) continue;
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, 3000);
      c.sc.once('close', () => { clearTimeout(timer); resolve(); });
      c.sc.close();
    });
  }
  process.exit(0);
}

main();
