/*
 * Turns the JSON text of a scenario into a Scenario and applies its initial state to an Aircraft.
 * parse_scenario lets nlohmann::json build a tree. A syntax error becomes a line and column, and a
 * number too large for a double is placed by replaying the text through PathTracker's SAX events.
 * Reader then walks the tree from the root down, checking each value's type and range before
 * converting it, and throws ScenarioError with the JSON pointer of the first bad value. Unknown
 * keys are errors at every level. apply_initial_state and apply_settings push the result into the
 * aircraft.
 */
#include "tools/host/scenario.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orbitune::host {
namespace {

using Json = nlohmann::json;

// A longer pause is almost certainly a typo for a number of updates.
constexpr double kLongestPauseSeconds = 3600.0;

// JSON pointer of a member or element below `parent` (RFC 6901 escaping).
std::string child(const std::string& parent, const std::string& key) {
  // Each character is escaped on its own, so the order of the two cases does not matter: the key
  // "a/b~c" under "/vars" gives "/vars/a~1b~0c".
  std::string escaped;
  for (char c : key) {
    if (c == '~')
      escaped += "~0";
    else if (c == '/')
      escaped += "~1";
    else
      escaped += c;
  }
  return parent + "/" + escaped;
}
// Array elements are placed by their 0-based index, as "/actions/2".
std::string child(const std::string& parent, std::size_t index) {
  return parent + "/" + std::to_string(index);
}

// Checking converters from JSON values to scenario fields; each takes the JSON pointer of the
// value it reads so that fail can name it, and none returns after a failed check.
class Reader {
 public:
  explicit Reader(std::string source) : source_(std::move(source)) {}

  [[noreturn]] void fail(const std::string& where, const std::string& what) const {
    // The root's pointer is the empty string, printed as "/" so the message never has an empty
    // place.
    throw ScenarioError(source_ + ": " + (where.empty() ? std::string("/") : where) + ": " + what);
  }

  const Json& object(const Json& j, const std::string& where) const {
    if (!j.is_object()) fail(where, "expected an object, found " + std::string(j.type_name()));
    // Returns its argument so a check and a use can be chained, as in object(j, where).items().
    return j;
  }

  double number(const Json& j, const std::string& where) const {
    if (!j.is_number()) fail(where, "expected a number, found " + std::string(j.type_name()));
    const double v = j.get<double>();
    // A number that passes is a finite double, which the callers' range checks rely on.
    if (!std::isfinite(v)) fail(where, "the number is not finite");
    return v;
  }

  std::int64_t integer(const Json& j, const std::string& where, std::int64_t lo,
                       std::int64_t hi) const {
    // A float such as 3.0 or 1e3 is refused even when it is whole, with a message that says why.
    if (!j.is_number_integer()) {
      fail(where, "expected an integer, found " +
                      std::string(j.is_number_float() ? "a number with a fraction or exponent"
                                                      : j.type_name()));
    }
    // Checked before the signed read: an unsigned value above the int64 range, such as
    // 18446744073709551615, would come back from get<std::int64_t> wrapped to a negative number
    // and could pass the lo check.
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(hi))
      fail(where, "the integer is larger than " + std::to_string(hi));
    const std::int64_t v = j.get<std::int64_t>();
    if (v < lo || v > hi)
      fail(where, "the integer " + std::to_string(v) + " is outside " + std::to_string(lo) + ".." +
                      std::to_string(hi));
    return v;
  }

  std::string text(const Json& j, const std::string& where) const {
    if (!j.is_string()) fail(where, "expected a string, found " + std::string(j.type_name()));
    return j.get<std::string>();
  }

  // A value in host units that the record keeps as whole + 1/65536 parts.
  void fixed_point(const Json& j, const std::string& where, std::int32_t& whole,
                   std::uint16_t& fraction) const {
    const double v = number(j, where);
    const double scaled = v * 65536.0;
    // The whole part is judged by floor, so -0.5 has whole part -1. The fraction must be exact:
    // 1.5 (scaled 98304) passes, and 0.1 (scaled 6553.6) is refused rather than rounded.
    if (std::floor(v) < std::numeric_limits<std::int32_t>::min() ||
        std::floor(v) > std::numeric_limits<std::int32_t>::max())
      fail(where, "the value does not fit the record's 32-bit whole part");
    if (scaled != std::floor(scaled))
      fail(where, "the value is not a whole number of 1/65536 units, as the record holds it");
    split_fixed_point(v, whole, fraction);
  }

