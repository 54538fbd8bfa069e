#include "tools/peer/stream/position_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "protocol/little_endian.h"
#include "tools/common/geo.h"

namespace orbitune::peer {

namespace {

namespace at = position_offset;

// The table's wire types as this view's kinds: both text sizes are text.
constexpr FieldKind kind_i32 = FieldKind::i32;
constexpr FieldKind kind_u32 = FieldKind::u32;
constexpr FieldKind kind_f32 = FieldKind::f32;
constexpr FieldKind kind_f64 = FieldKind::f64;
constexpr FieldKind kind_text8 = FieldKind::text;
constexpr FieldKind kind_text16 = FieldKind::text;

constexpr PositionField kFields[] = {
#define ORBITUNE_FIELD_VIEW(name, type, unit) \
  PositionField{#name, at::name, kind_##type, position_wire::size_##type, unit},
    ORBITUNE_POSITION_FIELDS(ORBITUNE_FIELD_VIEW)
#undef ORBITUNE_FIELD_VIEW
};

// The table is the JSON view of the whole record: a gap, an overlap or a
// missing tail would silently drop bytes from what scripts see.
constexpr bool fields_tile_the_record() {
  std::size_t next = 0;
  for (const auto& f : kFields) {
    if (f.offset != next) return false;
    next = f.offset + f.size;
  }
  return next == kPositionPacketBytes;
}
static_assert(fields_tile_the_record());

constexpr std::size_t kExcerptChars = 40;

std::string excerpt(const std::string& text) {
  return text.size() > kExcerptChars ? text.substr(0, kExcerptChars) + "..." : text;
}

[[noreturn]] void reject(std::string_view field, const std::string& why) {
  throw std::invalid_argument("field \"" + std::string(field) + "\": " + why);
}

// Integers may come as JSON numbers or as "0x..."/decimal strings.
std::int64_t integer_value(const PositionField& f, const nlohmann::json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        reject(f.name, "integer out of range");
      return static_cast<std::int64_t>(u);
    }
    return v.get<std::int64_t>();
  }
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    std::size_t used = 0;
    long long parsed = 0;
    try {
      parsed = std::stoll(text, &used, 0);
    } catch (const std::exception&) {
      reject(f.name, "\"" + excerpt(text) + "\" is not an integer");
    }
    if (used != text.size() || text.empty()) {
      reject(f.name, "\"" + excerpt(text) + "\" is not an integer");
    }
    return parsed;
  }
  reject(f.name, "expected an integer, got " + describe_json(v));
}

double number_value(const PositionField& f, const nlohmann::json& v) {
  if (!v.is_number()) reject(f.name, "expected a number, got " + describe_json(v));
  return v.get<double>();
}

}  // namespace

std::span<const PositionField> position_fields() {
  return kFields;
}

const PositionField* find_position_field(std::string_view name) {
  const auto it = std::find_if(std::begin(kFields), std::end(kFields),
                               [&](const auto& f) { return f.name == name; });
  return it == std::end(kFields) ? nullptr : &*it;
}

std::string text_field(const std::uint8_t* bytes, std::size_t size) {
  std::size_t n = 0;
  while (n < size && bytes[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(bytes), n);
}

std::string describe_json(const nlohmann::json& value) {
  std::string text = value.is_structured()
                         ? std::string(value.is_object() ? "{...}" : "[...]")
                         : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > kExcerptChars) text = text.substr(0, kExcerptChars) + "...";
  return std::string(value.type_name()) + " " + text;
}

std::string json_line(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string utc_timestamp(double unix_s) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(static_cast<long long>(std::floor(unix_s * 1000)))};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{t - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()));
  return text;
}

void add_receipt(nlohmann::json& message, std::string_view from, double received_unix_s) {
  message[kReceiptFrom] = from;
  message[kReceiptReceived] = utc_timestamp(received_unix_s);
}

namespace {

double magnetic_heading(const std::uint8_t* image) {
  return geo::wrap_360(double{load_le_f32(image + at::psi)} -
                       double{load_le_f32(image + at::mvar)});
}

}  // namespace

nlohmann::json position_image_to_json(const std::uint8_t* image) {
  auto out = nlohmann::json::object();
  for (const auto& f : kFields) {
    const std::uint8_t* p = image + f.offset;
    switch (f.kind) {
      case FieldKind::i32:
        out[std::string(f.name)] = load_le_i32(p);
        break;
      case FieldKind::u32:
        out[std::string(f.name)] = load_le_u32(p);
        break;
      case FieldKind::f32:
        out[std::string(f.name)] = load_le_f32(p);
        break;
      case FieldKind::f64:
        out[std::string(f.name)] = load_le_f64(p);
        break;
      case FieldKind::text:
        out[std::string(f.name)] = text_field(p, f.size);
        break;
    }
  }
  out[std::string(kMagneticHeading)] = magnetic_heading(image);
  return out;
}

