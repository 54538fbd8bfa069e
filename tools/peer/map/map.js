// The live map. Events carry position reports and flight plans in the JSON
// `orbitune-peer watch --json` prints, each naming its aircraft by its sender
// ("from"); every key the page reads is named in KEY alone, so a renamed
// field is a one-line change here. Every aircraft is drawn; one of them is
// followed, and the panel and the flight plan are that one's.
'use strict';

const KEY = {
  // position report
  lat: 'lat', lon: 'lon', elev: 'elev', psi: 'psi', psiMagnetic: 'psi_magnetic', gs: 'gs', ias: 'ias', vvifpm: 'vvifpm',
  tailno: 'Tailno', callsign: 'CallSign', icao: 'ICAO',
  fdmode: 'fdmode', hdgst: 'hdgst', altst: 'altst', vsst: 'vsst', lnavst: 'lnavst',
  locst: 'locst', gsst: 'gsst', speedst: 'speedst', speedismach: 'speedismach',
  altdial: 'altdial', hdgdial: 'hdgdial', speeddial: 'speeddial', vspeeddial: 'vspeeddial',
  com1freq: 'com1freq', com1sfreq: 'com1sfreq', com2freq: 'com2freq', com2sfreq: 'com2sfreq',
  nav1freq: 'nav1freq', nav1sfreq: 'nav1sfreq', nav2freq: 'nav2freq', nav2sfreq: 'nav2sfreq',
  adf1freq: 'adf1freq', adf2freq: 'adf2freq', xpderc: 'xpderc', xpdermode: 'xpdermode',
  // flight plan
  cleg: 'cleg', points: 'points', type: 'TYPE', name: 'NAME', plat: 'LAT', plon: 'LON',
  nopoints: 'nopoints', segment: 'segment',
  // every message
  from: 'from',
};
const get = (message, name) => message[KEY[name]];

// The trail's length and spacing are the server's (config.json), which keeps
// the trail a page gets when it opens.
const POINTS_PER_ROUTE_MESSAGE = 50;
const EARTH_RADIUS_M = 6371008.8;
const METRES_PER_NM = 1852;

// Waypoint symbols by TYPE, as the module assigns it from the identifier.
const SYMBOLS = {
  0x1: '<circle cx="9" cy="9" r="6"/>',                               // airport
  0x4: '<polygon points="9,2 15,5.5 15,12.5 9,16 3,12.5 3,5.5"/>',    // VOR / NDB
  0x200: '<polygon points="9,2 16,15 2,15"/>',                        // intersection
  0x800: '<rect x="4" y="4" width="10" height="10"/>',                // user coordinates
};
const OTHER_SYMBOL = '<circle cx="9" cy="9" r="3"/>';

// The codes a pilot sets to say something is wrong; a controller's screen
// flags them, and so does this one, on the panel and on the aircraft.
const ALERT_SQUAWKS = {7500: 'HIJACK', 7600: 'RADIO FAILURE', 7700: 'EMERGENCY'};

// Replaced by /config.json, which also carries the unit factors the tools use.
let config = {tiles: '', tiles_attribution: '', no_data_after_ms: 2000, follow_first: [],
              trail_seconds: 300, trail_spacing_ms: 1000};
let map, planLine, activeLegLine, directLine, waypointLayer, graticule;
// Every aircraft by its sender, in the order first heard: {id, order,
// position (its last report, whole or brief), full (its last whole report:
// the server sends them only of the followed aircraft), lastPacketAt (performance.now() of its last report), staleFromServer,
// positions, trail ([lat, lon, t]), plan ({names, types, latlngs, cleg}),
// building (a plan arriving in several route messages: {cleg, points}),
// marker, trailLine, item (its entry in the list)}.
const fleet = new Map();
let nextOrder = 0;
let followedId = null;
let chosen = false;  // the followed aircraft was chosen on the page, not by the rules below
let fleetStatus = {aircraft: 0, max_aircraft: 0, left_out: 0};
let viewSet = false;  // the view was set on the first aircraft or plan
let shown = {};   // the panel's values as displayed, in panel units

