// The page of kelvo-events serve. Everything the server sends is put on the page as text
// (textContent, attributes through the DOM), never as markup; the graph's SVG, made by Graphviz
// from escaped labels, is parsed as SVG and cleared of anything active before it is shown.
'use strict';

const kPollMs = 250;
let version = 0;
let graphVersion = 0;
let data = null;
let selected = null;
let detailKey = '';
let lastAnswer = 0;
let readAgoMs = 0;      // the age of the server's last reading of the chain, by its clock
let nodes = new Map();  // the graph's nodes by id
let gates = [];         // the graph's edges

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (name === 'className') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name === 'onclick') node.addEventListener('click', value);
    else node.setAttribute(name, value);
  }
  for (const child of children) node.append(child);
  return node;
}

function cssState(state) {
  return 'st-' + state.replace(/ /g, '-');
}

function ageText(ms) {
  const seconds = Math.max(0, Math.floor((Date.now() - ms) / 1000));
  if (seconds < 60) return seconds + 's ago';
  if (seconds < 3600) return Math.floor(seconds / 60) + 'm ago';
  if (seconds < 86400) return Math.floor(seconds / 3600) + 'h ago';
  return Math.floor(seconds / 86400) + 'd ago';
}

// Local time, 24-hour, with the date when it is not today: "16:02:03", "2027-01-03 16:02:03".
function timeText(ms) {
  if (ms === null || ms === undefined) return '';
  const date = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  const time = two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds());
  if (new Date().toDateString() === date.toDateString()) return time;
  return date.getFullYear() + '-' + two(date.getMonth() + 1) + '-' + two(date.getDate()) + ' ' + time;
}

function elapsedText(ms) {
  if (ms === null || ms === undefined) return '';
  if (ms < 1000) return ms + ' ms';
  const seconds = ms / 1000;
  if (seconds < 60) return seconds.toFixed(1) + ' s';
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return minutes + 'm ' + Math.round(seconds % 60) + 's';
  return Math.floor(minutes / 60) + 'h ' + (minutes % 60) + 'm';
}

function stateText(job) {
  if (job.state === 'waiting' && job.lacks.length) return 'waiting on ' + job.lacks.join(', ');
  return job.state;
}

// Graphviz's SVG, parsed as SVG: anything that could run or lead away is dropped.
function cleanSVG(text) {
  const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
  const svg = doc.documentElement;
  if (!svg || svg.nodeName !== 'svg') return null;
  for (const node of svg.querySelectorAll('script, foreignObject, a, image, use, iframe')) {
    node.replaceWith(...node.childNodes);
  }
  for (const node of svg.querySelectorAll('*')) {
    for (const attr of Array.from(node.attributes)) {
      const name = attr.name.toLowerCase();
      if (name.startsWith('on') || name === 'href' || name === 'xlink:href' || name === 'style')
        node.removeAttribute(attr.name);
    }
  }
  return document.importNode(svg, true);
}

async function loadGraph() {
  const answer = await fetch('/api/graph.svg', {cache: 'no-store'});
  if (!answer.ok) return;
  const svg = cleanSVG(await answer.text());
  const holder = document.getElementById('graph');
  holder.replaceChildren(...(svg ? [svg] : []));
  nodes = new Map();
  for (const node of holder.querySelectorAll('g.job')) {
    nodes.set(node.id, node);
    node.addEventListener('click', () => {
      const job = data && data.jobs.find((j) => j.id === node.id);
      if (job) select(job.subject);
    });
  }
  gates = Array.from(holder.querySelectorAll('g.gate'));
  paintGraph();
}

// The nodes' states, ages and edges from the latest reading, without a new layout.
function paintGraph() {
  if (!data) return;
  for (const job of data.jobs) {
    const node = nodes.get(job.id);
    if (!node) continue;
    const css = 'node job ' + cssState(job.state) + (job.subject === selected ? ' selected' : '');
    if (node.getAttribute('class') !== css) node.setAttribute('class', css);
    const texts = node.getElementsByTagName('text');
    if (texts.length >= 2) {
      const text = job.state + (job.lastEvent ? ' \u00b7 ' + ageText(job.lastEvent) : '');
      const last = texts[texts.length - 1];
      if (last.textContent !== text) last.textContent = text;
    }
  }
  const waiting = new Set(data.edges.filter((e) => e.waiting).map((e) => 'gate-' + idPart(e.waiter) + '-' + idPart(e.channel)));
  for (const edge of gates) {
    const css = 'edge gate' + (waiting.has(edge.id) ? ' waiting' : '');
    if (edge.getAttribute('class') !== css) edge.setAttribute('class', css);
  }
}

function idPart(subject) {
  return Array.from(new TextEncoder().encode(subject), (b) => b.toString(16).padStart(2, '0')).join('');
}

