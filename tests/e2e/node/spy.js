// Another user of the NATS server, for kelvo's end-to-end tests of permissions: it listens on
// subjects and tells what reaches it and what the server refuses it.
//   node spy.js URL USER PASSWORD SUBJECT...
//       prints "refused SUBJECT" for each subscription the server refuses, then "ready" once
//       the server has answered them all, then "message SUBJECT" for each message received,
//       until SIGTERM ends it with status 0
// Failures are written to stderr with exit status 1.
'use strict';
const { connect } = require('nats');

const [url, user, pass, ...subjects] = process.argv.slice(2);

function line(text) {
  process.stdout.write(text + '\n');
}

async function main() {
  const nc = await connect({ servers: url, user, pass });
  for (const subject of subjects) {
    nc.subscribe(subject, {
      callback: (err, m) => line(err ? `refused ${subject}` : `message ${m.subject}`),
    });
  }
  // A refusal comes before the answer to the ping that flush sends.
  await nc.flush();
  line('ready');
  process.on('SIGTERM', () => nc.close().then(() => process.exit(0)));
}

main().catch((err) => {
  process.stderr.write(String(err && err.message ? err.message : err) + '\n');
  process.exit(1);
});