const pad = (n, width) => String(Math.trunc(n)).padStart(width, '0');
const mhz = (h) => `${Math.trunc(h / 100)}.${pad(Math.abs(h % 100), 2)}`;
const heading = (deg) => pad(((Math.round(deg) % 360) + 360) % 360 || 360, 3);
const rad = (deg) => deg * Math.PI / 180;
// The report carries the code's four digits as a decimal number (7700), so a
// code with leading zeros arrives as 21 for 0021.
const squawk = (code) => (Number.isInteger(code) && code >= 0 && code <= 9999 ? pad(code, 4) : String(code));

function distanceAndBearing(from, to) {
  const [f1, f2] = [rad(from[0]), rad(to[0])];
  const dl = rad(to[1] - from[1]);
  const a = Math.sin((f2 - f1) / 2) ** 2 + Math.cos(f1) * Math.cos(f2) * Math.sin(dl / 2) ** 2;
  const nm = 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(a))) / METRES_PER_NM;
  const y = Math.sin(dl) * Math.cos(f2);
  const x = Math.cos(f1) * Math.sin(f2) - Math.sin(f1) * Math.cos(f2) * Math.cos(dl);
  return {nm, bearing: (Math.atan2(y, x) * 180 / Math.PI + 360) % 360};
}

function setText(id, text) {
  const element = document.getElementById(id);
  if (element.textContent !== text) element.textContent = text;
}

const followed = () => fleet.get(followedId) || null;

function noData(a = followed()) {
  return !a || a.lastPacketAt === null || a.staleFromServer ||
      performance.now() - a.lastPacketAt > config.no_data_after_ms;
}

const ageSeconds = (a) => (a.lastPacketAt === null ? null : (performance.now() - a.lastPacketAt) / 1000);
const ident = (p) => [get(p, 'callsign'), get(p, 'tailno'), get(p, 'icao')].filter((s) => s).join(' ');
// The data tag's name: call sign, else tail number, as a controller's tag.
const tagName = (p) => get(p, 'callsign') || get(p, 'tailno') || get(p, 'icao') || '?';

// ----- graticule: latitude and longitude lines with labels, for a map with no tiles

const GRATICULE_STEPS = [30, 10, 5, 2, 1, 0.5, 0.25, 0.1, 0.05, 0.02, 0.01];

function drawGraticule() {
  graticule.clearLayers();
  const b = map.getBounds();
  const span = Math.max(b.getNorth() - b.getSouth(), (b.getEast() - b.getWest()) / 2);
  const step = GRATICULE_STEPS.find((s) => span / s >= 3) || GRATICULE_STEPS.at(-1);
  const decimals = (String(step).split('.')[1] || '').length;
  const style = {color: '#7d8b96', weight: 1, opacity: 0.6, interactive: false};
  const label = (latlng, text) => L.marker(latlng, {
    interactive: false, keyboard: false,
    icon: L.divIcon({className: 'graticule-label', html: text, iconAnchor: [-2, -2]}),
  }).addTo(graticule);
  const south = Math.max(-90, Math.floor(b.getSouth() / step) * step);
  const west = Math.floor(b.getWest() / step) * step;
  for (let lat = south; lat <= Math.min(90, b.getNorth()); lat += step) {
    L.polyline([[lat, b.getWest()], [lat, b.getEast()]], style).addTo(graticule);
    const text = `${Math.abs(lat).toFixed(decimals)}°${lat < 0 ? 'S' : 'N'}`;
    label([lat, b.getWest()], text);
  }
  for (let lon = west; lon <= b.getEast(); lon += step) {
    L.polyline([[b.getSouth(), lon], [b.getNorth(), lon]], style).addTo(graticule);
    const wrapped = ((lon + 540) % 360) - 180;
    const text = `${Math.abs(wrapped).toFixed(decimals)}°${wrapped < 0 ? 'W' : 'E'}`;
    label([b.getNorth(), lon], text);
  }
}

// ----- scale: nautical miles over kilometres