  std::uint32_t token(const std::string& key, const std::string& where) const {
    const char* begin = key.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0 lets strtoull read "0x47" as hexadecimal, "071" as octal and "71" as decimal.
    const unsigned long long v = std::strtoull(begin, &end, 0);
    // strtoull would take a leading sign, and for an empty key it leaves end at a '\0', so both
    // cases are refused by hand; a trailing character or an overflow (errno set) fails too.
    if (key.empty() || key[0] == '-' || key[0] == '+' || *end != '\0' || errno != 0)
      fail(where, "a variable token is a number such as \"0x47\" or \"71\"");
    if (v > 0xFFFFFFFFull) fail(where, "a variable token has 32 bits");
    if (v == 0) fail(where, "token 0 names no variable");
    return static_cast<std::uint32_t>(v);
  }

  std::vector<VarSetting> vars(const Json& j, const std::string& where) const {
    std::vector<VarSetting> out;
    // nlohmann::json keeps object members sorted by key, so settings come out in key order, not
    // file order.
    for (const auto& [key, value] : object(j, where).items()) {
      const std::string at = child(where, key);
      const std::uint32_t t = token(key, at);
      // Accepts int32 min up to uint32 max and keeps the low 32 bits: 4294967295 (0xFFFFFFFF) is
      // stored as the int32 -1, and -1 stays -1.
      if (is_bcd_token(t)) {
        // BCD words may be written as their unsigned hexadecimal value.
        const std::int64_t v = integer(value, at, std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::uint32_t>::max());
        out.push_back(
            {t, HostValue::of_i32(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)))});
      } else if (is_known_token(t) || !value.is_number_integer()) {
        out.push_back({t, HostValue::of_f64(number(value, at))});
      } else {
        // A token the module does not read: an integer is kept as an int32.
        out.push_back({t, HostValue::of_i32(static_cast<std::int32_t>(
                              integer(value, at, std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::max())))});
      }
    }
    return out;
  }

  std::vector<ExpressionSetting> expressions(const Json& j, const std::string& where) const {
    std::vector<ExpressionSetting> out;
    for (const auto& item : object(j, where).items()) {
      // Named references, not a structured binding: clang 14 refuses a lambda
      // capturing one, and the fuzz build is clang.
      const std::string& key = item.key();
      const Json& value = item.value();
      const std::string at = child(where, key);
      const std::optional<ResultKind> kind = known_expression_kind(key);
      auto as_i32 = [&] {
        return HostValue::of_i32(
            static_cast<std::int32_t>(integer(value, at, std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max())));
      };
      // A known expression text fixes the kind, and a wrong JSON type fails in text(), integer()
      // or number(). For any other text the JSON type decides: a string gives text, an integer
      // gives an i32, and anything else gives a double or an error from number().
      if (kind == ResultKind::text || (!kind && value.is_string())) {
        out.push_back({key, HostValue::of_text(text(value, at))});
      } else if (kind == ResultKind::i32 || (!kind && value.is_number_integer())) {
        out.push_back({key, as_i32()});
      } else {
        out.push_back({key, HostValue::of_f64(number(value, at))});
      }
    }
    return out;
  }

  GpsRecordWaypoint waypoint(const Json& j, const std::string& where) const {
    object(j, where);
    GpsRecordWaypoint w;
    for (const auto& [key, value] : j.items()) {
      // Unknown keys are refused before any value is read, so a misspelt key such as "altm" is
      // reported as unknown rather than as a missing altitude.
      if (key != "ident" && key != "lat" && key != "lon" && key != "alt_m" && key != "lat_units" &&
          key != "lon_units48" && key != "alt_units")
        fail(child(where, key),
             "unknown key; a waypoint has ident, lat or lat_units, "
             "lon or lon_units48, alt_m or alt_units");
    }
    if (j.contains("ident")) {
      w.ident = text(j["ident"], child(where, "ident"));
      // The limit is gps_layout::ident_bytes, compared with the string's size in bytes.
      if (w.ident.size() > gps_layout::ident_bytes)
        fail(child(where, "ident"), "an identifier has at most 8 characters");
    }
    // Requires exactly one of the natural and raw forms and returns true when the natural one is
    // given. Each later j[...] reads a key this has shown to exist, as operator[] on a const json
    // needs.
    auto one_of = [&](const char* natural, const char* raw) {
      if (j.contains(natural) && j.contains(raw))
        fail(where, std::string("give either \"") + natural + "\" or \"" + raw + "\", not both");
      if (!j.contains(natural) && !j.contains(raw))
        fail(where, std::string("missing \"") + natural + "\" (or \"" + raw + "\")");
      return j.contains(natural);
    };
    if (one_of("lat", "lat_units")) {
      const double lat = number(j["lat"], child(where, "lat"));
      if (lat < -90.0 || lat > 90.0) fail(child(where, "lat"), "a latitude is -90 to 90 degrees");
      // Degrees become a share of a turn times kLatitudeUnitsPerTurn; unlike lat_units, this form
      // skips fixed_point's exactness check.
      split_fixed_point(lat * kLatitudeUnitsPerTurn / 360.0, w.lat_whole, w.lat_fraction);
    } else {
      fixed_point(j["lat_units"], child(where, "lat_units"), w.lat_whole, w.lat_fraction);
    }
    if (one_of("lon", "lon_units48")) {
      w.lon_units48 = longitude_to_units48(number(j["lon"], child(where, "lon")));
    } else {
      // A raw longitude is a whole count of units within one turn, 0 up to kLongitudeUnitsPerTurn
      // - 1.
      w.lon_units48 = static_cast<std::uint64_t>(
          integer(j["lon_units48"], child(where, "lon_units48"), 0,
                  static_cast<std::int64_t>(kLongitudeUnitsPerTurn - 1)));
    }
    if (one_of("alt_m", "alt_units")) {
      const double metres = number(j["alt_m"], child(where, "alt_m"));
      // Within ±1e9 metres the whole part fits the record's 32-bit field, which reaches about
      // ±2.1e9.
      if (std::fabs(metres) > 1e9) fail(child(where, "alt_m"), "the altitude is out of range");
      split_fixed_point(metres, w.alt_whole, w.alt_fraction);
    } else {
      fixed_point(j["alt_units"], child(where, "alt_units"), w.alt_whole, w.alt_fraction);
    }
    return w;
  }

  GpsRecordSetup gps(const Json& j, const std::string& where) const {
    GpsRecordSetup plan;
    // null gives a plan that is neither bindable nor has an array. Leaving the key out gives no
    // GpsRecordSetup at all (an empty optional in Scenario), and {} gives a default plan.
    if (j.is_null()) {
      plan.bindable = false;
      plan.has_array = false;
      return plan;
    }
    object(j, where);
    for (const auto& [key, value] : j.items()) {
      if (key != "active" && key != "waypoints")
        fail(child(where, key), "unknown key; the plan has \"active\" and \"waypoints\"");
    }
    if (j.contains("active")) {
      // When "active" is left out, the plan keeps its default.
      plan.active = static_cast<std::int32_t>(integer(j["active"], child(where, "active"),
                                                      std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
    }
    if (j.contains("waypoints")) {
      const Json& list = j["waypoints"];
      const std::string at = child(where, "waypoints");
      if (!list.is_array()) fail(at, "expected an array of waypoints");
      for (std::size_t i = 0; i < list.size(); ++i)
        plan.waypoints.push_back(waypoint(list[i], child(at, i)));
    }
    return plan;
  }

  Action action(const Json& j, const std::string& where) const {
    object(j, where);
    Action a;
    if (!j.contains("at")) fail(where, "an action needs \"at\", the update it comes before");
    // Updates count from 1, so 0 and negatives are refused; the only upper bound is int64's.
    a.at = integer(j["at"], child(where, "at"), 1, std::numeric_limits<std::int64_t>::max());
    static constexpr const char* kKinds[] = {"click",       "service", "vars",
                                             "expressions", "gps",     "pause_s"};
    const char* kind = nullptr;
    for (const auto& [key, value] : j.items()) {
      if (key == "at") continue;
      bool known = false;
      // Each key other than "at" is first checked to be a kind, then checked to be the first kind.
      // So {"at":1,"click":true,"pause_s":1} names both keys in its error, in sorted key order.
      for (const char* k : kKinds) known = known || key == k;
      if (!known)
        fail(child(where, key),
             "unknown key; an action has \"at\" and one of click, service, vars, expressions, "
             "gps, pause_s");
      if (kind != nullptr)
        fail(where, "an action does one thing; split \"" + std::string(kind) + "\" and \"" + key +
                        "\" into two actions");
      // kind points at the string literal in kKinds, not at the loop's key, so it stays valid
      // after the loop.
      for (const char* k : kKinds)
        if (key == k) kind = k;
    }
    if (kind == nullptr) fail(where, "the action does nothing");
    const std::string k = kind;
    const std::string at = child(where, k);
    const Json& v = j[k];
    if (k == "click") {
      // A click that is neither a boolean nor an object fails in object() below.
      if (v.is_boolean()) {
        if (!v.get<bool>()) fail(at, "\"click\": true clicks the click area; false is no action");
        a.kind = Action::Kind::click_in_area;
      } else {
        object(v, at);
        for (const auto& [key, value] : v.items()) {
          if (key != "x" && key != "y" && key != "flags")
            fail(child(at, key), "unknown key; a click has x, y and flags");
        }
        if (!v.contains("x") || !v.contains("y")) fail(at, "a click needs \"x\" and \"y\"");
        a.kind = Action::Kind::click_at;
        a.x = static_cast<std::int32_t>(integer(v["x"], child(at, "x"), -100000, 100000));
        a.y = static_cast<std::int32_t>(integer(v["y"], child(at, "y"), -100000, 100000));
        // Without flags the click keeps kDefaultClickFlags.
        if (v.contains("flags"))
          a.flags = static_cast<std::uint32_t>(integer(v["flags"], child(at, "flags"), 0,
                                                       std::numeric_limits<std::uint32_t>::max()));
      }
    } else if (k == "service") {
      a.kind = Action::Kind::service;
      a.service_id =
          static_cast<std::int32_t>(integer(v, at, std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max()));
    } else if (k == "vars") {
      a.kind = Action::Kind::vars;
      a.vars = vars(v, at);
    } else if (k == "expressions") {
      a.kind = Action::Kind::expressions;
      a.expressions = expressions(v, at);
    } else if (k == "gps") {
      a.kind = Action::Kind::gps;
      a.gps = gps(v, at);
    } else {
      a.kind = Action::Kind::pause;
      a.pause_seconds = number(v, at);
      if (a.pause_seconds < 0.0 || a.pause_seconds > kLongestPauseSeconds)
        fail(at, "a pause is 0 to 3600 seconds");
    }
    return a;
  }

  Scenario scenario(const Json& root) const {
    // The root's pointer is the empty string, so members are placed as "/vars", "/actions" and so
    // on.
    object(root, "");
    Scenario s;
    // The members are optional and independent of each other, so the sorted order in which
    // nlohmann yields them does not matter. A missing "aircraft" leaves static_values.
    for (const auto& [key, value] : root.items()) {
      const std::string at = child("", key);
      if (key == "vars") {
        s.vars = vars(value, at);
      } else if (key == "expressions") {
        s.expressions = expressions(value, at);
      } else if (key == "gps") {
        s.gps = gps(value, at);
      } else if (key == "aircraft") {
        const std::string mode = text(value, at);
        if (mode == "static")
          s.mode = AircraftMode::static_values;
        else if (mode == "fly")
          s.mode = AircraftMode::fly;
        else
          fail(at, "the aircraft is \"static\" or \"fly\", not \"" + mode + "\"");
      } else if (key == "actions") {
        // Actions keep their array order, which is the order Scenario keeps for the actions of one
        // update; they are not sorted by "at" here.
        if (!value.is_array()) fail(at, "expected an array of actions");
        for (std::size_t i = 0; i < value.size(); ++i)
          s.actions.push_back(action(value[i], child(at, i)));
      } else {
        fail(at, "unknown key; a scenario has vars, expressions, gps, aircraft and actions");
      }
    }
    return s;
  }

 private:
  std::string source_;
};

// Follows the parser through the document so that an error the parser
// raises without a place (a number beyond double's range) can still be
// placed by JSON pointer: the path to the value being read when it stopped.
class PathTracker : public nlohmann::json_sax<Json> {
 public:
  // Builds the pointer from the outermost container inward. The levels object key "actions", array
  // index 2 and object key "pause_s" give "/actions/2/pause_s"; with no container open the result
  // is the empty string.
  std::string pointer() const {
    std::string p;
    for (const Level& l : levels_) p = l.in_array ? child(p, l.index) : child(p, l.key);
    return p;
  }

  // Scalar events only advance the array index, since the tracker needs positions, not values.
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(false); }
  // The object's level holds the key of the member now being read, replaced at each key event.
  bool key(string_t& k) override {
    levels_.back().key = k;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  // Returning false stops the SAX parse at the first error, leaving levels_ where it stopped.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Level {
    bool in_array;
    std::size_t index;  // of the element being read, in an array
    std::string key;    // of the member being read, in an object
  };
  // A value read: the next one in an array has the next index.
  bool value() {
    // The index is bumped after a value is read, so while an element is being read it still holds
    // that element's 0-based index. The parser reports an overflowing number before any value
    // event for it, so the pointer names that number.
    if (!levels_.empty() && levels_.back().in_array) ++levels_.back().index;
    return true;
  }
  bool open(bool in_array) {
    levels_.push_back({in_array, 0, {}});
    return true;
  }
  // A closed container is itself one value of its parent, so an enclosing array moves to its next
  // index.
  bool close() {
    levels_.pop_back();
    return value();
  }
  std::vector<Level> levels_;
};

}  // namespace

