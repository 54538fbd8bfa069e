// What the emulated host knows of the module's reads: the kind of every
// variable token (BCD radios as int32, the rest float64) and the result kind
// of every calculator expression. A scenario is checked against this
// catalogue, and the panel services answer in the kinds it names.
#include <cstdint>
#include <optional>
#include <string>

#include "tools/host/aircraft.h"

namespace orbitune::host {
namespace {

// The kind of every module variable the module reads: BCD radios as int32,
// everything else float64.
struct TokenKind {
  std::uint32_t token;
  bool bcd;
};
constexpr TokenKind kTokens[] = {
    {0x41, false},  {0x47, false},  {0x4A, false},  {0x48, false},  {0x4E, false},  {0x50, false},
    {0x56, false},  {0x52, false},  {0x6A, false},  {0x67, false},  {0x6B, false},  {0x6C, false},
    {0x6D, false},  {0x6F, false},  {0x70, false},  {0x7B, false},  {0x73, false},  {0x75, false},
    {0x74, false},  {0x76, false},  {0x69, false},  {0x318, false}, {0x77, false},  {0x78, false},
    {0x2D, false},  {0x36, false},  {0x143, false}, {0x145, false}, {0x148, false}, {0x14B, false},
    {0x155, false}, {0x315, false}, {0x40, false},  {0x157, false}, {0x158, false}, {0x18, true},
    {0x1B, true},   {0x17, true},   {0x366, true},  {0x269, true},  {0x367, true},  {0x368, true},
    {0x369, true},  {0x26, true},
};

struct ExpressionKind {
  const char* text;
  ResultKind kind;
};
constexpr ExpressionKind kExpressions[] = {
    {"(A:ATC ID,string)", ResultKind::text},
    {"(A:ATC MODEL,string)", ResultKind::text},
    {"(A:ATC FLIGHT NUMBER,string)", ResultKind::text},
    {"(A:GROUND VELOCITY,knots)", ResultKind::f64},
    {"(A:AIRSPEED INDICATED,knots)", ResultKind::f64},
    {"(A:AIRSPEED TRUE,knots)", ResultKind::f64},
    {"(A:KOHLSMAN SETTING HG, inHg)", ResultKind::f64},
    {"(A:GPS DRIVES NAV1,Bool)", ResultKind::i32},
    {"(A:ADF ACTIVE FREQUENCY:1, KHz)", ResultKind::f64},
    {"(A:ADF ACTIVE FREQUENCY:2, KHz)", ResultKind::f64},
    {"(A:DESIGN SPEED VS0, Knots)", ResultKind::f64},
    {"(A:DESIGN SPEED VS1, Knots)", ResultKind::f64},
    {"(A:DESIGN SPEED VC, Knots)", ResultKind::f64},
    {"(A:AIRSPEED BARBER POLE, Knots)", ResultKind::f64},
    {"(A:MACH MAX OPERATE, Mach)", ResultKind::f64},
    {"(E:ZULU TIME,Seconds)", ResultKind::i32},
    {"(E:LOCAL TIME,Seconds)", ResultKind::i32},
    {"(A:FUEL TOTAL CAPACITY,Gallons)", ResultKind::f64},
    {"(A:FUEL TOTAL QUANTITY WEIGHT,Pounds)", ResultKind::f64},
    {"(A:TOTAL WEIGHT,Pounds)", ResultKind::f64},
    {"(A:EMPTY WEIGHT,Pounds)", ResultKind::f64},
    {"(A:AUTOPILOT FLIGHT DIRECTOR PITCH,Radians)", ResultKind::f64},
    {"(A:AUTOPILOT FLIGHT DIRECTOR BANK,Radians)", ResultKind::f64},
    {"(A:PLANE ALTITUDE,Feet)", ResultKind::f64},
    {"(A:PLANE ALT ABOVE GROUND,Feet)", ResultKind::f64},
    {"(A:AMBIENT DENSITY,Slugs per cubic feet)", ResultKind::f64},
    {"(A:SIGMA SQRT,Number)", ResultKind::f64},
    {"(A:BAROMETER PRESSURE,Milibars)", ResultKind::f64},
};

}  // namespace

bool is_bcd_token(std::uint32_t token) {
  for (const TokenKind& t : kTokens)
    if (t.token == token) return t.bcd;
  return false;
}

bool is_known_token(std::uint32_t token) {
  for (const TokenKind& t : kTokens)
    if (t.token == token) return true;
  return false;
}

std::optional<ResultKind> known_expression_kind(const std::string& text) {
  for (const ExpressionKind& e : kExpressions)
    if (text == e.text) return e.kind;
  return std::nullopt;
}

}  // namespace orbitune::host