// Leaflet's scale knows metres and miles; a pilot reads nautical miles.
const NauticalScale = L.Control.Scale.extend({
  _addScales(options, className, container) {
    this._nScale = L.DomUtil.create('div', className, container);
    L.Control.Scale.prototype._addScales.call(this, options, className, container);
  },
  _updateScales(maxMetres) {
    L.Control.Scale.prototype._updateScales.call(this, maxMetres);
    const maxNm = maxMetres / METRES_PER_NM;
    if (!maxNm) return;
    // 1, 2, 3 or 5 times a power of ten, as Leaflet rounds its own, but
    // also below one (Leaflet's never goes there: it switches to metres).
    const pow10 = 10 ** Math.floor(Math.log10(maxNm));
    const d = maxNm / pow10;
    const nm = Number(((d >= 5 ? 5 : d >= 3 ? 3 : d >= 2 ? 2 : 1) * pow10).toPrecision(3));
    this._updateScale(this._nScale, `${nm} NM`, nm / maxNm);
  },
});

function drawnScale() {
  return [...document.querySelectorAll('.leaflet-control-scale-line')].map((line) => ({
    text: line.textContent, width_px: parseFloat(line.style.width),
  }));
}

// ----- aircraft and trails

// The symbol first (it is the part that turns), then the alerting code's
// label and the data tag, which stay upright.
const AIRCRAFT_SVG =
    '<svg width="32" height="32" viewBox="0 0 32 32"><path d="M16 2 L18 12 L29 18 L29 20 L18 17 ' +
    'L17.5 25 L21 28 L21 29.5 L16 28 L11 29.5 L11 28 L14.5 25 L14 17 L3 20 L3 18 L14 12 Z"/></svg>' +
    '<span class="squawk-label"></span><span class="tag"><b></b><br><span></span></span>';

function aircraftOf(id) {
  let a = fleet.get(id);
  if (!a) {
    a = {id, order: nextOrder++, position: null, full: null, lastPacketAt: null, staleFromServer: false,
         positions: 0, trail: [], trailFromServer: 0, plan: null, building: null, marker: null,
         trailLine: null, item: null};
    a.trailLine = L.polyline([], {className: 'trail', weight: 2, opacity: 0.6,
                                  interactive: false}).addTo(map);
    a.item = document.createElement('li');
    a.item.innerHTML = '<span class="name"></span> <span class="sender"></span> <span class="state"></span>';
    a.item.querySelector('.sender').textContent = id;
    a.item.addEventListener('click', () => follow(id, true));
    const list = document.getElementById('fleet');
    const after = [...list.children].find((li) => fleet.get(li.dataset.id)?.order > a.order);
    a.item.dataset.id = id;
    list.insertBefore(a.item, after || null);
    fleet.set(id, a);
  }
  return a;
}

function drop(id) {
  const a = fleet.get(id);
  if (!a) return;
  if (a.marker) a.marker.remove();
  a.trailLine.remove();
  a.item.remove();
  fleet.delete(id);
  if (id === followedId) {
    followedId = null;
    chosen = false;
    showFollowed();
  }
}

function trimTrail(a, now) {
  const limit = config.trail_seconds * 1000;
  while (a.trail.length && now - a.trail[0][2] > limit) a.trail.shift();
}

function drawAircraft(a) {
  const p = a.position;
  const latlng = [get(p, 'lat'), get(p, 'lon')];
  if (!a.marker) {
    a.marker = L.marker(latlng, {
      keyboard: false, title: a.id,
      icon: L.divIcon({className: 'aircraft', html: AIRCRAFT_SVG, iconSize: [32, 32]}),
    }).addTo(map);
    a.marker.on('click', () => follow(a.id, true));
  } else {
    a.marker.setLatLng(latlng);
  }
  const element = a.marker.getElement();
  element.firstChild.style.transform = `rotate(${get(p, 'psi')}deg)`;
  const code = get(p, 'xpderc');
  const alert = ALERT_SQUAWKS[code];
  element.classList.toggle('squawk-alert', Boolean(alert));
  element.classList.toggle('followed', a.id === followedId);
  const label = element.querySelector('.squawk-label');
  const labelText = alert ? squawk(code) : '';
  if (label.textContent !== labelText) label.textContent = labelText;
  drawTag(a);

  const now = performance.now();
  if (a.trail.length === 0 || now - a.trail.at(-1)[2] >= config.trail_spacing_ms) a.trail.push([...latlng, now]);
  trimTrail(a, now);
  a.trailLine.setLatLngs([...a.trail.map((t) => [t[0], t[1]]), latlng]);
}

