// Reads the Prometheus text format on standard input with a third-party parser and prints the
// families it found as JSON; a text the parser refuses ends it with status 1 and the reason.
'use strict';
const parse = require('parse-prometheus-text-format');

let text = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { text += chunk; });
process.stdin.on('end', () => {
  try {
    process.stdout.write(JSON.stringify(parse(text)) + '\n');
  } catch (err) {
    process.stderr.write(String(err && err.message ? err.message : err) + '\n');
    process.exit(1);
  }
});
