// The live map. Events carry position reports and flight plans in the JSON
// `orbitune-peer watch --json` prints; every key the page reads is named in
// KEY alone, so a renamed field is a one-line change here.
'use strict';

const KEY = {
  // position report
  lat: 'lat', lon: 'lon', elev: 'elev', psi: 'psi', gs: 'gs', ias: 'ias', vvifpm: 'vvifpm',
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
};
const get = (message, name) => message[KEY[name]];

const TRAIL_MS = 5 * 60 * 1000;  // the trail shows the last five minutes
const TRAIL_SPACING_MS = 500;    // at 18 reports a second, every report would be wasted detail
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
let config = {tiles: '', tiles_attribution: '', no_data_after_ms: 2000};
let map, aircraft, trailLine, planLine, activeLegLine, directLine, waypointLayer, graticule;
let lastPosition = null;
let lastPacketAt = null;  // performance.now() of the last report
let staleFromServer = false;
let positionsReceived = 0;
let trail = [];  // [lat, lon, t]
let plan = null;  // {names, types, latlngs, cleg}
let building = null;  // a plan arriving in several route messages: {cleg, points}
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

function noData() {
  return lastPacketAt === null || staleFromServer ||
      performance.now() - lastPacketAt > config.no_data_after_ms;
}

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

// ----- aircraft and trail

// The symbol first (it is the part that turns), then the alerting code's
// label, which stays upright.
const AIRCRAFT_SVG =
    '<svg width="32" height="32" viewBox="0 0 32 32"><path d="M16 2 L18 12 L29 18 L29 20 L18 17 ' +
    'L17.5 25 L21 28 L21 29.5 L16 28 L11 29.5 L11 28 L14.5 25 L14 17 L3 20 L3 18 L14 12 Z"/></svg>' +
    '<span class="squawk-label"></span>';

function drawAircraft(p) {
  const latlng = [get(p, 'lat'), get(p, 'lon')];
  if (!aircraft) {
    aircraft = L.marker(latlng, {
      interactive: false, keyboard: false, zIndexOffset: 1000,
      icon: L.divIcon({className: 'aircraft', html: AIRCRAFT_SVG, iconSize: [32, 32]}),
    }).addTo(map);
    map.setView(latlng, 10);
  } else {
    aircraft.setLatLng(latlng);
  }
  const element = aircraft.getElement();
  element.firstChild.style.transform = `rotate(${get(p, 'psi')}deg)`;
  const code = get(p, 'xpderc');
  const alert = ALERT_SQUAWKS[code];
  element.classList.toggle('squawk-alert', Boolean(alert));
  const label = element.querySelector('.squawk-label');
  const labelText = alert ? squawk(code) : '';
  if (label.textContent !== labelText) label.textContent = labelText;

  const now = performance.now();
  if (trail.length === 0 || now - trail.at(-1)[2] >= TRAIL_SPACING_MS) trail.push([...latlng, now]);
  while (trail.length && now - trail[0][2] > TRAIL_MS) trail.shift();
  trailLine.setLatLngs([...trail.map((t) => [t[0], t[1]]), latlng]);

  if (document.getElementById('follow').checked && !map.getBounds().pad(-0.2).contains(latlng)) {
    map.panTo(latlng, {animate: false});
  }
}

// ----- flight plan

// A route message carries up to 50 waypoints; a longer plan comes in
// segments, starting with segment 0. A message that does not continue the plan
// being gathered (one was lost) drops it until the next segment 0. A message
// whose points already make up the whole plan replaces the plan at once.
function onRoute(message) {
  const points = get(message, 'points') || [];
  const segment = get(message, 'segment') ?? 0;
  const total = get(message, 'nopoints') ?? points.length;
  if (segment === 0) building = {cleg: get(message, 'cleg'), points: []};
  if (!building || building.points.length !== segment * POINTS_PER_ROUTE_MESSAGE) {
    building = null;
    return;
  }
  building.points.push(...points);
  if (building.points.length >= total) {
    setPlan(building.cleg, building.points.slice(0, total));
    building = null;
  }
}

function setPlan(cleg, points) {
  plan = {
    names: points.map((w) => String(get(w, 'name'))),
    types: points.map((w) => get(w, 'type')),
    latlngs: points.map((w) => [get(w, 'plat'), get(w, 'plon')]),
    cleg,
  };
  planLine.setLatLngs(plan.latlngs);
  const c = plan.cleg;
  activeLegLine.setLatLngs(c >= 1 && c < plan.latlngs.length ? [plan.latlngs[c - 1], plan.latlngs[c]] : []);
  waypointLayer.clearLayers();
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
  if (!aircraft && plan.latlngs.length) map.fitBounds(L.latLngBounds(plan.latlngs).pad(0.1));
  drawNext();
}