// The tag beside the symbol and the aircraft's entry in the list: its name,
// altitude, ground speed and vertical speed, or how long ago it was last
// heard.
function drawTag(a) {
  const p = a.position;
  const stale = noData(a);
  const age = ageSeconds(a);
  const name = p ? tagName(p) : '?';
  const climb = p ? Math.round(get(p, 'vvifpm')) : 0;
  const figures = p ? `${Math.round(get(p, 'elev') * config.feet_per_metre)} ft ` +
      `${Math.round(get(p, 'gs') * config.knots_per_metre_per_second)} kt ` +
      `${climb > 0 ? '+' : ''}${climb} fpm` : '';
  const state = stale ? `stale ${age === null ? '' : `${Math.round(age)} s`}` : '';
  const code = p ? get(p, 'xpderc') : null;
  const alert = ALERT_SQUAWKS[code];
  if (a.marker) {
    const element = a.marker.getElement();
    element.classList.toggle('stale', stale);
    const tag = element.querySelector('.tag');
    const line = stale ? state : figures;
    if (tag.firstChild.textContent !== name) tag.firstChild.textContent = name;
    if (tag.lastChild.textContent !== line) tag.lastChild.textContent = line;
  }
  const item = a.item;
  const itemName = p ? ident(p) || name : '—';
  if (item.firstChild.textContent !== itemName) item.firstChild.textContent = itemName;
  const itemState = [alert ? `${squawk(code)} ${alert}` : '', stale ? state : figures]
      .filter((s) => s).join('  ');
  const stateSpan = item.lastChild;
  if (stateSpan.textContent !== itemState) stateSpan.textContent = itemState;
  item.classList.toggle('stale', stale);
  item.classList.toggle('squawk-alert', Boolean(alert));
  item.classList.toggle('followed', a.id === followedId);
}

// ----- which aircraft is followed

// Chosen on the page, it stays followed until it is forgotten. Otherwise the
// first of the modules the map asked for reports that is live (or, all quiet,
// the one already followed), strangers never; with none asked for, the one
// already followed while it is live, else the first live one heard.
function pickFollowed() {
  if (chosen && fleet.has(followedId)) return;
  chosen = false;
  const live = (a) => !noData(a);
  const current = followed();
  let pick;
  if (config.follow_first.length) {
    const preferred = config.follow_first.map((id) => fleet.get(id)).filter((a) => a && a.position);
    pick = preferred.find(live) || (current && preferred.includes(current) ? current : preferred[0]);
  } else if (current && live(current)) {
    return;
  } else {
    // Map keeps the order of insertion, which is the order first heard.
    const heard = [...fleet.values()].filter((a) => a.position);
    pick = heard.find(live) || current || heard[0];
  }
  if ((pick?.id ?? null) !== followedId) follow(pick ? pick.id : null, false);
}

function follow(id, byUser) {
  if (byUser && !fleet.has(id)) return;
  chosen = byUser;
  const before = followed();
  const changed = id !== followedId;
  followedId = id;
  if (before) drawTag(before);
  if (changed) {
    // Its whole reports stop now; what is left of them would soon be old.
    if (before) before.full = null;
    reopenSoon();
  }
  showFollowed();
}

// Everything drawn for the followed aircraft alone: the plan, the panel, the
// highlight, and the view.
function showFollowed() {
  const a = followed();
  for (const other of fleet.values()) {
    other.trailLine.getElement?.()?.classList.toggle('followed', other === a);
    if (other.marker) other.marker.getElement().classList.toggle('followed', other === a);
    other.item.classList.toggle('followed', other === a);
  }
  drawPlan(a && a.plan);
  if (a && a.position) {
    // Until the stream reopened for it sends its first whole report.
    if (a.full) drawPanel(a.full);
    else clearPanel();
    const latlng = [get(a.position, 'lat'), get(a.position, 'lon')];
    if (!viewSet) {
      map.setView(latlng, 10);
      viewSet = true;
    } else if (document.getElementById('follow').checked) {
      map.panTo(latlng, {animate: false});
    }
  } else {
    clearPanel();
  }
  drawNext();
  drawFreshness();
}

