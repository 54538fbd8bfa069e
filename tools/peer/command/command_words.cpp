// A command told back to the pilot who gave it: the settings it carries in the
// words and units of `send`'s options, read from the command's own bytes, so
// that a JSON file or a wire image is told the same way as options are.
#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "protocol/little_endian.h"
#include "tools/peer/command/command.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {

namespace {

namespace at = position_offset;

double field_value(const PositionImage& image, const PositionField& field) {
  const std::uint8_t* p = &image[field.offset];
  switch (field.kind) {
    case FieldKind::i32:
      return load_le_i32(p);
    case FieldKind::u32:
      return load_le_u32(p);
    case FieldKind::f32:
      return load_le_f32(p);
    case FieldKind::f64:
      return load_le_f64(p);
    case FieldKind::text:
      break;
  }
  return 0;
}

std::string printed(const char* format, double value) {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The value as the setting's option takes it, with its unit.
std::string setting_value(const Setting& setting, double wire, std::string_view degree) {
  for (const Choice& c : setting.choices) {
    if (c.value == wire) return std::string(c.word);
  }
  const std::string_view kind = setting.value_name;
  if (kind == "DEGREES") return printed("%g", wire) + std::string(degree);
  if (kind == "FEET") return printed("%g ft", wire);
  if (kind == "FPM") return printed("%g ft/min", wire);
  if (kind == "KNOTS") return printed("%g kt", wire);
  if (kind == "INHG") return printed("%.2f inHg", wire);
  // Radios travel in hundredths of a MHz and whole kHz (command_values.cpp).
  if (kind == "MHZ") return printed("%.2f MHz", wire / 100);
  if (kind == "KHZ") return printed("%.0f kHz", wire);
  if (kind == "CODE") return printed("%04.0f", wire);
  return printed("%g", wire);
}

}  // namespace

std::string describe_command(const PositionImage& image, std::string_view degree) {
  std::set<std::string> marked;
  for (const auto& [name, value] : marked_fields(image)) marked.insert(name);

  std::string out;
  const auto add = [&out](const std::string& words) { out += (out.empty() ? "" : ", ") + words; };
  for (const Setting& setting : command_settings()) {
    if (setting.wire.empty() || marked.erase(std::string(setting.wire)) == 0) continue;
    const PositionField* field = find_position_field(setting.wire);
    const double wire = field_value(image, *field);
    if (setting.wire == "speeddial" && load_le_i32(&image[at::speedismach]) != 0) {
      // --mach writes the same dial; speedismach says which hold it is for.
      marked.erase("speedismach");
      add(std::string(setting.label) + " Mach " + printed("%.2f", std::floor(wire * 100) / 100));
      continue;
    }
    if (setting.wire == "speeddial") marked.erase("speedismach");
    add(std::string(setting.label) + " " + setting_value(setting, wire, degree));
  }
  // What no setting names (a --wire-json command) keeps its wire name, so
  // nothing the command carries goes untold.
  for (const auto& [name, value] : marked_fields(image)) {
    if (marked.count(name) != 0) add(name + " " + value);
  }
  return out;
}

std::string set_words(const PositionImage& image) {
  char words[96];
  std::snprintf(words, sizeof words, "pos_set 0x%08X ap_set 0x%08X rad_set 0x%08X",
                load_le_u32(&image[at::pos_set]), load_le_u32(&image[at::ap_set]),
                load_le_u32(&image[at::rad_set]));
  return words;
}

}  // namespace orbitune::peer
