// docs/protocol.md against the code's wire definitions: every table of the
// document is read back and each offset, type, unit, size, bit and constant is
// compared with what the module and orbitune-peer actually use, so the
// document cannot drift from the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/docs/wire_definitions.h"

namespace orbitune {
namespace {

using peer::FieldKind;

// One markdown table: its header cells and its rows, backticks removed.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};

std::string trim(std::string s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  // The leading and trailing pipes delimit nothing.
  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
    if (line[i] == '|') {
      cells.push_back(trim(cell));
      cell.clear();
    } else if (line[i] != '`') {
      cell += line[i];
    }
  }
  cells.push_back(trim(cell));
  return cells;
}

// The document as tables keyed by the heading they stand under (the heading
// line without its #s and backticks); a heading with two tables has both.
std::multimap<std::string, Table> read_tables() {
  std::ifstream in(ORBITUNE_PROTOCOL_DOC);
  EXPECT_TRUE(in) << "cannot read " << ORBITUNE_PROTOCOL_DOC;
  std::multimap<std::string, Table> tables;
  std::string heading, line;
  std::optional<Table> open;
  auto close = [&] {
    if (open) tables.emplace(heading, *open);
    open.reset();
  };
  while (std::getline(in, line)) {
    if (line.starts_with("|")) {
      if (!open) {
        open = Table{cells_of(line), {}};
      } else if (line.find("---") == std::string::npos) {
        open->rows.push_back(cells_of(line));
      }
      continue;
    }
    close();
    if (line.starts_with("#")) {
      std::string h = line.substr(line.find(' ') + 1);
      std::erase(h, '`');
      heading = h;
    }
  }
  close();
  return tables;
}

// The one table under `heading` whose first header cells are `first_columns`.
Table table_under(const std::string& heading, const std::vector<std::string>& first_columns) {
  static const auto tables = read_tables();
  std::vector<Table> found;
  auto [begin, end] = tables.equal_range(heading);
  for (auto it = begin; it != end; ++it) {
    const auto& h = it->second.header;
    if (h.size() >= first_columns.size() &&
        std::equal(first_columns.begin(), first_columns.end(), h.begin()))
      found.push_back(it->second);
  }
  EXPECT_EQ(found.size(), 1u) << "tables under \"" << heading << "\"";
  return found.empty() ? Table{} : found.front();
}

std::int64_t number(const std::string& text) {
  std::string digits = text;
  std::erase(digits, ',');
  std::size_t used = 0;
  const long long v = std::stoll(digits, &used, 0);
  EXPECT_EQ(used, digits.size()) << "\"" << text << "\" is not a number";
  return v;
}

struct WireType {
  FieldKind kind;
  std::size_t size;
  friend bool operator==(const WireType&, const WireType&) = default;
};

std::optional<WireType> wire_type(const std::string& text) {
  if (text == "int32") return WireType{FieldKind::i32, 4};
  if (text == "uint32") return WireType{FieldKind::u32, 4};
  if (text == "float32") return WireType{FieldKind::f32, 4};
  if (text == "float64") return WireType{FieldKind::f64, 8};
  if (text.starts_with("char[") && text.ends_with("]"))
    return WireType{FieldKind::text,
                    static_cast<std::size_t>(number(text.substr(5, text.size() - 6)))};
  return std::nullopt;
}

template <typename T>
constexpr WireType wire_type_of() {
  if constexpr (std::is_same_v<T, std::int32_t>) return {FieldKind::i32, 4};
  if constexpr (std::is_same_v<T, std::uint32_t>) return {FieldKind::u32, 4};
  if constexpr (std::is_same_v<T, float>) return {FieldKind::f32, 4};
  if constexpr (std::is_same_v<T, double>) return {FieldKind::f64, 8};
  if constexpr (std::is_array_v<T>) return {FieldKind::text, sizeof(T)};
  return {FieldKind::text, 0};
}

// Columns of the field tables: offset, field, type, unit, meaning, range.
const std::vector<std::string> kFieldColumns = {"offset", "field", "type", "unit"};

TEST(ProtocolDoc, PositionTableIsTheWireRecordFieldByField) {
  const Table t = table_under("The position record", kFieldColumns);
  // The header pair by the record's own offsets; every other field as
  // orbitune-peer knows it, which the module's offsets are checked against.
  const std::map<std::string, std::pair<std::size_t, WireType>> header = {
      {"message_id", {position_offset::message_id, {FieldKind::i32, 4}}},
      {"version", {position_offset::version, {FieldKind::i32, 4}}}};
  std::vector<std::string> documented;
  std::size_t next = 0;
  for (const auto& row : t.rows) {
    ASSERT_GE(row.size(), 6u);
    const std::string& name = row[1];
    documented.push_back(name);
    const std::size_t offset = static_cast<std::size_t>(number(row[0]));
    const auto type = wire_type(row[2]);
    ASSERT_TRUE(type) << name << ": unknown type " << row[2];
    EXPECT_EQ(offset, next) << name << ": a gap or an overlap before it";
    next = offset + type->size;
    const peer::PositionField* f = peer::find_position_field(name);
    ASSERT_NE(f, nullptr) << name << " is not a field of the record";
    // The document writes "-" where the table has no unit.
    EXPECT_EQ(row[3], f->unit.empty() ? "-" : f->unit) << name << ": unit";
    if (const auto h = header.find(name); h != header.end()) {
      EXPECT_EQ(offset, h->second.first) << name;
      EXPECT_EQ(*type, h->second.second) << name;
      continue;
    }
    EXPECT_EQ(offset, f->offset) << name;
    EXPECT_EQ(*type, (WireType{f->kind, f->size})) << name << ": " << row[2];
  }
  EXPECT_EQ(next, kPositionPacketBytes);
  // Every field of the record is in the table, in wire order.
  std::vector<std::string> code;
  for (const auto& f : peer::position_fields()) {
    code.push_back(f.offset == position_offset::message_id ? "message_id"
                   : f.offset == position_offset::version  ? "version"
                                                           : std::string(f.name));
  }
  EXPECT_EQ(documented, code);
}

TEST(ProtocolDoc, RouteHeaderAndPointTablesAreTheWireLayout) {
  struct Expected {
    std::size_t offset;
    WireType type;
  };
  const std::map<std::string, Expected> header = {
      {"message_id",
       {route_offset::message_id, wire_type_of<decltype(RoutePacketHeader::message_id)>()}},
      {"version", {route_offset::version, wire_type_of<decltype(RoutePacketHeader::version)>()}},
      {"nopoints", {route_offset::nopoints, wire_type_of<decltype(RoutePacketHeader::nopoints)>()}},
      {"cleg", {route_offset::cleg, wire_type_of<decltype(RoutePacketHeader::cleg)>()}},
      {"segment", {route_offset::segment, wire_type_of<decltype(RoutePacketHeader::segment)>()}},
      {"segpoints",
       {route_offset::segpoints, wire_type_of<decltype(RoutePacketHeader::segpoints)>()}},
  };
  const std::map<std::string, Expected> point = {
      {"TYPE", {route_point_offset::TYPE, wire_type_of<decltype(RoutePoint::TYPE)>()}},
      {"NAME", {route_point_offset::NAME, wire_type_of<decltype(RoutePoint::NAME)>()}},
      {"LAT", {route_point_offset::LAT, wire_type_of<decltype(RoutePoint::LAT)>()}},
      {"LON", {route_point_offset::LON, wire_type_of<decltype(RoutePoint::LON)>()}},
      {"ELEV", {route_point_offset::ELEV, wire_type_of<decltype(RoutePoint::ELEV)>()}},
      {"reserved", {route_point_offset::reserved, wire_type_of<decltype(RoutePoint::reserved)>()}},
  };
  const struct {
    const char* heading;
    const std::map<std::string, Expected>& fields;
    std::size_t bytes;
  } cases[] = {
      {"Header", header, kRoutePacketHeaderBytes},
      {"RoutePoint", point, static_cast<std::size_t>(kRoutePointBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heading);
    const Table t = table_under(c.heading, kFieldColumns);
    std::map<std::string, Expected> remaining = c.fields;
    std::size_t next = 0;
    for (const auto& row : t.rows) {
      ASSERT_GE(row.size(), 6u);
      const auto it = remaining.find(row[1]);
      ASSERT_NE(it, remaining.end()) << row[1] << " is not a field here, or is listed twice";
      const auto type = wire_type(row[2]);
      ASSERT_TRUE(type) << row[1];
      EXPECT_EQ(static_cast<std::size_t>(number(row[0])), it->second.offset) << row[1];
      EXPECT_EQ(*type, it->second.type) << row[1] << ": " << row[2];
      EXPECT_EQ(static_cast<std::size_t>(number(row[0])), next) << row[1];
      next += type->size;
      remaining.erase(it);
    }
    EXPECT_TRUE(remaining.empty()) << remaining.size() << " fields are not documented";
    EXPECT_EQ(next, c.bytes);
  }
}

TEST(ProtocolDoc, SetWordTablesAreTheBitsTheModuleReads) {
  const std::map<std::string, std::map<std::string, std::uint32_t>> words = {
      {"pos_set",
       {{"theta", pos_bit::theta},
        {"phi", pos_bit::phi},
        {"beta", pos_bit::beta},
        {"alti", pos_bit::alti}}},
      {"ap_set",
       {{"altdial", ap_bit::altdial},
        {"speeddial", ap_bit::speeddial},
        {"hdgdial", ap_bit::hdgdial},
        {"vspeeddial", ap_bit::vspeeddial},
        {"fdmode", ap_bit::fdmode},
        {"speedismach", ap_bit::speedismach},
        {"speedst", ap_bit::speedst},
        {"lnavst", ap_bit::lnavst},
        {"hdgst", ap_bit::hdgst},
        {"locst", ap_bit::locst},
        {"altst", ap_bit::altst},
        {"gsst", ap_bit::gsst},
        {"obs1p", ap_bit::obs1p},
        {"obs2p", ap_bit::obs2p},
        {"apsource", ap_bit::apsource},
        {"mfdmode", ap_bit::mfdmode},
        {"mfdrange", ap_bit::mfdrange},
        {"mfdshow", ap_bit::mfdshow}}},
      {"rad_set",
       {{"nav1freq", rad_bit::nav1freq},
        {"nav2freq", rad_bit::nav2freq},
        {"com1freq", rad_bit::com1freq},
        {"com2freq", rad_bit::com2freq},
        {"adf1freq", rad_bit::adf1freq},
        {"adf2freq", rad_bit::adf2freq},
        {"nav1sfreq", rad_bit::nav1sfreq},
        {"nav2sfreq", rad_bit::nav2sfreq},
        {"com1sfreq", rad_bit::com1sfreq},
        {"com2sfreq", rad_bit::com2sfreq},
        {"adf1sfreq", rad_bit::adf1sfreq},
        {"adf2sfreq", rad_bit::adf2sfreq},
        {"xpderc", rad_bit::xpderc},
        {"xpdermode", rad_bit::xpdermode},
        {"radaux1", rad_bit::radaux1},
        {"radaux2", rad_bit::radaux2}}},
  };
  for (const auto& [word, bits] : words) {
    SCOPED_TRACE(word);
    const Table t = table_under(word, {"bit", "mask", "field", "offset", "effect"});
    auto remaining = bits;
    for (const auto& row : t.rows) {
      ASSERT_EQ(row.size(), 5u);
      const auto it = remaining.find(row[2]);
      ASSERT_NE(it, remaining.end())
          << row[2] << " has no bit in " << word << ", or is listed twice";
      const std::uint32_t mask = it->second;
      EXPECT_EQ(number(row[0]), std::countr_zero(mask)) << row[2];
      EXPECT_EQ(number(row[1]), mask) << row[2];
      const peer::PositionField* f = peer::find_position_field(row[2]);
      ASSERT_NE(f, nullptr) << row[2];
      EXPECT_EQ(static_cast<std::size_t>(number(row[3])), f->offset) << row[2];
      EXPECT_FALSE(row[4].empty()) << row[2] << ": no effect described";
      remaining.erase(it);
    }
    EXPECT_TRUE(remaining.empty()) << remaining.size() << " bits are not documented";
  }
}

TEST(ProtocolDoc, MessageIdsAndLimitsAreTheModulesOwn) {
  const std::map<std::string, std::int64_t> ids = {
      {"kMessagePosition", kMessagePosition},
      {"kMessageRoute", kMessageRoute},
      {"kMessageRemotePosition", kMessageRemotePosition},
      {"kMessageRemoteRoute", kMessageRemoteRoute},
      {"kMessageUnicastRequest", kMessageUnicastRequest},
  };
  const Table messages = table_under("What the module does with a datagram", {"ID", "name"});
  auto remaining_ids = ids;
  for (const auto& row : messages.rows) {
    ASSERT_GE(row.size(), 3u);
    const auto it = remaining_ids.find(row[1]);
    ASSERT_NE(it, remaining_ids.end()) << row[1];
    EXPECT_EQ(number(row[0]), it->second) << row[1];
    // The fixed-length messages state their length exactly.
    if (it->second == kMessagePosition || it->second == kMessageRemotePosition) {
      EXPECT_EQ(number(row[2]), static_cast<std::int64_t>(kPositionPacketBytes)) << row[1];
    }
    remaining_ids.erase(it);
  }
  EXPECT_TRUE(remaining_ids.empty());

  const std::map<std::string, std::int64_t> limits = {
      {"kProtocolPort", kProtocolPort},
      {"kCallsPerMulticast", kCallsPerMulticast},
      {"kPositionPacketBytes", kPositionPacketBytes},
      {"kRoutePacketHeaderBytes", kRoutePacketHeaderBytes},
      {"kRoutePointBytes", kRoutePointBytes},
      {"kPointsPerRoutePacket", kPointsPerRoutePacket},
      {"kRoutePacketMaxBytes", kRoutePacketMaxBytes},
      {"kMaxWaypoints", kMaxWaypoints},
      {"kMaxDatagramBytes", kMaxDatagramBytes},
      {"kMaxDatagramsPerPoll", kMaxDatagramsPerPoll},
      {"kPeerTimeToLive", static_cast<std::int64_t>(kPeerTimeToLive)},
      {"kMaxRequestedPeers", kMaxRequestedPeers},
      {"kMaxSeedPeers", kMaxSeedPeers},
      {"kPositionVersion", kPositionVersion},
  };
  static_assert(kPeerTimeToLive == 1200.0f, "the lifetime is a whole number of updates");
  static_assert(kRouteVersion == kPositionVersion, "one version for both messages");
  const Table t = table_under("Sizes and limits", {"name", "value"});
  auto remaining = limits;
  for (const auto& row : t.rows) {
    ASSERT_GE(row.size(), 2u);
    const auto it = remaining.find(row[0]);
    ASSERT_NE(it, remaining.end()) << row[0] << " is not a constant of the code, or listed twice";
    EXPECT_EQ(number(row[1]), it->second) << row[0];
    remaining.erase(it);
  }
  EXPECT_TRUE(remaining.empty()) << remaining.size() << " limits are not documented";

  const Table transport = table_under("Transport", {"what", "value"});
  std::map<std::string, std::string> rows;
  for (const auto& row : transport.rows) rows[row[0]] = row[1];
  const auto* group = reinterpret_cast<const std::uint8_t*>(&kMulticastGroup.address_be);
  std::ostringstream dotted;
  dotted << int{group[0]} << '.' << int{group[1]} << '.' << int{group[2]} << '.' << int{group[3]}
         << ", port " << kProtocolPort;
  EXPECT_TRUE(rows["multicast group"].starts_with(dotted.str())) << rows["multicast group"];
  EXPECT_TRUE(rows["port"].starts_with(std::to_string(kProtocolPort))) << rows["port"];
}

// The security section's figures follow from the sizes and the cadence: a
// peer lives kPeerTimeToLive updates and gets a route report every 20th.
TEST(ProtocolDoc, AmplificationFiguresFollowFromTheSizes) {
  std::ifstream in(ORBITUNE_PROTOCOL_DOC);
  std::stringstream whole;
  whole << in.rdbuf();
  std::string text = whole.str();
  // Line breaks inside a sentence read as spaces.
  std::replace(text.begin(), text.end(), '\n', ' ');
  auto with_commas = [](std::int64_t v) {
    // Built front to back: inserting into the string trips a GCC 12 -O2
    // -Warray-bounds false positive.
    const std::string digits = std::to_string(v);
    std::string s;
    for (std::size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) s += ',';
      s += digits[i];
    }
    return s;
  };
  constexpr int kUpdatesPerRouteReport = 20;
  constexpr int kIpUdpHeaderBytes = 28;
  const auto ttl = static_cast<std::int64_t>(kPeerTimeToLive);
  const std::int64_t routes = ttl / kUpdatesPerRouteReport;
  const std::int64_t positions = ttl * static_cast<std::int64_t>(kPositionPacketBytes);
  const std::int64_t empty_plan = routes * static_cast<std::int64_t>(route_packet_bytes(0));
  const std::int64_t full_plan = routes * (2 * static_cast<std::int64_t>(kRoutePacketHeaderBytes) +
                                           kMaxWaypoints * kRoutePointBytes);
  const std::int64_t on_wire = ttl * (kPositionPacketBytes + kIpUdpHeaderBytes) +
                               routes * (route_packet_bytes(0) + kIpUdpHeaderBytes);
  for (const std::string& figure : {with_commas(positions), with_commas(empty_plan),
                                    with_commas(full_plan), with_commas(positions + empty_plan),
                                    with_commas(positions + full_plan), with_commas(on_wire)}) {
    EXPECT_NE(text.find(figure + " "), std::string::npos) << figure << " is not in the document";
  }
  // "over 20,000 times" the 29-byte request, as IPv4 datagrams.
  EXPECT_GT(on_wire / (1 + kIpUdpHeaderBytes), 20000);
}

}  // namespace
}  // namespace orbitune