// ----- flight plan

// A route message carries up to 50 waypoints; a longer plan comes in
// segments, starting with segment 0. A message that does not continue the plan
// being gathered (one was lost) drops it until the next segment 0. A message
// whose points already make up the whole plan replaces the plan at once.
function onRoute(message) {
  const a = aircraftOf(get(message, 'from'));
  const points = get(message, 'points') || [];
  const segment = get(message, 'segment') ?? 0;
  const total = get(message, 'nopoints') ?? points.length;
  if (segment === 0) a.building = {cleg: get(message, 'cleg'), points: []};
  if (!a.building || a.building.points.length !== segment * POINTS_PER_ROUTE_MESSAGE) {
    a.building = null;
    return;
  }
  a.building.points.push(...points);
  if (a.building.points.length >= total) {
    const done = a.building.points.slice(0, total);
    a.plan = {
      names: done.map((w) => String(get(w, 'name'))),
      types: done.map((w) => get(w, 'type')),
      latlngs: done.map((w) => [get(w, 'plat'), get(w, 'plon')]),
      cleg: a.building.cleg,
    };
    a.building = null;
    if (a.id === followedId) {
      drawPlan(a.plan);
      drawNext();
    }
  }
  pickFollowed();
}

function drawPlan(plan) {
  planLine.setLatLngs(plan ? plan.latlngs : []);
  waypointLayer.clearLayers();
  if (!plan) {
    activeLegLine.setLatLngs([]);
    return;
  }
  const c = plan.cleg;
  activeLegLine.setLatLngs(c >= 1 && c < plan.latlngs.length ? [plan.latlngs[c - 1], plan.latlngs[c]] : []);
  plan.latlngs.forEach((latlng, i) => {
    const symbol = SYMBOLS[plan.types[i]] || OTHER_SYMBOL;
    const name = plan.names[i].replace(/[&<>"]/g, (ch) => `&#${ch.charCodeAt(0)};`);
    L.marker(latlng, {
      interactive: false, keyboard: false,
      icon: L.divIcon({
        className: `waypoint${i === c ? ' active' : ''}`, iconSize: [80, 34], iconAnchor: [40, 9],
        html: `<svg class="symbol" width="18" height="18" viewBox="0 0 18 18">${symbol}</svg>` +
            `<span class="name">${name}</span>`,
      }),
    }).addTo(waypointLayer);
  });
  if (!viewSet && plan.latlngs.length) map.fitBounds(L.latLngBounds(plan.latlngs).pad(0.1));
}

function activeWaypoint() {
  const a = followed();
  const plan = a && a.plan;
  if (!plan || !a.position || !(plan.cleg >= 0 && plan.cleg < plan.latlngs.length)) return null;
  return {name: plan.names[plan.cleg], latlng: plan.latlngs[plan.cleg]};
}

function drawNext() {
  const next = activeWaypoint();
  if (!next) {
    directLine.setLatLngs([]);
    shown.next = null;
    setText('next', '—');
    return;
  }
  const p = followed().position;
  const here = [get(p, 'lat'), get(p, 'lon')];
  const {nm, bearing} = distanceAndBearing(here, next.latlng);
  directLine.setLatLngs([here, next.latlng]);
  shown.next = {name: next.name, nm, bearing};
  setText('next', `${next.name}  ${nm.toFixed(1)} NM  ${heading(bearing)}°T`);
}

// ----- panel

const PANEL_FIELDS = ['alt', 'gs', 'ias', 'vs', 'hdg', 'ap', 'modes', 'dials', 'com1', 'com2',
                      'nav1', 'nav2', 'adf1', 'adf2', 'xpdr'];

function clearPanel() {
  shown = {};
  setText('ident', '—');
  setText('sender', '');
  for (const id of PANEL_FIELDS) setText(id, '—');
  document.getElementById('xpdr').classList.remove('squawk-alert');
}

function drawPanel(p) {
  const alt = get(p, 'elev') * config.feet_per_metre;
  const gs = get(p, 'gs') * config.knots_per_metre_per_second;
  shown = {...shown, alt_ft: alt, gs_kt: gs, ias_kt: get(p, 'ias'), vs_fpm: get(p, 'vvifpm'),
           heading: get(p, 'psi'), heading_magnetic: get(p, 'psiMagnetic'), ident: ident(p),
           from: get(p, 'from')};
  setText('ident', ident(p) || '—');
  setText('sender', get(p, 'from') || '');
  setText('alt', `${Math.round(alt)} ft`);
  setText('gs', `${Math.round(gs)} kt`);
  setText('ias', `${Math.round(get(p, 'ias'))} kt`);
  setText('vs', `${Math.round(get(p, 'vvifpm'))} fpm`);
  // Magnetic as a pilot flies it, true as the chart is drawn.
  const magnetic = get(p, 'psiMagnetic');
  setText('hdg', `${magnetic === undefined ? '' : `${heading(magnetic)}°M `}${heading(get(p, 'psi'))}°T`);
  setText('ap', ['off', 'FD', 'on'][get(p, 'fdmode')] ?? '?');
  const modes = [['hdgst', 'HDG'], ['altst', 'ALT'], ['vsst', 'VS'], ['lnavst', 'NAV'],
                 ['locst', 'LOC'], ['gsst', 'GS']].filter(([k]) => get(p, k)).map(([, n]) => n);
  const speedst = get(p, 'speedst');
  const mach = get(p, 'speedismach') !== 0;
  if (speedst === 1) modes.push('SPD armed');
  else if (speedst) modes.push(mach ? 'MACH' : 'SPD');
  setText('modes', modes.join(' ') || 'none');
  const speed = mach ? `M${get(p, 'speeddial').toFixed(2)}` : `${Math.round(get(p, 'speeddial'))} kt`;
  setText('dials', `ALT ${Math.round(get(p, 'altdial'))}  HDG ${heading(get(p, 'hdgdial'))}  ` +
                   `SPD ${speed}  VS ${Math.round(get(p, 'vspeeddial'))}`);
  const pair = (active, standby) => `${mhz(get(p, active))} / ${mhz(get(p, standby))}`;
  setText('com1', pair('com1freq', 'com1sfreq'));
  setText('com2', pair('com2freq', 'com2sfreq'));
  setText('nav1', pair('nav1freq', 'nav1sfreq'));
  setText('nav2', pair('nav2freq', 'nav2sfreq'));
  setText('adf1', `${get(p, 'adf1freq')} kHz`);
  setText('adf2', `${get(p, 'adf2freq')} kHz`);
  const code = get(p, 'xpderc');
  const alert = ALERT_SQUAWKS[code] ?? null;
  shown.squawk = squawk(code);
  shown.squawk_alert = alert;
  setText('xpdr', `${squawk(code)}${alert ? ` ${alert}` : ''} mode ${get(p, 'xpdermode')}`);
  document.getElementById('xpdr').classList.toggle('squawk-alert', Boolean(alert));
}

function drawFreshness() {
  const a = followed();
  const missing = noData();
  document.body.classList.toggle('no-data', missing);
  setText('status', missing ? 'NO DATA' : fleetStatus.replay ? 'replay' : 'live');
  setText('age', !a || a.lastPacketAt === null ? 'never' : `${ageSeconds(a).toFixed(1)} s ago`);
  const s = fleetStatus;
  setText('fleet-status', `${fleet.size} aircraft` + (s.left_out > 0 ?
      ` — ${s.left_out} reports of other aircraft left out: the map keeps ${s.max_aircraft}` : ''));
  document.getElementById('fleet-status').classList.toggle('left-out', s.left_out > 0);
  // A recorded flight: the capture's own clock (UTC), not this machine's.
  const replay = s.replay;
  document.getElementById('replay').hidden = !replay;
  if (replay) {
    const at = `${String(replay.time).replace('T', ' ').replace(/\.\d+Z$/, '')} UTC`;
    setText('replay', replay.ended ? `${replay.file}: replay ended at ${at}` :
        `${replay.file}: replay ×${replay.speed}, ${at}`);
  }
}

// A small picture of what is drawn, for tests and for anyone curious in the
// browser's console.
function drawnAircraft(a) {
  if (!a || !a.marker) return null;
  const at = a.marker.getLatLng();
  const element = a.marker.getElement();
  const rotation = /rotate\(([-0-9.e+]+)deg\)/.exec(element.firstChild.style.transform);
  return {lat: at.lat, lon: at.lng, heading: rotation ? Number(rotation[1]) : null,
          squawk_alert: element.classList.contains('squawk-alert'),
          stale: element.classList.contains('stale'),
          tag: element.querySelector('.tag').innerText};
}

function pageState() {
  const a = followed();
  const plan = a && a.plan;
  return {
    no_data: noData(),
    stale_from_server: a ? a.staleFromServer : false,
    positions_received: a ? a.positions : 0,
    last_packet_age_ms: !a || a.lastPacketAt === null ? null : performance.now() - a.lastPacketAt,
    aircraft: drawnAircraft(a),
    trail_points: a ? a.trailLine.getLatLngs().length : 0,
    graticule_lines: graticule ? graticule.getLayers().filter((l) => l instanceof L.Polyline).length : 0,
    geography: Geography.state(),
    scale: drawnScale(),
    plan: plan && {
      names: plan.names,
      types: plan.types,
      legs: plan.names.slice(1).map((to, i) => [plan.names[i], to]),
      cleg: plan.cleg,
      drawn_points: planLine.getLatLngs().length,
      waypoint_symbols: waypointLayer.getLayers().length,
    },
    panel: shown,
    followed: followedId,
    chosen,
    fleet: [...fleet.values()].sort((x, y) => x.order - y.order).map((f) => ({
      from: f.id, drawn: drawnAircraft(f), no_data: noData(f), trail_points: f.trailLine.getLatLngs().length,
      trail_from_server: f.trailFromServer,
      listed: f.item.innerText, list_alert: f.item.classList.contains('squawk-alert'),
    })),
    list: [...document.getElementById('fleet').children].map((li) => li.dataset.id),
    status: fleetStatus,
  };
}
// Worked out when read: with hundreds of aircraft it is not free.
Object.defineProperty(window, 'orbituneState', {get: () => (map ? pageState() : null)});

// ----- the event stream

// How old each replayed position really is (ms), from the "age" event sent
// just before it to a page that opens.
const replayAges = new Map();

// A whole report ("position"), or a brief one ("track") of an aircraft the
// page does not follow.
// An age before it says it is not news: sent to a page that opens, or whole
// again to a page that has it brief and now follows its aircraft (which does
// not count it twice).
function onPosition(message, whole) {
  const a = aircraftOf(get(message, 'from'));
  const age = replayAges.get(a.id);
  const again = age !== undefined && a.position !== null;
  a.position = message;
  if (whole) a.full = message;
  a.lastPacketAt = performance.now() - (age ?? 0);
  replayAges.delete(a.id);
  if (!again) {
    a.staleFromServer = false;
    a.positions += 1;
  }
  drawAircraft(a);
  pickFollowed();
  if (a.id === followedId) {
    if (whole) drawPanel(message);
    drawNext();
    if (document.getElementById('follow').checked &&
        !map.getBounds().pad(-0.2).contains(a.marker.getLatLng())) {
      map.panTo(a.marker.getLatLng(), {animate: false});
    }
  }
  drawFreshness();
}

// Sent to a page that opens: the trail the server kept, each point with its
// age in ms.
function onTrail(message) {
  const a = aircraftOf(get(message, 'from'));
  const now = performance.now();
  a.trail = message.points.map(([lat, lon, ageMs]) => [lat, lon, now - ageMs]);
  a.trailFromServer = message.points.length;
  trimTrail(a, now);
  a.trailLine.setLatLngs(a.trail.map((t) => [t[0], t[1]]));
}

// The aircraft the server keeps: any other is gone.
function onRoster(message) {
  const kept = new Set(message.aircraft);
  for (const id of [...fleet.keys()]) if (!kept.has(id)) drop(id);
  pickFollowed();
  drawFreshness();
}

function withAircraft(handler) {
  return (e) => {
    const message = JSON.parse(e.data);
    const a = fleet.get(get(message, 'from'));
    if (a) {
      handler(a, message);
      drawTag(a);
    }
    pickFollowed();
    drawFreshness();
  };
}

// What control.js reads: the followed aircraft and the map's config; it
// hears each event stream as it opens.
window.orbituneMap = {followed: () => followed(), config: () => config};

// The stream names the aircraft followed, whose reports it sends whole (the
// others' brief), so following another reopens it. It then starts where the
// last one ended (the id the last event of each write carries): only what
// changed since comes, not every trail again.
let events = null;
let lastEventId = '';
let reconnectTimer = null;

// Not at once: a follow that changes while a write is being handled (the
// first report of a page just opened) lets the rest of that write, and its
// id, arrive first; and choices made in quick succession reopen it once.
function reopenSoon() {
  clearTimeout(reconnectTimer);
  reconnectTimer = setTimeout(connect, 100);
}

function connect() {
  if (events) events.close();
  clearTimeout(reconnectTimer);
  const query = new URLSearchParams({follow: followedId ?? ''});
  if (lastEventId) query.set('since', lastEventId);
  const source = new EventSource(`/events?${query}`);
  events = source;
  document.dispatchEvent(new CustomEvent('orbitune-events', {detail: source}));
  const on = (name, handler) => source.addEventListener(name, (e) => {
    handler(e);
    if (e.lastEventId) lastEventId = e.lastEventId;
  });
  on('position', (e) => onPosition(JSON.parse(e.data), true));
  on('track', (e) => onPosition(JSON.parse(e.data), false));
  on('route', (e) => onRoute(JSON.parse(e.data)));
  on('trail', (e) => onTrail(JSON.parse(e.data)));
  on('roster', (e) => onRoster(JSON.parse(e.data)));
  on('age', (e) => {
    const m = JSON.parse(e.data);
    replayAges.set(get(m, 'from'), m.ms);
  });
  on('stale', withAircraft((a) => { a.staleFromServer = true; }));
  on('status', (e) => { fleetStatus = JSON.parse(e.data); drawFreshness(); });
  // control.js handles these; heard here too, for the id of a write that
  // ends with one.
  on('command', () => {});
  // The browser retries a broken connection by itself, but not a refusal
  // (a full server answers 503): that is retried here.
  source.addEventListener('error', () => {
    if (source === events && source.readyState === EventSource.CLOSED) {
      reconnectTimer = setTimeout(connect, 2000);
    }
  });
}

async function start() {
  try {
    const response = await fetch('/config.json', {cache: 'no-store'});
    if (response.ok) config = {...config, ...(await response.json())};
  } catch (e) {
    // Without the factors the panel reads NaN rather than a guess; the map still works.
  }
  map = L.map('map', {worldCopyJump: true}).setView([20, 0], 2);
  if (config.tiles) {
    L.tileLayer(config.tiles, {attribution: config.tiles_attribution, maxZoom: 19}).addTo(map);
  }
  new NauticalScale({position: 'bottomleft', imperial: false}).addTo(map);
  if (!config.tiles) Geography.load(map);
  graticule = L.layerGroup().addTo(map);
  planLine = L.polyline([], {color: '#7b2d8e', weight: 2, interactive: false}).addTo(map);
  activeLegLine = L.polyline([], {color: '#e040fb', weight: 5, interactive: false}).addTo(map);
  directLine = L.polyline([], {color: '#e040fb', weight: 1, dashArray: '4 4', interactive: false}).addTo(map);
  waypointLayer = L.layerGroup().addTo(map);
  map.on('moveend', drawGraticule);
  drawGraticule();
  // Ages and staleness move on with no event at all.
  setInterval(() => {
    pickFollowed();
    for (const a of fleet.values()) drawTag(a);
    drawFreshness();
  }, 200);
  drawFreshness();
  connect();
}

start();