function activeWaypoint() {
  if (!plan || !lastPosition || !(plan.cleg >= 0 && plan.cleg < plan.latlngs.length)) return null;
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
  const here = [get(lastPosition, 'lat'), get(lastPosition, 'lon')];
  const {nm, bearing} = distanceAndBearing(here, next.latlng);
  directLine.setLatLngs([here, next.latlng]);
  shown.next = {name: next.name, nm, bearing};
  setText('next', `${next.name}  ${nm.toFixed(1)} nm  ${heading(bearing)}°`);
}

// ----- panel

function drawPanel(p) {
  const alt = get(p, 'elev') * config.feet_per_metre;
  const gs = get(p, 'gs') * config.knots_per_metre_per_second;
  shown = {...shown, alt_ft: alt, gs_kt: gs, ias_kt: get(p, 'ias'), vs_fpm: get(p, 'vvifpm'),
           heading: get(p, 'psi')};
  const ident = [get(p, 'callsign'), get(p, 'tailno'), get(p, 'icao')].filter((s) => s).join(' ');
  setText('ident', ident || '—');
  setText('alt', `${Math.round(alt)} ft`);
  setText('gs', `${Math.round(gs)} kt`);
  setText('ias', `${Math.round(get(p, 'ias'))} kt`);
  setText('vs', `${Math.round(get(p, 'vvifpm'))} fpm`);
  setText('hdg', `${heading(get(p, 'psi'))}°`);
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
  const missing = noData();
  document.body.classList.toggle('no-data', missing);
  setText('status', missing ? 'NO DATA' : 'live');
  setText('age', lastPacketAt === null ? 'never' :
      `${((performance.now() - lastPacketAt) / 1000).toFixed(1)} s ago`);
  publishState();
}

// A small picture of what is drawn, for tests and for anyone curious in the
// browser's console.
function publishState() {
  let drawn = null;
  if (aircraft) {
    const at = aircraft.getLatLng();
    const rotation = /rotate\(([-0-9.e+]+)deg\)/.exec(aircraft.getElement().firstChild.style.transform);
    drawn = {lat: at.lat, lon: at.lng, heading: rotation ? Number(rotation[1]) : null,
             squawk_alert: aircraft.getElement().classList.contains('squawk-alert')};
  }
  window.orbituneState = {
    no_data: noData(),
    stale_from_server: staleFromServer,
    positions_received: positionsReceived,
    last_packet_age_ms: lastPacketAt === null ? null : performance.now() - lastPacketAt,
    aircraft: drawn,
    trail_points: trailLine ? trailLine.getLatLngs().length : 0,
    graticule_lines: graticule ? graticule.getLayers().filter((l) => l instanceof L.Polyline).length : 0,
    plan: plan && {
      names: plan.names,
      types: plan.types,
      legs: plan.names.slice(1).map((to, i) => [plan.names[i], to]),
      cleg: plan.cleg,
      drawn_points: planLine.getLatLngs().length,
      waypoint_symbols: waypointLayer.getLayers().length,
    },
    panel: shown,
  };
}

// ----- the event stream

function onPosition(message) {
  lastPosition = message;
  lastPacketAt = performance.now();
  staleFromServer = false;
  positionsReceived += 1;
  drawAircraft(message);
  drawPanel(message);
  drawNext();
  drawFreshness();
}

function connect() {
  const events = new EventSource('/events');
  events.addEventListener('position', (e) => onPosition(JSON.parse(e.data)));
  events.addEventListener('route', (e) => { onRoute(JSON.parse(e.data)); publishState(); });
  // Sent with a replayed position: how long ago it really arrived.
  events.addEventListener('age', (e) => { lastPacketAt = performance.now() - Number(e.data); drawFreshness(); });
  events.addEventListener('stale', () => { staleFromServer = true; drawFreshness(); });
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
  L.control.scale({position: 'bottomleft'}).addTo(map);
  graticule = L.layerGroup().addTo(map);
  planLine = L.polyline([], {color: '#7b2d8e', weight: 2, interactive: false}).addTo(map);
  activeLegLine = L.polyline([], {color: '#e040fb', weight: 5, interactive: false}).addTo(map);
  directLine = L.polyline([], {color: '#e040fb', weight: 1, dashArray: '4 4', interactive: false}).addTo(map);
  // Over the plan, which it mostly follows.
  trailLine = L.polyline([], {color: '#0a3d91', weight: 3, opacity: 0.8, interactive: false}).addTo(map);
  waypointLayer = L.layerGroup().addTo(map);
  map.on('moveend', drawGraticule);
  drawGraticule();
  setInterval(drawFreshness, 200);
  drawFreshness();
  connect();
}

start();
