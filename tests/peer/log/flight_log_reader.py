#!/usr/bin/python3
"""Reads a flight log back with readers that are not orbitune-peer's and
prints what they found as one JSON object:

    {"tracks": {NAME: [{"time": ..., "lat": ..., "lon": ..., "alt_m": ...,
                        "speed_mps": ..., "course_deg": ...}, ...]}, "waypoints": [...]}

GPX and KML go through gpsbabel (converted to GPX 1.1, whose tracks this
script then walks); tracks are named as gpsbabel names them. GPX's speed and
course sit in an extension gpsbabel does not interpret, so they are read from
the file itself with ElementTree. CSV goes through the csv module and
GeoJSON through the json module; their tracks are named by their sender
column or property. Any reader's complaint ends the script with status 1.

usage: flight_log_reader.py gpx|kml|csv|geojson FILE
"""

import csv
import json
import subprocess
import sys
import xml.etree.ElementTree as ET

GPX = "{http://www.topografix.com/GPX/1/1}"
TPX = "{http://www.garmin.com/xmlschemas/TrackPointExtension/v2}"


def number(text):
    """A point's number, or None where it has none (a plan's path has no ele)."""
    return None if text is None else float(text)


def utc_ms(text):
    """A gpsbabel time in the form every log writes, milliseconds always shown:
    gpsbabel leaves out a fraction of zero (12:00:05Z for 12:00:05.000Z)."""
    if text is None or "." in text or not text.endswith("Z"):
        return text
    return text[:-1] + ".000Z"


def gpsbabel_tracks(fmt, path):
    converted = subprocess.run(
        ["gpsbabel", "-w", "-t", "-i", fmt, "-f", path, "-o", "gpx,gpxver=1.1", "-F", "-"],
        capture_output=True, text=True, check=False)
    if converted.returncode != 0 or converted.stderr.strip():
        sys.exit(f"gpsbabel: status {converted.returncode}: {converted.stderr.strip()}")
    root = ET.fromstring(converted.stdout)
    tracks = {}
    for trk in root.iter(GPX + "trk"):
        name = trk.findtext(GPX + "name")
        if name in tracks:
            sys.exit(f"gpsbabel found two tracks named {name!r}")
        tracks[name] = [{
            "time": utc_ms(pt.findtext(GPX + "time")),
            "lat": float(pt.get("lat")),
            "lon": float(pt.get("lon")),
            "alt_m": number(pt.findtext(GPX + "ele")),
        } for pt in trk.iter(GPX + "trkpt")]
    waypoints = [wpt.findtext(GPX + "name") for wpt in root.iter(GPX + "wpt")]
    return tracks, waypoints


def gpx_extensions(path, tracks):
    root = ET.parse(path).getroot()
    for trk in root.iter(GPX + "trk"):
        points = tracks[trk.findtext(GPX + "name")]
        ours = list(trk.iter(GPX + "trkpt"))
        if len(ours) != len(points):
            sys.exit("gpsbabel and ElementTree count different points")
        for point, pt in zip(points, ours):
            ext = pt.find(f"{GPX}extensions/{TPX}TrackPointExtension")
            point["speed_mps"] = float(ext.findtext(TPX + "speed"))
            point["course_deg"] = float(ext.findtext(TPX + "course"))


def csv_tracks(path):
    tracks = {}
    with open(path, newline="", encoding="ascii") as f:
        rows = list(csv.reader(f, strict=True))
    header = rows[0]
    for row in rows[1:]:
        if len(row) != len(header):
            sys.exit(f"a row of {len(row)} fields under a header of {len(header)}: {row}")
        r = dict(zip(header, row))
        tracks.setdefault(r["sender"], []).append({
            "time": r["time_utc"], "lat": float(r["lat_deg"]), "lon": float(r["lon_deg"]),
            "alt_m": float(r["alt_m"]), "speed_mps": float(r["gs_mps"]),
            "course_deg": float(r["heading_deg_true"]), "callsign": r["callsign"]})
    return tracks, header


def geojson_tracks(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    if doc.get("type") != "FeatureCollection":
        sys.exit("not a FeatureCollection")
    tracks = {}
    for feature in doc["features"]:
        geometry, props = feature["geometry"], feature["properties"]
        if feature["type"] != "Feature" or geometry["type"] != "Point":
            sys.exit(f"not a Point feature: {feature}")
        lon, lat, alt = geometry["coordinates"]
        tracks.setdefault(props["sender"], []).append({
            "time": props["time"], "lat": lat, "lon": lon, "alt_m": alt,
            "speed_mps": props["gs_mps"], "course_deg": props["heading_deg_true"],
            "callsign": props["callsign"]})
    return tracks


def main():
    fmt, path = sys.argv[1], sys.argv[2]
    result = {}
    if fmt in ("gpx", "kml"):
        result["tracks"], result["waypoints"] = gpsbabel_tracks(fmt, path)
        if fmt == "gpx":
            gpx_extensions(path, result["tracks"])
    elif fmt == "csv":
        result["tracks"], result["header"] = csv_tracks(path)
    elif fmt == "geojson":
        result["tracks"] = geojson_tracks(path)
    else:
        sys.exit(f"unknown format {fmt}")
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
