// The instructor's controls (map --control): commands for the followed
// aircraft, each sent to the map with the secret from the page's address
// (#key=..., which the browser never sends to the server by itself) and shown
// as pending until the map says a report carried it back.
//
// Values go to the map as typed; the map reads them with the same table as
// `orbitune-peer send` and answers a refused one with the reason, shown in
// place of the outcome. Nothing is checked here that the map does not check.
'use strict';

// The secret, from the fragment of the address the map printed.
const controlKey = new URLSearchParams(location.hash.slice(1)).get('key') || '';

// The controls, in the order the panel shows them: a setting of the table
// (its name) and how it is labelled; choices come from the table itself.
const kControlGroups = [
  ['Autopilot', ['ap', 'heading', 'hdg-hold', 'altitude', 'alt-hold', 'vs', 'speed',
    'speed-hold', 'nav-hold', 'loc-hold', 'gs-hold']],
  ['Radios', ['com1', 'com1-standby', 'com2', 'com2-standby', 'nav1', 'nav1-standby', 'nav2',
    'nav2-standby', 'adf1', 'adf1-standby', 'adf2', 'adf2-standby']],
  ['Transponder and weather', ['squawk', 'xpdr-mode', 'baro']],
];

// Radios whose standby a swap exchanges with the active frequency, and how
// a report's wire value reads as the text the table takes.
const kSwaps = {
  com1: ['com1freq', 'com1sfreq', (v) => (v / 100).toFixed(2)],
  com2: ['com2freq', 'com2sfreq', (v) => (v / 100).toFixed(2)],
  nav1: ['nav1freq', 'nav1sfreq', (v) => (v / 100).toFixed(2)],
  nav2: ['nav2freq', 'nav2sfreq', (v) => (v / 100).toFixed(2)],
};

// Every command sent from this page, by the id the map gave it; the tests
// read them through window.orbituneControl.
const commands = new Map();
// Outcomes of commands this page does not know (yet): those of other pages,
// and ours when the outcome outran the reply. A few are enough.
const unclaimed = new Map();
const kUnclaimedKept = 32;
const statusOf = new Map();  // setting name -> its status element

function showOutcome(element, text, kind) {
  element.textContent = text;
  element.className = `outcome ${kind}`;
}

// Sends `settings` for the followed aircraft; `shownAt` are the status
// elements of the controls involved.
async function sendCommand(settings, shownAt) {
  const a = window.orbituneMap.followed();
  if (!a || !a.position) {
    for (const e of shownAt) showOutcome(e, 'no aircraft followed', 'refused');
    return;
  }
  for (const e of shownAt) showOutcome(e, 'sending…', 'pending');
  let reply = null;
  let status = 0;
  try {
    const response = await fetch('/control', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Orbitune-Key': controlKey},
      body: JSON.stringify({aircraft: a.id, settings}),
      cache: 'no-store',
    });
    status = response.status;
    reply = await response.json().catch(() => null);
  } catch (e) {
    for (const element of shownAt) showOutcome(element, 'the map did not answer', 'refused');
    return;
  }
  if (status !== 202 || !reply) {
    const why = reply && reply.error ? reply.error : `refused (${status})`;
    for (const e of shownAt) showOutcome(e, why, 'refused');
    commands.set(`refused-${commands.size}`, {settings, aircraft: a.id, state: 'refused', status, why});
    return;
  }
  const command = {id: reply.id, settings, aircraft: a.id, state: 'pending',
    waiting_for: reply.waiting_for, shownAt};
  commands.set(reply.id, command);
  const early = unclaimed.get(reply.id);
  unclaimed.delete(reply.id);
  if (early) settle(command, early);
  else for (const e of shownAt) showOutcome(e, `pending: ${reply.waiting_for.join(', ')}`, 'pending');
}

