// The position record's fields in wire order, each with its wire type and
// unit: the one table from which the record's offsets, its encoder and
// decoder, and the companion tool's view of it by field name are all made. A
// field's offset is where the previous one ends; the sizes are those of the
// types.
//
//   i32, u32  little-endian 32-bit integers, signed and unsigned
//   f32, f64  little-endian IEEE 754 floats
//   text8, text16  fixed text fields, zero-padded, no terminator when full
//
// The unit is the word docs/protocol.md's field table uses, so the document
// can be compared with it: "" for a field without one (unused, reserved, the
// header); "flag", "enum", "bits", "text" and "code" for what is no quantity;
// "host" for a value passed on unconverted in whatever unit the host reports.
// Meanings are beside the members of PositionPacket, which is checked against
// this table member by member.
#pragma once

// X(name, type, unit) for every field, message_id first and ihg last.
#define ORBITUNE_POSITION_FIELDS(X)    \
  /* header */                         \
  X(message_id, i32, "")               \
  X(version, i32, "")                  \
  /* aircraft (acf_set) */             \
  X(Tailno, text8, "text")             \
  X(ICAO, text8, "text")               \
  X(CallSign, text8, "text")           \
  X(Source, text16, "text")            \
  X(LandingG, i32, "flag")             \
  X(PBreak, f32, "flag")               \
  X(Flaps, f32, "fraction")            \
  X(SBreak, f32, "flag")               \
  /* position (pos_set) */             \
  X(lat, f64, "degrees")               \
  X(lon, f64, "degrees")               \
  X(elev, f64, "metres")               \
  X(theta, f32, "degrees")             \
  X(phi, f32, "degrees")               \
  X(psi, f32, "degrees")               \
  X(free, f32, "")                     \
  X(mvar, f32, "degrees")              \
  X(alpha, f32, "degrees")             \
  X(beta, f32, "degrees")              \
  X(gs, f32, "m/s")                    \
  X(ias, f32, "knots")                 \
  X(mach, f32, "Mach")                 \
  X(tas, f32, "m/s")                   \
  X(alti, f32, "inHg")                 \
  X(vvifpm, f32, "ft/min")             \
  X(wspeed, f32, "host")               \
  X(wdir, f32, "degrees")              \
  X(otemp, f32, "host")                \
  /* autopilot (ap_set) */             \
  X(altdial, f32, "feet")              \
  X(holddial, f32, "feet")             \
  X(vnavdial, f32, "")                 \
  X(speeddial, f32, "knots or Mach")   \
  X(hdgdial, f32, "degrees")           \
  X(vspeeddial, f32, "ft/min")         \
  X(fdmode, i32, "enum")               \
  X(speedismach, i32, "flag")          \
  X(speedst, i32, "enum")              \
  X(lnavst, i32, "enum")               \
  X(vnavst, i32, "")                   \
  X(hdgst, i32, "enum")                \
  X(locst, i32, "enum")                \
  X(altst, i32, "enum")                \
  X(vsst, i32, "enum")                 \
  X(gsst, i32, "enum")                 \
  X(obs1p, f32, "degrees")             \
  X(lcst, i32, "enum")                 \
  X(obs2p, f32, "degrees")             \
  X(n1status, i32, "enum")             \
  X(apsource, i32, "enum")             \
  X(mfdmode, i32, "")                  \
  X(mfdshow, i32, "")                  \
  X(mfdrange, f32, "")                 \
  /* radios (rad_set) */               \
  X(nav1pwr, i32, "flag")              \
  X(nav2pwr, i32, "flag")              \
  X(com1pwr, i32, "flag")              \
  X(com2pwr, i32, "flag")              \
  X(adf1pwr, i32, "flag")              \
  X(adf2pwr, i32, "flag")              \
  X(dmepwr, i32, "flag")               \
  X(gpspwr, i32, "flag")               \
  X(nav1freq, i32, "10 kHz")           \
  X(nav2freq, i32, "10 kHz")           \
  X(com1freq, i32, "10 kHz")           \
  X(com2freq, i32, "10 kHz")           \
  X(adf1freq, i32, "kHz")              \
  X(adf2freq, i32, "kHz")              \
  X(dmefreq, i32, "")                  \
  X(nav1sfreq, i32, "10 kHz")          \
  X(nav2sfreq, i32, "10 kHz")          \
  X(com1sfreq, i32, "10 kHz")          \
  X(com2sfreq, i32, "10 kHz")          \
  X(adf1sfreq, i32, "kHz")             \
  X(adf2sfreq, i32, "kHz")             \
  X(dmesfreq, i32, "")                 \
  X(xpderc, i32, "code")               \
  X(xpdermode, i32, "")                \
  X(xpdersqk, i32, "")                 \
  X(radaux1, i32, "")                  \
  X(radaux2, i32, "")                  \
  /* set words */                      \
  X(acf_set, u32, "bits")              \
  X(pos_set, u32, "bits")              \
  X(ap_set, u32, "bits")               \
  X(rad_set, u32, "bits")              \
  X(reserved1, i32, "")                \
  X(reserved2, i32, "")                \
  /* performance */                    \
  X(vso, f32, "knots")                 \
  X(vs, f32, "knots")                  \
  X(vfe, f32, "knots")                 \
  X(vno, f32, "")                      \
  X(vne, f32, "knots")                 \
  X(mmo, f32, "Mach")                  \
  /* time and weight */                \
  X(zulusecs, f32, "s")                \
  X(localsecs, f32, "s")               \
  X(maxfuel, f32, "gal × 6.84")        \
  X(totfuel, f32, "kg")                \
  X(payloadweight, f32, "lb")          \
  X(totalweight, f32, "lb")            \
  /* flight director and atmosphere */ \
  X(fdpitch, f32, "degrees")           \
  X(fdroll, f32, "degrees")            \
  X(msl, f32, "metres")                \
  X(agl, f32, "metres")                \
  X(rho, f32, "kg/m³")                 \
  X(sigma, f32, "ratio")               \
  X(speed_sound_ms, f32, "")           \
  X(ihg, f32, "inHg")
