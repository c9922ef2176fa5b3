// A third-party streaming client for kelvo's end-to-end tests.
//   node peer.js publish URL CLUSTER CLIENT CHANNEL DATA
//       publishes DATA and exits 0 once the server acknowledged it
//   node peer.js read URL CLUSTER CLIENT CHANNEL COUNT
//       reads the channel from its first stored message and prints the hex of the raw bytes
//       of each, one per line, exiting after COUNT messages
//   node peer.js show URL CLUSTER CLIENT CHANNEL COUNT
//       the same, with each message as "CHANNEL #SEQUENCE DATA" in plain text
'use strict';
const stan = require('node-nats-streaming');

const [mode, url, cluster, client, channel, arg] = process.argv.slice(2);
const sc = stan.connect(cluster, client, { url });

function fail(err) {
  process.stderr.write(String(err) + '\n');
  process.exit(1);
}
sc.on('error', fail);

sc.on('connect', () => {
  if (mode === 'publish') {
    sc.publish(channel, arg, (err) => {
      if (err) fail(err);
      sc.close();
    });
  } else if (mode === 'read' || mode === 'show') {
    let left = Number(arg);
    const opts = sc.subscriptionOptions().setDeliverAllAvailable();
    const sub = sc.subscribe(channel, opts);
    sub.on('error', fail);
    sub.on('message', (msg) => {
      const raw = Buffer.from(msg.getRawData());
      process.stdout.write(mode === 'read' ? raw.toString('hex') + '\n'
        : `${channel} #${msg.getSequence()} ${raw.toString('utf8')}\n`);
      if (--left === 0) sc.close();
    });
  } else {
    fail('unknown mode ' + mode);
  }
});
sc.on('close', () => process.exit(0));
