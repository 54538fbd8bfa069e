// Scenario files of the emulated host: every key read into the right kind of
// host value, and every mistake reported with the file, the place and what is
// wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

#include "protocol/little_endian.h"
#include "tools/host/scenario.h"

namespace orbitune::host {
namespace {

// Each key of the document is checked against the host kind it ends up as: float64, int32 or text
// for variables and expressions, the split whole and fraction fields for waypoints, and a kind
// plus fields for each action.
TEST(ScenarioParse, ReadsEveryKeyIntoItsHostKind) {
  const Scenario s = parse_scenario(R"j({
    "vars": {"0x47": 4451000.5, "0x18": 6144, "0x26": 30464, "0x4A": 3500, "0x1234": 7,
             "4661": 2.25, "0x269": 4294967295},
    "expressions": {"(A:ATC ID,string)": "N123AB", "(A:GROUND VELOCITY,knots)": 120,
                    "(A:GPS DRIVES NAV1,Bool)": 1, "(A:MY OWN,Number)": -3,
                    "(A:MY TEXT,string)": "x", "(A:MY FLOAT,Number)": 0.5},
    "gps": {"active": 1, "waypoints": [
      {"ident": "KSEA", "lat": 47.45, "lon": -122.31, "alt_m": 131.0},
      {"ident": "WP2", "lat_units": 10001750.5, "lon_units48": 140737488355328,
       "alt_units": -100.25}]},
    "aircraft": "fly",
    "actions": [{"at": 3, "click": true},
                {"at": 4, "click": {"x": 90, "y": 5, "flags": 536870912}},
                {"at": 4, "click": {"x": 10, "y": 11}},
                {"at": 5, "service": 12},
                {"at": 6, "vars": {"0x6B": 270.0}},
                {"at": 7, "expressions": {"(A:ATC ID,string)": "D-EFGH"}},
                {"at": 8, "gps": null},
                {"at": 9, "pause_s": 61}]})j",
                                    "doc.json");

  // Seven entries, because each key names a distinct token: "4661" is decimal 4661, which is
  // 0x1235, so it does not collide with "0x1234".
  ASSERT_EQ(s.vars.size(), 7u);
  // nlohmann orders an object's members by key text.
  auto var = [&](std::uint32_t token) {
    // A linear search by token, because the stored order follows the key text and not the token's
    // value.
    for (const VarSetting& v : s.vars)
      if (v.token == token) return v.value;
    // ADD_FAILURE records the miss without stopping the test, and the empty HostValue returned
    // makes the comparison that follows fail as well.
    ADD_FAILURE() << "no token " << token;
    return HostValue{};
  };
  // A known float64 variable keeps its fractional value unchanged.
  EXPECT_EQ(var(0x47), HostValue::of_f64(4451000.5));
  EXPECT_EQ(var(0x18), HostValue::of_i32(6144));  // BCD radio: an int32
  // 30464 and 0x7700 are the same number, so the integer is stored as given, just as an int32.
  EXPECT_EQ(var(0x26), HostValue::of_i32(0x7700));
  EXPECT_EQ(var(0x4A), HostValue::of_f64(3500.0))  // an integer for a float64 variable
      << "altitude is read as float64 by the module";
  EXPECT_EQ(var(0x1234), HostValue::of_i32(7));   // unknown token: integers stay int32
  EXPECT_EQ(var(4661), HostValue::of_f64(2.25));  // a decimal token; unknown, so kept as given
  EXPECT_EQ(var(0x269), HostValue::of_i32(-1));   // an unsigned BCD word wraps to int32

  // Same linear lookup as for variables, keyed by the expression text.
  auto expression = [&](const std::string& text) {
    for (const ExpressionSetting& e : s.expressions)
      if (e.text == text) return e.value;
    ADD_FAILURE() << "no expression " << text;
    return HostValue{};
  };
  // Known expressions take their kind from the host, so the integer 120 for ground velocity
  // becomes a float64 and the Bool's 1 stays an int32.
  EXPECT_EQ(expression("(A:ATC ID,string)"), HostValue::of_text("N123AB"));
  EXPECT_EQ(expression("(A:GROUND VELOCITY,knots)"), HostValue::of_f64(120.0));
  EXPECT_EQ(expression("(A:GPS DRIVES NAV1,Bool)"), HostValue::of_i32(1));
  // Unknown expressions keep the JSON kind: -3 is an integer so int32, "x" is text, and 0.5 is
  // float64.
  EXPECT_EQ(expression("(A:MY OWN,Number)"), HostValue::of_i32(-3));
  EXPECT_EQ(expression("(A:MY TEXT,string)"), HostValue::of_text("x"));
  EXPECT_EQ(expression("(A:MY FLOAT,Number)"), HostValue::of_f64(0.5));

