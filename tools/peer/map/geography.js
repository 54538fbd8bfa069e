// The map's own geography, for a map with no tile server: land and its
// coastline, lakes, country and state borders and airports, from
// /geography.json (the format is described in scripts/make_geography.py).
// Drawn in a pane under the aircraft, their trails and the plan.
'use strict';

const Geography = (() => {
  // Large airports get a symbol from this zoom, medium ones two levels later;
  // their ICAO codes appear two levels after their symbols, when a few of
  // them fill the screen rather than hundreds.
  const LARGE_AIRPORT_ZOOM = 6;
  const MEDIUM_AIRPORT_ZOOM = 8;
  const LABEL_ZOOM_AFTER = 2;
  // Natural Earth cuts land along the 180th meridian; that edge is no coast.
  const ANTIMERIDIAN = 179.999;

  let layers = null;
  let airports = [];
  let airportLayer = null;
  let labelsShown = 0;

  function decode(flat, step) {
    const points = [];
    let x = 0;
    let y = 0;
    for (let i = 0; i + 1 < flat.length; i += 2) {
      x += flat[i];
      y += flat[i + 1];
      points.push([y * step, x * step]);
    }
    return points;
  }

  function coastOf(rings) {
    const lines = [];
    for (const ring of rings) {
      let line = [];
      for (let i = 0; i < ring.length; i++) {
        const next = ring[(i + 1) % ring.length];
        if (Math.abs(ring[i][1]) >= ANTIMERIDIAN && Math.abs(next[1]) >= ANTIMERIDIAN) {
          if (line.length >= 2) lines.push(line);
          line = [];
          continue;
        }
        if (!line.length) line.push(ring[i]);
        line.push(next);
      }
      if (line.length >= 2) lines.push(line);
    }
    return lines;
  }

  function drawAirports(map) {
    airportLayer.clearLayers();
    labelsShown = 0;
    const zoom = map.getZoom();
    if (zoom < LARGE_AIRPORT_ZOOM) return;
    const bounds = map.getBounds().pad(0.1);
    for (const [icao, lat, lon, large] of airports) {
      const from = large ? LARGE_AIRPORT_ZOOM : MEDIUM_AIRPORT_ZOOM;
      if (zoom < from || !bounds.contains([lat, lon])) continue;
      const labelled = zoom >= from + LABEL_ZOOM_AFTER;
      L.circleMarker([lat, lon], {
        pane: 'geography', radius: large ? 4 : 3, className: 'geo-airport', interactive: false,
      }).addTo(airportLayer);
      if (labelled) {
        L.marker([lat, lon], {
          pane: 'geography', interactive: false, keyboard: false,
          icon: L.divIcon({className: 'airport-label', html: icao, iconSize: null, iconAnchor: [-6, 6]}),
        }).addTo(airportLayer);
        labelsShown += 1;
      }
    }
  }

  // Returns once the layers are on the map, or at once when the file is missing
  // (the map then keeps its grid alone).
  async function load(map) {
    const pane = map.createPane('geography');
    pane.style.zIndex = 250;  // over tiles (200), under trails and plan (400)
    let data;
    try {
      const response = await fetch('/geography.json');
      if (!response.ok) return;
      data = await response.json();
    } catch (e) {
      return;
    }
    const step = data.step;
    const renderer = L.svg({pane: 'geography'});
    const style = (className, extra) => ({renderer, className, interactive: false, ...extra});
    const land = data.land.map((r) => decode(r, step));
    layers = {
      land: L.polygon(land, style('geo-land', {stroke: false, fillOpacity: 1})),
      lakes: L.polygon(data.lakes.map((r) => decode(r, step)), style('geo-lake', {stroke: false, fillOpacity: 1})),
      coast: L.polyline(coastOf(land), style('geo-coast', {weight: 1})),
      states: L.polyline(data.states.map((l) => decode(l, step)), style('geo-state', {weight: 1})),
      borders: L.polyline(data.borders.map((l) => decode(l, step)), style('geo-border', {weight: 1.5})),
    };
    for (const layer of Object.values(layers)) layer.addTo(map);
    airports = data.airports;
    airportLayer = L.layerGroup().addTo(map);
    map.on('moveend', () => drawAirports(map));
    drawAirports(map);
    document.body.classList.add('geography');
  }

  // What is drawn, for tests and the curious: each layer's path as drawn
  // (its length in characters: empty when out of view) and the airports.
  function state() {
    if (!layers) return null;
    const drawn = {};
    for (const [name, layer] of Object.entries(layers)) {
      drawn[name] = (layer.getElement()?.getAttribute('d') || '').length;
    }
    const labels = airportLayer.getLayers().filter((l) => l instanceof L.Marker)
        .map((l) => l.getElement().textContent);
    return {paths: drawn, airport_symbols: airportLayer.getLayers().length - labelsShown, airport_labels: labels,
            airports_known: airports.length};
  }

  return {load, state};
})();
