// Drives kelvo-events serve's page in headless Chromium (playwright-core) step by step, as a
// user would look at it, and prints one JSON line per finding on standard output:
//   node page.js URL STEP...
// Steps:
//   state SUBJECT STATE       wait until the jobs table shows the state (in the row's badge)
//   node SUBJECT STATE        wait until the graph's node of the subject has that state
//   edge WAITER CHANNEL on|off  wait until the graph's edge is marked waiting (on) or not
//   mark NAME                 print {"event":"mark","name":NAME} (the test acts on it)
//   header TEXT               wait until the header's freshness says TEXT (a part of it)
//   text SUBJECT              print the row's subject and state cells as the page shows them
//   detail SUBJECT            click the row, wait for the runs and print the detail's text
//   filter PREFIX             type the prefix into the filter, print the subjects shown
//   json PATH                 fetch PATH from the page, print it parsed
//   metrics                   fetch /metrics and parse it with a Prometheus text parser
//   request METHOD PATH       send the request beside the page, print the answer's status
//   text-of-page              print the page's whole text and its markup
//   screenshot FILE           save a PNG of the page
//   load N                    load the page again; print the ms until its table and its graph
//                             both show N jobs
// Every dialog (alert, confirm) is printed as {"event":"dialog"} and dismissed; a page error as
// {"event":"pageerror"}, an error on the console as {"event":"console-error"}. The whole run
// ends with {"event":"done"}, or an error line and status 1.
'use strict';

const {chromium} = require('playwright-core');
const parsePrometheus = require('parse-prometheus-text-format');

const kDeadlineMs = 20000;