function settle(command, outcome) {
  command.state = outcome.state;
  if (outcome.state === 'done') {
    for (const e of command.shownAt) showOutcome(e, `done in ${outcome.seconds.toFixed(1)} s`, 'done');
  } else {
    for (const e of command.shownAt) showOutcome(e, 'not reported back', 'not-reported');
  }
}

function onCommandOutcome(message) {
  const command = commands.get(message.id);
  if (command) {
    settle(command, message);
    return;
  }
  unclaimed.set(message.id, message);
  if (unclaimed.size > kUnclaimedKept) unclaimed.delete(unclaimed.keys().next().value);
}

function controlRow(setting) {
  const row = document.createElement('div');
  row.className = 'control';
  const label = document.createElement('label');
  label.textContent = setting.name;
  label.title = setting.help;
  let input;
  if (setting.choices.length) {
    input = document.createElement('select');
    for (const c of setting.choices) input.append(new Option(c, c));
  } else {
    input = document.createElement('input');
    input.placeholder = setting.value_name;
    input.size = 8;
  }
  input.id = `control-${setting.name}`;
  label.htmlFor = input.id;
  const button = document.createElement('button');
  button.type = 'submit';
  button.textContent = 'Set';
  const status = document.createElement('span');
  status.className = 'outcome';
  status.id = `outcome-${setting.name}`;
  statusOf.set(setting.name, status);
  const form = document.createElement('form');
  form.append(label, input, button);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    sendCommand({[setting.name]: input.value}, [status]);
  });
  row.append(form, status);
  if (kSwaps[setting.name]) {
    const swap = document.createElement('button');
    // Not a submit button: a click would also send the form's own value.
    swap.type = 'button';
    swap.textContent = '⇄';
    swap.title = `swap ${setting.name} with its standby`;
    swap.id = `swap-${setting.name}`;
    swap.addEventListener('click', () => swapRadio(setting.name));
    form.append(swap);
  }
  return row;
}

// The module has no swap of its own: one command sets the active frequency
// to the standby the last report showed, and the standby to the active.
function swapRadio(name) {
  const a = window.orbituneMap.followed();
  const shownAt = [statusOf.get(name)];
  if (!a || !a.full) {
    showOutcome(shownAt[0], a ? 'no whole report yet' : 'no aircraft followed', 'refused');
    return;
  }
  const [active, standby, text] = kSwaps[name];
  const settings = {[name]: text(a.full[standby]), [`${name}-standby`]: text(a.full[active])};
  if (statusOf.has(`${name}-standby`)) shownAt.push(statusOf.get(`${name}-standby`));
  sendCommand(settings, shownAt);
}

function buildControls(config) {
  const panel = document.getElementById('control');
  if (!config.control) return;
  panel.hidden = false;
  if (!controlKey) {
    panel.querySelector('.control-note').textContent =
        'Open the address with #key=… that the map printed to send commands.';
    return;
  }
  const byName = new Map(config.control_settings.map((s) => [s.name, s]));
  for (const [title, names] of kControlGroups) {
    const group = document.createElement('fieldset');
    const legend = document.createElement('legend');
    legend.textContent = title;
    group.append(legend);
    for (const n of names) if (byName.has(n)) group.append(controlRow(byName.get(n)));
    panel.append(group);
  }
}

document.addEventListener('orbitune-events', (e) => {
  if (!document.getElementById('control').dataset.built) {
    document.getElementById('control').dataset.built = 'yes';
    buildControls(window.orbituneMap.config());
  }
  e.detail.addEventListener('command', (m) => onCommandOutcome(JSON.parse(m.data)));
});

Object.defineProperty(window, 'orbituneControl', {
  get: () => ({
    key: controlKey !== '',
    commands: [...commands.values()].map((c) => ({
      id: c.id ?? null, aircraft: c.aircraft, settings: c.settings, state: c.state,
      why: c.why ?? null})),
    outcomes: Object.fromEntries([...statusOf].map(([n, e]) => [n, e.textContent])),
  }),
});