function renderJobs() {
  const prefix = document.getElementById('filter').value;
  const body = document.querySelector('#jobs tbody');
  const rows = [];
  for (const job of data.jobs) {
    if (!job.subject.startsWith(prefix)) continue;
    const cell = (text, className) => el('td', {className: className || (text ? '' : 'empty'), text: text || '–'});
    const row = el('tr', {className: job.subject === selected ? 'selected' : '', onclick: () => select(job.subject)},
      el('td', {className: 'subject', text: job.subject}),
      el('td', {className: 'state'}, el('span', {className: 'badge ' + cssState(job.state), text: stateText(job)})),
      cell(job.host),
      cell(timeText(job.started), job.started ? 'time' : 'empty'),
      cell(timeText(job.ended), job.ended ? 'time' : 'empty'),
      cell(job.result, job.result ? 'result' : 'empty'),
      cell(elapsedText(job.elapsedMs)),
      cell(job.waitsOn.join(', ')),
      cell(job.waitedBy.join(', ')));
    row.dataset.subject = job.subject;
    row.dataset.state = job.state;
    rows.push(row);
  }
  body.replaceChildren(...rows);
}

function renderWaiting() {
  const list = document.getElementById('waiting');
  const items = data.waiting.map((run) => {
    const lacking = run.gates.filter((g) => !g.open).map((g) => g.channel + (g.lastBeforeGate ? ' (its last event came before the gate: it does not count)' : ''));
    return el('li', {text: run.subject + ' waits since ' + timeText(run.since) + ' (' + ageText(run.since) + ') for ' +
      (lacking.join(', ') || 'nothing') + ' \u2014 run ' + run.run.slice(0, 12) + ' on ' + run.host + ', PID ' + run.pid});
  });
  list.replaceChildren(...(items.length ? items : [el('li', {className: 'empty', text: 'none'})]));
}

function select(subject) {
  selected = subject;
  detailKey = '';
  renderJobs();
  paintGraph();
  loadDetail();
}

async function loadDetail() {
  if (!selected || !data) return;
  const job = data.jobs.find((j) => j.subject === selected);
  const key = selected + '\u0000' + (job ? job.lastEvent : '');
  if (key === detailKey) return;
  detailKey = key;
  const holder = document.getElementById('detail');
  delete holder.dataset.subject;
  document.getElementById('detail-panel').hidden = false;
  document.getElementById('detail-subject').textContent = selected;
  const answer = await fetch('/api/runs?subject=' + encodeURIComponent(selected), {cache: 'no-store'});
  const body = await answer.json();
  if (key !== detailKey) return;  // another job was chosen meanwhile
  if (!answer.ok) {
    holder.replaceChildren(el('p', {text: body.error || 'not found'}));
  } else {
    holder.replaceChildren(...(body.runs.length ? body.runs.map(renderRun) : [el('p', {text: 'no events yet'})]));
  }
  holder.dataset.subject = selected;
}

function renderRun(run) {
  const parts = [el('h3', {text: run.run ? 'run ' + run.run : 'an event without a run'})];
  if (run.after.length) {
    const released = el('ul');
    for (const up of run.after) {
      const item = el('li', {text: 'released by ' + up.channel + ' #' + up.sequence});
      if (up.run) {
        item.append(' (run ' + up.run.slice(0, 12) + (up.host ? ' on ' + up.host : '') + ', ' + timeText(up.time) + ') ');
        item.append(el('button', {className: 'link', text: 'show ' + up.channel, onclick: () => select(up.channel)}));
      }
      released.append(item);
    }
    parts.push(released);
  }
  const events = el('ul');
  for (const event of run.events) {
    let text = timeText(event.time) + ' ' + event.kind;
    if (event.host) text += ' on ' + event.host;
    if (event.kind === 'started') text += ', PID ' + event.pid + ': ' + event.command.join(' ');
    if (event.comment) text += ': ' + event.comment;
    if (event.elapsedMs !== undefined) text += ' after ' + elapsedText(event.elapsedMs);
    events.append(el('li', {text}, el('pre', {text: event.raw})));
  }
  parts.push(events);
  return el('div', {className: 'run'}, ...parts);
}

// A reading older than this, by the server's own clock, is no longer followed live.
const kStaleMs = 5000;

function showFresh() {
  const fresh = document.getElementById('fresh');
  let text = 'connecting…';
  let stale = false;
  if (lastAnswer && Date.now() - lastAnswer > kStaleMs) {
    stale = true;
    text = 'no answer from the page\'s server since ' + timeText(lastAnswer);
  } else if (lastAnswer && readAgoMs > kStaleMs) {
    stale = true;
    text = 'the chain was last read ' + ageText(Date.now() - readAgoMs) + ': the event server does not answer';
  } else if (lastAnswer) {
    text = 'live';
  }
  fresh.className = 'fresh' + (stale ? ' stale' : '');
  fresh.textContent = text;
}

async function poll() {
  try {
    const answer = await fetch('/api/chain?since=' + version, {cache: 'no-store'});
    if (answer.ok) {
      const body = await answer.json();
      lastAnswer = Date.now();
      readAgoMs = Number(answer.headers.get('Kelvo-Read-Ago-Ms') || 0);
      if (!body.unchanged) {
        data = body;
        version = body.version;
        document.getElementById('where').textContent = body.where;
        renderJobs();
        renderWaiting();
        if (body.graph !== graphVersion) {
          graphVersion = body.graph;
          await loadGraph();
        } else {
          paintGraph();
        }
        loadDetail();
      }
    }
  } catch (error) {
    // The server is away for a moment; the next poll tries again and the header says so.
  }
  showFresh();
  setTimeout(poll, kPollMs);
}

document.getElementById('filter').addEventListener('input', () => data && renderJobs());
setInterval(() => { paintGraph(); showFresh(); }, 1000);
poll();