  // A "gps" object yields a record the module can bind to.
  ASSERT_TRUE(s.gps.has_value());
  EXPECT_TRUE(s.gps->bindable);
  EXPECT_EQ(s.gps->active, 1);
  ASSERT_EQ(s.gps->waypoints.size(), 2u);
  const GpsRecordWaypoint& w0 = s.gps->waypoints[0];
  EXPECT_EQ(w0.ident, "KSEA");
  EXPECT_EQ(w0.lat_whole, 5273144);
  EXPECT_EQ(w0.lon_units48, 0xA90624DD2F1Bull);
  // A whole number of metres leaves the fraction at zero.
  EXPECT_EQ(w0.alt_whole, 131);
  EXPECT_EQ(w0.alt_fraction, 0);
  const GpsRecordWaypoint& w1 = s.gps->waypoints[1];
  EXPECT_EQ(w1.lat_whole, 10001750);  // raw units exactly as given
  // The .5 of 10001750.5 is half of 65536, that is 0x8000.
  EXPECT_EQ(w1.lat_fraction, 0x8000);
  // 140737488355328 is 2 to the 47th, written as 0x800000000000.
  EXPECT_EQ(w1.lon_units48, 0x800000000000ull);
  // Negative values floor the whole part: -100.25 is -101 plus 0xC000/65536, which is 0.75.
  EXPECT_EQ(w1.alt_whole, -101);
  EXPECT_EQ(w1.alt_fraction, 0xC000);

  EXPECT_EQ(s.mode, AircraftMode::fly);
  ASSERT_EQ(s.actions.size(), 8u);
  // "click": true means a click in the click area, with no coordinates of its own.
  EXPECT_EQ(s.actions[0].kind, Action::Kind::click_in_area);
  EXPECT_EQ(s.actions[0].at, 3);
  EXPECT_EQ(s.actions[1].kind, Action::Kind::click_at);
  EXPECT_EQ(s.actions[1].x, 90);
  EXPECT_EQ(s.actions[1].y, 5);
  // 536870912 is 0x20000000, the click area's event bit, given here explicitly.
  EXPECT_EQ(s.actions[1].flags, 0x20000000u);
  EXPECT_EQ(s.actions[2].flags, 0x20000000u) << "the click area's bit by default";
  EXPECT_EQ(s.actions[2].y, 11);
  EXPECT_EQ(s.actions[3].kind, Action::Kind::service);
  EXPECT_EQ(s.actions[3].service_id, 12);
  EXPECT_EQ(s.actions[4].kind, Action::Kind::vars);
  ASSERT_EQ(s.actions[4].vars.size(), 1u);
  EXPECT_EQ(s.actions[4].vars[0].value, HostValue::of_f64(270.0));
  EXPECT_EQ(s.actions[5].kind, Action::Kind::expressions);
  EXPECT_EQ(s.actions[5].expressions[0].value, HostValue::of_text("D-EFGH"));
  EXPECT_EQ(s.actions[6].kind, Action::Kind::gps);
  // A "gps": null action clears the record, the same way null does in the initial state.
  EXPECT_FALSE(s.actions[6].gps.bindable);
  EXPECT_EQ(s.actions[7].kind, Action::Kind::pause);
  EXPECT_EQ(s.actions[7].pause_seconds, 61.0);
  EXPECT_EQ(s.actions[7].at, 9);
}

// With no keys at all, every list stays empty, no gps record is set up, and the aircraft holds
// static values.
TEST(ScenarioParse, AnEmptyDocumentIsAStaticAircraftWithARecordButNoPlan) {
  const Scenario s = parse_scenario("{}", "empty.json");
  EXPECT_TRUE(s.vars.empty());
  EXPECT_TRUE(s.expressions.empty());
  EXPECT_FALSE(s.gps.has_value());
  EXPECT_EQ(s.mode, AircraftMode::static_values);
  EXPECT_TRUE(s.actions.empty());
}

// A null "gps" still counts as given, so has_value is true, but the record it makes cannot be
// bound.
TEST(ScenarioParse, GpsNullMakesTheVariableUnbindable) {
  const Scenario s = parse_scenario(R"j({"gps": null})j", "doc.json");
  ASSERT_TRUE(s.gps.has_value());
  Aircraft a;
  apply_initial_state(s, a);
  ModuleVar v{};
  a.initialize_var_by_name(&v, "FS2002 GPS DATA");
  // p starts non-null so that the check below proves initialize_var_by_name wrote a null pointer,
  // and did not just leave p as it was.
  void* p = reinterpret_cast<void*>(1);
  std::memcpy(&p, &v.pointer, sizeof p);
  EXPECT_EQ(p, nullptr);
}