namespace {

// A member of a position's JSON object: a wire field, or (field null) the
// magnetic heading or one of the receipt's two keys.
struct Member {
  std::string_view name;
  const PositionField* field;
};
constexpr std::size_t kMembers = std::size(kFields) + 3;

// In the order nlohmann's object keeps them, a std::map's: by name, byte by
// byte.
const std::array<Member, kMembers>& members_by_name() {
  static const std::array<Member, kMembers> members = [] {
    std::array<Member, kMembers> m{};
    std::size_t i = 0;
    for (const auto& f : kFields) m[i++] = {f.name, &f};
    m[i++] = {kReceiptFrom, nullptr};
    m[i++] = {kReceiptReceived, nullptr};
    m[i++] = {kMagneticHeading, nullptr};
    std::sort(m.begin(), m.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    return m;
  }();
  return members;
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char text[24];
  const auto end = std::to_chars(std::begin(text), std::end(text), value).ptr;
  out.append(text, end);
}

// As nlohmann prints a double: its own shortest round-trip digits (which
// std::to_chars does not always match), and null for NaN and infinities.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char text[64];
  const char* end = nlohmann::detail::to_chars(std::begin(text), std::end(text), value);
  out.append(text, static_cast<std::size_t>(end - text));
}

void append_text(std::string& out, std::string_view text) {
  // Printable ASCII without a quote or a backslash, as almost every name
  // is, stands as it is; anything else is escaped, and bytes that are not
  // UTF-8 replaced, by nlohmann itself.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out.append("\"").append(text).append("\"");
  } else {
    out.append(json_line(std::string(text)));
  }
}

}  // namespace

namespace {

bool is_brief(std::string_view name) {
  return std::find(kBriefPositionMembers.begin(), kBriefPositionMembers.end(), name) !=
         kBriefPositionMembers.end();
}

// The members of a position's line in order, or only the brief ones.
template <bool kBrief>
const auto& members_written() {
  if constexpr (!kBrief) {
    return members_by_name();
  } else {
    static const auto members = [] {
      std::array<Member, kBriefPositionMembers.size()> m{};
      std::size_t i = 0;
      for (const Member& member : members_by_name()) {
        if (is_brief(member.name)) m.at(i++) = member;
      }
      return m;
    }();
    return members;
  }
}

template <bool kBrief>
void append_position_members(std::string& out, const std::uint8_t* image, std::string_view from,
                             double received_unix_s) {
  out.push_back('{');
  bool first = true;
  for (const Member& m : members_written<kBrief>()) {
    if (!first) out.push_back(',');
    first = false;
    out.append("\"").append(m.name).append("\":");
    if (m.name == kMagneticHeading) {
      append_double(out, magnetic_heading(image));
      continue;
    }
    if (m.field == nullptr) {
      append_text(out, m.name == kReceiptFrom ? std::string(from) : utc_timestamp(received_unix_s));
      continue;
    }
    const std::uint8_t* p = image + m.field->offset;
    switch (m.field->kind) {
      case FieldKind::i32:
        append_integer(out, load_le_i32(p));
        break;
      case FieldKind::u32:
        append_integer(out, load_le_u32(p));
        break;
      case FieldKind::f32:
        append_double(out, double{load_le_f32(p)});
        break;
      case FieldKind::f64:
        append_double(out, load_le_f64(p));
        break;
      case FieldKind::text:
        append_text(out, text_field(p, m.field->size));
        break;
    }
  }
  out.push_back('}');
}

}  // namespace

void append_position_json(std::string& out, const std::uint8_t* image, std::string_view from,
                          double received_unix_s) {
  append_position_members<false>(out, image, from, received_unix_s);
}

void append_brief_position_json(std::string& out, const std::uint8_t* image, std::string_view from,
                                double received_unix_s) {
  append_position_members<true>(out, image, from, received_unix_s);
}

void apply_json_to_position_image(const nlohmann::json& object, std::uint8_t* image) {
  if (!object.is_object()) throw std::invalid_argument("expected a JSON object of wire fields");
  for (const auto& [name, value] : object.items()) {
    if (name == kReceiptFrom || name == kReceiptReceived || name == kMagneticHeading) continue;
    const PositionField* f = find_position_field(name);
    if (f == nullptr) throw std::invalid_argument("unknown field \"" + excerpt(name) + "\"");
    std::uint8_t* p = image + f->offset;
    switch (f->kind) {
      case FieldKind::i32: {
        const auto v = integer_value(*f, value);
        if (v < std::numeric_limits<std::int32_t>::min() ||
            v > std::numeric_limits<std::int32_t>::max())
          reject(f->name, std::to_string(v) + " does not fit a signed 32-bit integer");
        store_le_i32(p, static_cast<std::int32_t>(v));
        break;
      }
      case FieldKind::u32: {
        const auto v = integer_value(*f, value);
        if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
          reject(f->name, std::to_string(v) + " does not fit an unsigned 32-bit word");
        store_le_u32(p, static_cast<std::uint32_t>(v));
        break;
      }
      case FieldKind::f32: {
        const double v = number_value(*f, value);
        // A finite double beyond float's range would become infinity on the wire.
        if (std::abs(v) > std::numeric_limits<float>::max())
          reject(f->name, "out of the range of a 32-bit float");
        store_le_f32(p, static_cast<float>(v));
        break;
      }
      case FieldKind::f64:
        store_le_f64(p, number_value(*f, value));
        break;
      case FieldKind::text: {
        if (!value.is_string()) reject(f->name, "expected a text, got " + describe_json(value));
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > f->size)
          reject(f->name,
                 "\"" + excerpt(text) + "\" is longer than " + std::to_string(f->size) + " bytes");
        std::fill(p, p + f->size, std::uint8_t{0});
        std::copy(text.begin(), text.end(), p);
        break;
      }
    }
  }
}

