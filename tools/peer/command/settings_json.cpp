// Commands written as JSON (a file, standard input, a broker's message): the
// text read with bounds no input can exceed, and its keys read as the named
// settings, refusing whatever the module would ignore or misread.
#include <algorithm>
#include <istream>
#include <set>
#include <stdexcept>

#include "tools/peer/command/command.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {

namespace {

constexpr std::size_t kMaxJsonDepth = 16;
constexpr std::size_t kNameChars = 40;

}  // namespace

nlohmann::json parse_json_text(std::istream& in) {
  // The library keeps the last of two equal keys, so {"heading":270,
  // "heading":90} would quietly send 90: the keys of every open object are
  // kept until it closes, and a second one is refused.
  std::vector<std::set<std::string>> open_objects;
  using Event = nlohmann::json::parse_event_t;
  try {
    return nlohmann::json::parse(in, [&](int depth, Event event, nlohmann::json& parsed) {
      if (static_cast<std::size_t>(depth) > kMaxJsonDepth) {
        throw std::invalid_argument("nested deeper than " + std::to_string(kMaxJsonDepth) +
                                    " levels");
      }
      if (event == Event::object_start) {
        open_objects.emplace_back();
      } else if (event == Event::object_end) {
        open_objects.pop_back();
      } else if (event == Event::key && !open_objects.empty()) {
        const std::string& key = parsed.get_ref<const std::string&>();
        if (!open_objects.back().insert(key).second) {
          throw std::invalid_argument("\"" + key.substr(0, kNameChars) + "\" is named twice");
        }
      }
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    // The library's message quotes the input; keep only where it went wrong.
    std::string what = e.what();
    if (const auto colon = what.find("syntax error"); colon != std::string::npos) {
      what = what.substr(colon);
    }
    if (what.size() > 160) what = what.substr(0, 160) + "...";
    throw std::invalid_argument("not JSON: " + what);
  }
}

CommandOptions read_settings_json(const nlohmann::json& object, std::vector<std::string>& notes) {
  if (!object.is_object()) {
    throw std::invalid_argument("expected a JSON object of settings, got " + describe_json(object));
  }
  CommandOptions into;
  std::vector<const Setting*> named;
  for (const auto& [key, value] : object.items()) {
    const Setting* s = find_setting(key);
    if (s == nullptr || key.starts_with("--")) {
      if (key == "message_id" || key == "version" || key == "Message ID" || key == "Version") {
        throw std::invalid_argument("\"" + key +
                                    "\" is a header field, which the tool writes itself");
      }
      if (key == "pos_set" || key == "ap_set" || key == "rad_set" || key == "acf_set") {
        throw std::invalid_argument("\"" + key +
                                    "\": the tool sets the set words for the settings named "
                                    "(explicit set words: --wire-json, for experts)");
      }
      if (find_position_field(key) != nullptr) {
        throw std::invalid_argument("\"" + key +
                                    "\" is no setting this tool sends (see send --help for "
                                    "the settings; --wire-json writes any field)");
      }
      throw std::invalid_argument("unknown setting \"" + key.substr(0, kNameChars) +
                                  "\" (see send --help)");
    }
    if (std::find(named.begin(), named.end(), s) != named.end()) {
      throw std::invalid_argument("\"" + key + "\": " + std::string(s->name) + " is named twice");
    }
    named.push_back(s);
    std::string text;
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number()) {
      text = value.dump();
    } else {
      throw std::invalid_argument("\"" + key + "\": expected a number or a text, got " +
                                  describe_json(value));
    }
    s->read(*s, "\"" + key + "\"", text, into, notes);
  }
  if (into.speed_knots && into.speed_mach) {
    throw std::invalid_argument("names both a speed in knots and a Mach number");
  }
  if (named.empty()) {
    throw std::invalid_argument("names no setting; the module would ignore the command");
  }
  return into;
}
}  // namespace orbitune::peer