// The parsed state is applied to a fresh Aircraft and read back through the Aircraft's own
// accessors.
TEST(ScenarioApply, InitialStateReachesTheAircraft) {
  const Scenario s = parse_scenario(
      R"j({"vars": {"0x6B": 123.5, "0x17": 6224}, "expressions": {"(A:ATC ID,string)": "N1"},
          "gps": {"active": 2, "waypoints": [{"ident": "A", "lat": 1, "lon": 2, "alt_m": 3}]}})j",
      "doc.json");
  Aircraft a;
  apply_initial_state(s, a);
  EXPECT_EQ(a.var(0x6B), HostValue::of_f64(123.5));
  // 6224 is 0x1850, stored as an int32 because 0x17 is read as an integer variable.
  EXPECT_EQ(a.var(0x17), HostValue::of_i32(0x1850));
  EXPECT_EQ(a.expression_value("(A:ATC ID,string)"), HostValue::of_text("N1"));
  EXPECT_EQ(a.gps_active(), 2);
  EXPECT_EQ(load_le_i32(a.gps_record() + 168), 1);
}

// A document and the message it must give, after "doc.json: ".
struct ErrorCase {
  const char* document;
  // The expected text of the exception, without the "doc.json: " prefix that the test adds.
  const char* message;
};

// Prints the document, so a failing parameter shows which input it was.
std::ostream& operator<<(std::ostream& os, const ErrorCase& c) {
  return os << c.document;
}

