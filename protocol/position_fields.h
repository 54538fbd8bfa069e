// The position record's fields in wire order, each with its wire type: the
// one table from which the record's offsets, its encoder and decoder, and the
// companion tool's view of it by field name are all made. A field's offset is
// where the previous one ends; the sizes are those of the types.
//
//   i32, u32  little-endian 32-bit integers, signed and unsigned
//   f32, f64  little-endian IEEE 754 floats
//   text8, text16  fixed text fields, zero-padded, no terminator when full
//
// Units and meanings are beside the members of PositionPacket, which is
// checked against this table member by member.
#pragma once

// X(name, type) for every field, message_id first and ihg last.
#define ORBITUNE_POSITION_FIELDS(X)    \
  /* header */                         \
  X(message_id, i32)                   \
  X(version, i32)                      \
  /* aircraft (acf_set) */             \
  X(Tailno, text8)                     \
  X(ICAO, text8)                       \
  X(CallSign, text8)                   \
  X(Source, text16)                    \
  X(LandingG, i32)                     \
  X(PBreak, f32)                       \
  X(Flaps, f32)                        \
  X(SBreak, f32)                       \
  /* position (pos_set) */             \
  X(lat, f64)                          \
  X(lon, f64)                          \
  X(elev, f64)                         \
  X(theta, f32)                        \
  X(phi, f32)                          \
  X(psi, f32)                          \
  X(free, f32)                         \
  X(mvar, f32)                         \
  X(alpha, f32)                        \
  X(beta, f32)                         \
  X(gs, f32)                           \
  X(ias, f32)                          \
  X(mach, f32)                         \
  X(tas, f32)                          \
  X(alti, f32)                         \
  X(vvifpm, f32)                       \
  X(wspeed, f32)                       \
  X(wdir, f32)                         \
  X(otemp, f32)                        \
  /* autopilot (ap_set) */             \
  X(altdial, f32)                      \
  X(holddial, f32)                     \
  X(vnavdial, f32)                     \
  X(speeddial, f32)                    \
  X(hdgdial, f32)                      \
  X(vspeeddial, f32)                   \
  X(fdmode, i32)                       \
  X(speedismach, i32)                  \
  X(speedst, i32)                      \
  X(lnavst, i32)                       \
  X(vnavst, i32)                       \
  X(hdgst, i32)                        \
  X(locst, i32)                        \
  X(altst, i32)                        \
  X(vsst, i32)                         \
  X(gsst, i32)                         \
  X(obs1p, f32)                        \
  X(lcst, i32)                         \
  X(obs2p, f32)                        \
  X(n1status, i32)                     \
  X(apsource, i32)                     \
  X(mfdmode, i32)                      \
  X(mfdshow, i32)                      \
  X(mfdrange, f32)                     \
  /* radios (rad_set) */               \
  X(nav1pwr, i32)                      \
  X(nav2pwr, i32)                      \
  X(com1pwr, i32)                      \
  X(com2pwr, i32)                      \
  X(adf1pwr, i32)                      \
  X(adf2pwr, i32)                      \
  X(dmepwr, i32)                       \
  X(gpspwr, i32)                       \
  X(nav1freq, i32)                     \
  X(nav2freq, i32)                     \
  X(com1freq, i32)                     \
  X(com2freq, i32)                     \
  X(adf1freq, i32)                     \
  X(adf2freq, i32)                     \
  X(dmefreq, i32)                      \
  X(nav1sfreq, i32)                    \
  X(nav2sfreq, i32)                    \
  X(com1sfreq, i32)                    \
  X(com2sfreq, i32)                    \
  X(adf1sfreq, i32)                    \
  X(adf2sfreq, i32)                    \
  X(dmesfreq, i32)                     \
  X(xpderc, i32)                       \
  X(xpdermode, i32)                    \
  X(xpdersqk, i32)                     \
  X(radaux1, i32)                      \
  X(radaux2, i32)                      \
  /* set words */                      \
  X(acf_set, u32)                      \
  X(pos_set, u32)                      \
  X(ap_set, u32)                       \
  X(rad_set, u32)                      \
  X(reserved1, i32)                    \
  X(reserved2, i32)                    \
  /* performance */                    \
  X(vso, f32)                          \
  X(vs, f32)                           \
  X(vfe, f32)                          \
  X(vno, f32)                          \
  X(vne, f32)                          \
  X(mmo, f32)                          \
  /* time and weight */                \
  X(zulusecs, f32)                     \
  X(localsecs, f32)                    \
  X(maxfuel, f32)                      \
  X(totfuel, f32)                      \
  X(payloadweight, f32)                \
  X(totalweight, f32)                  \
  /* flight director and atmosphere */ \
  X(fdpitch, f32)                      \
  X(fdroll, f32)                       \
  X(msl, f32)                          \
  X(agl, f32)                          \
  X(rho, f32)                          \
  X(sigma, f32)                        \
  X(speed_sound_ms, f32)               \
  X(ihg, f32)