Scenario parse_scenario(const std::string& text, const std::string& source) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // Place the error by line and column: a byte offset is no help in an editor.
    std::size_t line = 1, column = 1;
    const std::size_t end = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    std::string what = e.what();
    // Only what follows the first ": " after "parse error" is kept, so the library's own prefix
    // and position are not repeated; if either string is not found, the whole message stays.
    const std::size_t colon = what.find(": ", what.find("parse error"));
    if (colon != std::string::npos) what = what.substr(colon + 2);
    throw ScenarioError(source + ": line " + std::to_string(line) + ", column " +
                        std::to_string(column) + ": not valid JSON: " + what);
  } catch (const Json::out_of_range&) {
    // The one such error of parsing: a number too large for a double.
    PathTracker tracker;
    // A second pass only to fill the tracker. Whatever it throws is ignored, because the tracker's
    // state where the parse stopped is all the message needs.
    try {
      Json::sax_parse(text, &tracker);
    } catch (const Json::exception&) {
    }
    throw ScenarioError(source + ": " + tracker.pointer() +
                        ": the number is too large for a double (beyond 1.8e308)");
  } catch (const Json::exception& e) {
    throw ScenarioError(source + ": not valid JSON: " + e.what());
  }
  try {
    // ScenarioError from the Reader is not a Json::exception and passes through unchanged; only a
    // library exception gets the source prefix here.
    return Reader(source).scenario(root);
  } catch (const Json::exception& e) {
    // The reader checks every type before it converts; this is the net under it.
    throw ScenarioError(source + ": " + e.what());
  }
}

Scenario load_scenario_file(const std::string& path) {
  // Binary mode keeps every byte, so the line and column of a syntax error count the file's own
  // bytes, carriage returns included.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ScenarioError(path + ": cannot open the scenario file");
  std::ostringstream text;
  text << in.rdbuf();
  return parse_scenario(text.str(), path);
}

void apply_settings(const std::vector<VarSetting>& vars,
                    const std::vector<ExpressionSetting>& expressions, Aircraft& aircraft) {
  // Vars are applied before expressions, each list in its stored order.
  for (const VarSetting& v : vars) aircraft.set_var(v.token, v.value);
  for (const ExpressionSetting& e : expressions) aircraft.set_expression(e.text, e.value);
}

void apply_initial_state(const Scenario& scenario, Aircraft& aircraft) {
  aircraft.mode = scenario.mode;
  apply_settings(scenario.vars, scenario.expressions, aircraft);
  // With no gps in the scenario, set_gps is not called and the aircraft's record stays as it was.
  if (scenario.gps) aircraft.set_gps(*scenario.gps);
}

}  // namespace orbitune::host