// Each message places the fault by JSON pointer, with '/' in a key written as ~1 and '~' as ~0, or
// by line and column when the text is not valid JSON; integer bounds depend on the target kind, up
// to 4294967295 for a 32-bit word and 2147483647 for a signed one.
constexpr ErrorCase kErrors[] = {
    // A BCD radio must be an integer.
    {R"j({"vars": {"0x18": 61.5}})j",
     "/vars/0x18: expected an integer, found a number with a fraction or exponent"},
    // A float64 variable must be a number.
    {R"j({"vars": {"0x47": "north"}})j", "/vars/0x47: expected a number, found string"},
    {R"j({"vars": {"0x0": 1.0}})j", "/vars/0x0: token 0 names no variable"},
    {R"j({"vars": {"lat": 1.0}})j",
     "/vars/lat: a variable token is a number such as \"0x47\" or \"71\""},
    {R"j({"vars": {"0x100000000": 1.0}})j", "/vars/0x100000000: a variable token has 32 bits"},
    {R"j({"vars": {"0x18": 4294967296}})j", "/vars/0x18: the integer is larger than 4294967295"},
    {R"j({"vars": [1, 2]})j", "/vars: expected an object, found array"},
    // Known expressions have a known kind.
    {R"j({"expressions": {"(A:ATC ID,string)": 5}})j",
     "/expressions/(A:ATC ID,string): expected a string, found number"},
    {R"j({"expressions": {"(A:GPS DRIVES NAV1,Bool)": 1.5}})j",
     "/expressions/(A:GPS DRIVES NAV1,Bool): expected an integer, found a number with a "
     "fraction or exponent"},
    {R"j({"expressions": {"(E:ZULU TIME,Seconds)": 3000000000}})j",
     "/expressions/(E:ZULU TIME,Seconds): the integer is larger than 2147483647"},
    // A key with '/' and '~' is escaped in the pointer.
    {R"j({"expressions": {"a/b~c": true}})j",
     "/expressions/a~1b~0c: expected a number, found boolean"},
    {R"j({"gps": {"waypoints": [{"ident": "KSEA", "lon": 1, "alt_m": 1}]}})j",
     "/gps/waypoints/0: missing \"lat\" (or \"lat_units\")"},
    {R"j({"gps": {"waypoints": [{"lat": 1, "lat_units": 2, "lon": 1, "alt_m": 1}]}})j",
     "/gps/waypoints/0: give either \"lat\" or \"lat_units\", not both"},
    {R"j({"gps": {"waypoints": [{"ident": "ABCDEFGHI", "lat": 1, "lon": 1, "alt_m": 1}]}})j",
     "/gps/waypoints/0/ident: an identifier has at most 8 characters"},
    {R"j({"gps": {"waypoints": [{"lat_units": 1.3, "lon": 1, "alt_m": 1}]}})j",
     "/gps/waypoints/0/lat_units: the value is not a whole number of 1/65536 units, as the "
     "record holds it"},
    {R"j({"gps": {"waypoints": [{"lat": 91, "lon": 1, "alt_m": 1}]}})j",
     "/gps/waypoints/0/lat: a latitude is -90 to 90 degrees"},
    {R"j({"gps": {"waypoints": [{"lat": 1, "lon_units48": 281474976710656, "alt_m": 1}]}})j",
     "/gps/waypoints/0/lon_units48: the integer is larger than 281474976710655"},
    {R"j({"gps": {"active": 1, "legs": []}})j",
     "/gps/legs: unknown key; the plan has \"active\" and \"waypoints\""},
    {R"j({"aircraft": "hover"})j",
     "/aircraft: the aircraft is \"static\" or \"fly\", not \"hover\""},
    {R"j({"actions": [{"click": true}]})j",
     "/actions/0: an action needs \"at\", the update it comes before"},
    {R"j({"actions": [{"at": 0, "click": true}]})j",
     "/actions/0/at: the integer 0 is outside 1..9223372036854775807"},
    {R"j({"actions": [{"at": 2, "click": true, "service": 12}]})j",
     "/actions/0: an action does one thing; split \"click\" and \"service\" into two actions"},
    {R"j({"actions": [{"at": 2, "click": {"x": 1}}]})j",
     "/actions/0/click: a click needs \"x\" and \"y\""},
    {R"j({"actions": [{"at": 2}, {"at": 3, "pause_s": -1}]})j",
     "/actions/0: the action does nothing"},
    {R"j({"actions": [{"at": 3, "pause_s": -1}]})j",
     "/actions/0/pause_s: a pause is 0 to 3600 seconds"},
    {R"j({"actions": [{"at": 3, "jump": 1}]})j",
     "/actions/0/jump: unknown key; an action has \"at\" and one of click, service, vars, "
     "expressions, gps, pause_s"},
    {R"j({"wind": 3})j",
     "/wind: unknown key; a scenario has vars, expressions, gps, aircraft and actions"},
    {R"j([1, 2])j", "/: expected an object, found array"},
    // A number beyond double's range is placed by pointer, in objects and arrays alike.
    {R"j({"vars": {"0x47": 1e400}})j",
     "/vars/0x47: the number is too large for a double (beyond 1.8e308)"},
    {R"j({"vars": {"0x47": 1}, "gps": {"waypoints": [{"lat": 1}, {"lat": -1e999}]}})j",
     "/gps/waypoints/1/lat: the number is too large for a double (beyond 1.8e308)"},
    {R"j({"actions": [{"at": 1, "pause_s": 1}, {"at": 2, "vars": {"0x6B": [1, 2, 9e9999]}}]})j",
     "/actions/1/vars/0x6B/2: the number is too large for a double (beyond 1.8e308)"},
    // Syntax errors are placed by line and column.
    {"{\n  \"vars\": {\"0x18\": 6,}}",
     "line 2, column 22: not valid JSON: syntax error while parsing object key - unexpected '}'; "
     "expected string literal"},
    // Well-formed, but a number no double holds, negative this time (found by fuzzing).
    {R"j({"vars": {"0x47": -9599999E9999999}})j",
     "/vars/0x47: the number is too large for a double (beyond 1.8e308)"},
};

class ScenarioErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Passes only if parse_scenario throws a ScenarioError whose full text is the file name, a colon
// and a space, then the expected message.
TEST_P(ScenarioErrorTest, NamesTheFileThePlaceAndWhatIsWrong) {
  const ErrorCase& c = GetParam();
  try {
    parse_scenario(c.document, "doc.json");
    // Reached only when parsing returns normally, which counts as a failure because every document
    // in the table is wrong.
    FAIL() << "accepted";
  } catch (const ScenarioError& e) {
    // Compared as std::string so that the whole message must match, not just a prefix.
    EXPECT_EQ(std::string(e.what()), std::string("doc.json: ") + c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Mistakes, ScenarioErrorTest, ::testing::ValuesIn(kErrors));

// The inner catch checks the message and then rethrows, so the outer EXPECT_THROW confirms both
// the exception's type and its text.
TEST(ScenarioFile, AMissingFileIsAnErrorNamingIt) {
  EXPECT_THROW(
      {
        try {
          load_scenario_file("/nonexistent/scenario.json");
        } catch (const ScenarioError& e) {
          EXPECT_EQ(std::string(e.what()),
                    "/nonexistent/scenario.json: cannot open the scenario file");
          // Without the rethrow, EXPECT_THROW would see no exception and fail.
          throw;
        }
      },
      ScenarioError);
}

}  // namespace
}  // namespace orbitune::host
