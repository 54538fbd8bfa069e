#include "tools/host/aircraft.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "protocol/little_endian.h"
#include "tools/common/geo.h"
#include "tools/host/int32_result.h"

namespace orbitune::host {

double as_f64(const HostValue& v) {
  switch (v.kind) {
    case HostValue::Kind::f64:
      return v.f64;
    case HostValue::Kind::i32:
      return v.i32;
    case HostValue::Kind::text:
      break;
  }
  return 0.0;
}

std::uint64_t longitude_to_units48(double deg) {
  const double turn = geo::wrap_360(deg) / 360.0;
  const auto units = static_cast<std::uint64_t>(std::llround(std::ldexp(turn, 48)));
  return units & 0xFFFF'FFFF'FFFFull;
}

Aircraft::Aircraft() {
  set_gps(GpsRecordSetup{true, false, 0, {}});
}

std::optional<HostValue> Aircraft::var(std::uint32_t token) const {
  const auto it = vars_.find(token);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<HostValue> Aircraft::expression_value(const std::string& text) const {
  const auto it = expressions_.find(text);
  if (it == expressions_.end()) return std::nullopt;
  return it->second;
}

void Aircraft::set_gps(const GpsRecordSetup& plan) {
  gps_bindable_ = plan.bindable;
  gps_record_.fill(0);
  gps_waypoints_.assign(plan.waypoints.size() * gps_layout::waypoint_bytes, 0);
  for (std::size_t i = 0; i < plan.waypoints.size(); ++i) {
    const GpsRecordWaypoint& s = plan.waypoints[i];
    std::uint8_t* w = &gps_waypoints_[i * gps_layout::waypoint_bytes];
    store_le_u16(w + gps_layout::lat_fraction, s.lat_fraction);
    store_le_i32(w + gps_layout::lat_whole, s.lat_whole);
    store_le_u16(w + gps_layout::lon_low, static_cast<std::uint16_t>(s.lon_units48 & 0xFFFF));
    store_le_u32(w + gps_layout::lon_high, static_cast<std::uint32_t>(s.lon_units48 >> 16));
    store_le_u16(w + gps_layout::alt_fraction, s.alt_fraction);
    store_le_i32(w + gps_layout::alt_whole, s.alt_whole);
    // A full ident fills its field with no NUL, as the record has it.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    std::memcpy(w + gps_layout::ident, s.ident.data(),
                std::min(s.ident.size(), gps_layout::ident_bytes));
  }
  store_le_i32(&gps_record_[gps_layout::active_index], plan.active);
  store_le_i32(&gps_record_[gps_layout::count],
               static_cast<std::int32_t>(plan.has_array ? plan.waypoints.size() : 0));
  // An empty plan still has an array, so that the module reports a plan of
  // no waypoints rather than none at all.
  if (plan.has_array && gps_waypoints_.empty()) gps_waypoints_.resize(gps_layout::waypoint_bytes);
  const std::uint8_t* array = plan.has_array ? gps_waypoints_.data() : nullptr;
  // Pointer-sized and unaligned in the record, as the module reads it.
  std::memcpy(&gps_record_[gps_layout::array], &array, sizeof array);
}

std::int32_t Aircraft::gps_active() const {
  return load_le_i32(&gps_record_[gps_layout::active_index]);
}

void Aircraft::lookup_var(ModuleVar* var) const {
  // Token 0 names no variable, and the host keeps nothing for a token it was
  // never given: the record is left as it is.
  const auto it = vars_.find(var->token);
  if (var->token == 0 || it == vars_.end()) return;
  std::uint8_t bytes[8] = {};
  if (it->second.kind == HostValue::Kind::i32) {
    store_le_i32(bytes, it->second.i32);
  } else {
    store_le_f64(bytes, as_f64(it->second));
  }
  std::memcpy(var->value, bytes, sizeof bytes);
}

void Aircraft::initialize_var_by_name(ModuleVar* var, const char* name) {
  void* p = nullptr;
  if (name != nullptr && std::strcmp(name, kGpsVariableName) == 0 && gps_bindable_)
    p = gps_record_.data();
  std::memcpy(&var->pointer, &p, sizeof p);
}

void Aircraft::execute_calculator_code(const char* text, double* f64_out, std::int32_t* i32_out,
                                       const char** text_out) const {
  if (text == nullptr) return;
  const auto it = expressions_.find(text);
  // An expression the host cannot evaluate leaves every holder as it was:
  // what the module then reports is whatever its holder held before.
  if (it == expressions_.end()) {
    unevaluated_.insert(text);
    return;
  }
  const HostValue& v = it->second;
  if (v.kind == HostValue::Kind::text) {
    if (text_out != nullptr) *text_out = v.text.c_str();
    return;
  }
  if (f64_out != nullptr) *f64_out = as_f64(v);
  if (i32_out != nullptr) *i32_out = v.kind == HostValue::Kind::i32 ? v.i32 : to_i32(v.f64);
}

double Aircraft::var_f64(std::uint32_t token) const {
  const auto it = vars_.find(token);
  return it == vars_.end() ? 0.0 : as_f64(it->second);
}

double Aircraft::expression_f64(const char* text) const {
  const auto it = expressions_.find(text);
  return it == expressions_.end() ? 0.0 : as_f64(it->second);
}

}  // namespace orbitune::host