namespace {

nlohmann::json route_point_to_json(const RoutePoint& p) {
  return {{"TYPE", p.TYPE},
          {"NAME", text_field(reinterpret_cast<const std::uint8_t*>(p.NAME), sizeof p.NAME)},
          {"LAT", p.LAT},
          {"LON", p.LON},
          {"ELEV", p.ELEV},
          {"reserved", p.reserved}};
}

// A member of a JSON object that must be there.
const nlohmann::json& member(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end()) throw std::invalid_argument("no \"" + std::string(name) + "\"");
  return *it;
}

std::int32_t int32_member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json& v = member(object, name);
  using limits = std::numeric_limits<std::int32_t>;
  const bool fits = v.is_number_unsigned()  ? v.get<std::uint64_t>() <= limits::max()
                    : v.is_number_integer() ? v.get<std::int64_t>() >= limits::min() &&
                                                  v.get<std::int64_t>() <= limits::max()
                                            : false;
  if (!fits) reject(name, "expected a 32-bit integer, got " + describe_json(v));
  return static_cast<std::int32_t>(v.get<std::int64_t>());
}

float float_member(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json& v = member(object, name);
  if (!v.is_number() || std::abs(v.get<double>()) > std::numeric_limits<float>::max())
    reject(name, "expected a 32-bit float, got " + describe_json(v));
  return static_cast<float>(v.get<double>());
}

RoutePoint route_point_from_json(const nlohmann::json& point) {
  if (!point.is_object()) throw std::invalid_argument("a point is " + describe_json(point));
  RoutePoint p;
  p.TYPE = int32_member(point, "TYPE");
  const nlohmann::json& name = member(point, "NAME");
  if (!name.is_string() || name.get_ref<const std::string&>().size() > sizeof p.NAME)
    reject("NAME", "expected a text of at most 8 bytes, got " + describe_json(name));
  const auto& text = name.get_ref<const std::string&>();
  std::copy(text.begin(), text.end(), p.NAME);
  p.LAT = float_member(point, "LAT");
  p.LON = float_member(point, "LON");
  p.ELEV = float_member(point, "ELEV");
  p.reserved = int32_member(point, "reserved");
  return p;
}

}  // namespace

FlightPlan flight_plan_from_json(const nlohmann::json& plan) {
  if (!plan.is_object()) throw std::invalid_argument("a flight plan is " + describe_json(plan));
  FlightPlan out;
  out.nopoints = int32_member(plan, "nopoints");
  out.cleg = int32_member(plan, "cleg");
  if (out.nopoints < 0 || out.nopoints > kMaxWaypoints)
    reject("nopoints",
           std::to_string(out.nopoints) + " is not 0 to " + std::to_string(kMaxWaypoints));
  const nlohmann::json& points = member(plan, "points");
  if (!points.is_array() || points.size() != static_cast<std::size_t>(out.nopoints))
    reject("points",
           "expected " + std::to_string(out.nopoints) + " points, got " + describe_json(points));
  for (const nlohmann::json& p : points) out.points.push_back(route_point_from_json(p));
  return out;
}

nlohmann::json flight_plan_to_json(const FlightPlan& plan) {
  auto points = nlohmann::json::array();
  for (const RoutePoint& p : plan.points) points.push_back(route_point_to_json(p));
  return {{"nopoints", plan.nopoints}, {"cleg", plan.cleg}, {"points", std::move(points)}};
}

nlohmann::json route_packet_to_json(const RoutePacket& packet) {
  const auto& h = packet.header;
  auto out = nlohmann::json::object();
  out["message_id"] = h.message_id;
  out["version"] = h.version;
  out["nopoints"] = h.nopoints;
  out["cleg"] = h.cleg;
  out["segment"] = h.segment;
  out["segpoints"] = h.segpoints;
  auto points = nlohmann::json::array();
  const int carried = std::clamp(h.segpoints, 0, static_cast<int>(kPointsPerRoutePacket));
  for (int k = 0; k < carried; ++k) points.push_back(route_point_to_json(packet.points[k]));
  out["points"] = std::move(points);
  return out;
}

}  // namespace orbitune::peer