function say(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

async function main() {
  const [url, ...steps] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  try {
    const page = await browser.newPage({viewport: {width: 1000, height: 600}});
    page.on('dialog', async (dialog) => {
      say({event: 'dialog', type: dialog.type(), message: dialog.message()});
      await dialog.dismiss();
    });
    page.on('pageerror', (error) => say({event: 'pageerror', message: String(error)}));
    // A refusal by the page's Content-Security-Policy, among others, is a console error.
    page.on('console', (message) => {
      if (message.type() === 'error') say({event: 'console-error', message: message.text()});
    });
    await page.goto(url);
    for (const step of steps) {
      try {
        await run(page, step);
      } catch (error) {
        // What the table showed when the step failed, to see why.
        const shown = await page.evaluate(() => Array.from(document.querySelectorAll('#jobs tbody tr'), (r) => r.dataset.subject + ': ' + r.dataset.state)).catch(() => null);
        say({event: 'failed', step, shown});
        throw error;
      }
    }
    say({event: 'done'});
  } finally {
    await browser.close();
  }
}

async function run(page, step) {
  {
      const [verb, ...args] = step.split(' ');
      const started = Date.now();
      if (verb === 'state') {
        const [subject, state] = [args[0], args.slice(1).join(' ')];
        await page.waitForFunction(([s, st]) => {
          const row = Array.from(document.querySelectorAll('#jobs tbody tr')).find((r) => r.dataset.subject === s);
          return row && row.dataset.state === st;
        }, [subject, state], {timeout: kDeadlineMs, polling: 20});
        say({event: 'state', subject, state, ms: Date.now() - started});
      } else if (verb === 'node') {
        const [subject, state] = [args[0], args.slice(1).join(' ')];
        await page.waitForFunction(([s, st]) => {
          const id = 'job-' + Array.from(new TextEncoder().encode(s), (b) => b.toString(16).padStart(2, '0')).join('');
          const node = document.getElementById(id);
          return node && node.classList.contains('st-' + st.replace(/ /g, '-'));
        }, [subject, state], {timeout: kDeadlineMs, polling: 20});
        say({event: 'node', subject, state, ms: Date.now() - started});
      } else if (verb === 'edge') {
        const [waiter, channel, on] = args;
        await page.waitForFunction(([w, c, want]) => {
          const hex = (s) => Array.from(new TextEncoder().encode(s), (b) => b.toString(16).padStart(2, '0')).join('');
          const edge = document.getElementById('gate-' + hex(w) + '-' + hex(c));
          return edge && edge.classList.contains('waiting') === want;
        }, [waiter, channel, on === 'on'], {timeout: kDeadlineMs, polling: 20});
        say({event: 'edge', waiter, channel, waiting: on === 'on'});
      } else if (verb === 'header') {
        const text = args.join(' ');
        await page.waitForFunction((t) => document.getElementById('fresh').textContent.includes(t), text,
          {timeout: kDeadlineMs * 2, polling: 50});
        const shown = await page.evaluate(() => document.getElementById('fresh').textContent);
        say({event: 'header', text: shown});
      } else if (verb === 'mark') {
        say({event: 'mark', name: args[0]});
      } else if (verb === 'text') {
        const subject = args.join(' ');
        const found = await page.evaluate((s) => {
          const row = Array.from(document.querySelectorAll('#jobs tbody tr')).find((r) => r.dataset.subject === s);
          const node = document.getElementById('job-' + Array.from(new TextEncoder().encode(s), (b) => b.toString(16).padStart(2, '0')).join(''));
          return {
            subject: row ? row.querySelector('td.subject').textContent : null,
            state: row ? row.querySelector('td.state').textContent : null,
            node: node ? node.querySelector('text').textContent : null,
            scripts: document.querySelectorAll('script').length,
          };
        }, subject);
        say({event: 'text', ...found});
      } else if (verb === 'detail') {
        const subject = args.join(' ');
        await page.evaluate((s) => {
          Array.from(document.querySelectorAll('#jobs tbody tr')).find((r) => r.dataset.subject === s).click();
        }, subject);
        await page.waitForFunction((s) => document.getElementById('detail').dataset.subject === s &&
          document.querySelectorAll('#detail .run').length > 0, subject, {timeout: kDeadlineMs, polling: 50});
        const text = await page.evaluate(() => document.getElementById('detail').innerText);
        const scripts = await page.evaluate(() => document.querySelectorAll('script').length);
        say({event: 'detail', subject, text, scripts});
      } else if (verb === 'filter') {
        await page.fill('#filter', args.join(' '));
        const shown = await page.evaluate(() => Array.from(document.querySelectorAll('#jobs tbody tr'), (r) => r.dataset.subject));
        say({event: 'filter', shown});
        await page.fill('#filter', '');
      } else if (verb === 'json') {
        const body = await page.evaluate(async (path) => (await fetch(path)).text(), args[0]);
        say({event: 'json', path: args[0], body: JSON.parse(body)});
      } else if (verb === 'metrics') {
        const text = await page.evaluate(async () => (await fetch('/metrics')).text());
        say({event: 'metrics', families: parsePrometheus(text)});
      } else if (verb === 'request') {
        const [method, path] = args;
        // From the browser's side of the page, outside it: a refusal is not the page's error.
        const answer = await page.request.fetch(new URL(path, page.url()).href,
          {method, data: method === 'GET' ? undefined : '{}', failOnStatusCode: false});
        const status = answer.status();
        say({event: 'request', method, path, status});
      } else if (verb === 'text-of-page') {
        const [text, markup] = await page.evaluate(() => [document.body.innerText, document.documentElement.outerHTML]);
        say({event: 'page', text, markup});
      } else if (verb === 'load') {
        const jobs = Number(args[0]);
        const started = Date.now();
        await page.reload();
        await page.waitForFunction((n) => document.querySelectorAll('#jobs tbody tr').length === n &&
          document.querySelectorAll('#graph g.job').length === n, jobs, {timeout: 120000, polling: 10});
        const fetches = await page.evaluate(() => performance.getEntriesByType('resource')
          .filter((e) => e.name.includes('/api/')).slice(0, 2)
          .map((e) => ({name: e.name.replace(/^.*\/api\//, ''), start: Math.round(e.startTime), end: Math.round(e.responseEnd)})));
        const ready = await page.evaluate(() => Math.round(performance.now()));
        say({event: 'load', jobs, ms: Date.now() - started, fetches, ready});
      } else if (verb === 'screenshot') {
        await page.screenshot({path: args[0], fullPage: true});
        say({event: 'screenshot', file: args[0]});
      } else {
        throw new Error('unknown step ' + step);
      }
  }
}

main().catch((error) => {
  say({event: 'error', message: String(error && error.stack || error)});
  process.exit(1);
});

