// orbitune-host's scenario reader, and a short run of the aircraft over every
// scenario it accepts. A scenario is refused only with a ScenarioError (the
// program prints it and exits with its status); any other exception, a crash
// or undefined behaviour in the aircraft's arithmetic is a finding. The run
// applies the actions as the host does, performs the panel services the
// module calls, and sends every key event the aircraft knows with extreme
// parameters, since the module passes on whatever int32 a peer commanded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "module/host_services.h"
#include "position/position_sampler.h"
#include "tools/host/aircraft.h"
#include "tools/host/scenario.h"

namespace orbitune::fuzz {
namespace {

using host::Action;
using host::Aircraft;

constexpr std::uint32_t kKeyEvents[] = {
    0x1009E, 0x1009F, 0x100A0, 0x101F8, 0x1024C, 0x101F4, 0x101FA, 0x100FF, 0x10100, 0x102F0,
    0x10115, 0x1010D, 0x10118, 0x10110, 0x10116, 0x1010E, 0x100B4, 0x100B5, 0x1022F, 0x10232,
    0x101F5, 0x101F6, 0x10144, 0x1023B, 0x1023A, 0x1011B, 0x10113, 0x10347, 0x100AC, 0x100AD,
    0x100AB, 0x1038A, 0x1038F, 0x10393, 0x10343, 0x1038B, 0x103AF, 0x103FC, 0x100B3};
constexpr std::uint32_t kParameters[] = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x12345678u};
constexpr int kUpdates = 24;
constexpr double kPeriod = 1.0 / 18.0;

void panel_services(Aircraft& aircraft, const host::Scenario& s) {
  for (std::uint32_t token : kSampledVarTokens) {
    ModuleVar var{};
    var.token = token;
    aircraft.lookup_var(&var);
  }
  ModuleVar gps{};
  aircraft.initialize_var_by_name(&gps, host::kGpsVariableName);
  for (const host::ExpressionSetting& e : s.expressions) {
    double f64 = 0.0;
    std::int32_t i32 = 0;
    const char* text = nullptr;
    aircraft.execute_calculator_code(e.text.c_str(), &f64, nullptr, nullptr);
    aircraft.execute_calculator_code(e.text.c_str(), nullptr, &i32, nullptr);
    aircraft.execute_calculator_code(e.text.c_str(), nullptr, nullptr, &text);
  }
  aircraft.gps_active();
}

}  // namespace
}  // namespace orbitune::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orbitune;
  using namespace orbitune::fuzz;
  host::Scenario s;
  try {
    s = host::parse_scenario(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
  } catch (const host::ScenarioError&) {
    return 0;
  }
  Aircraft aircraft;
  host::apply_initial_state(s, aircraft);
  for (int n = 1; n <= kUpdates; ++n) {
    for (const Action& a : s.actions) {
      if (a.at != n) continue;
      if (a.kind == Action::Kind::vars || a.kind == Action::Kind::expressions)
        host::apply_settings(a.vars, a.expressions, aircraft);
      if (a.kind == Action::Kind::gps) aircraft.set_gps(a.gps);
    }
    panel_services(aircraft, s);
    for (std::uint32_t id : kKeyEvents)
      aircraft.trigger_key_event(id, kParameters[(id + n) % std::size(kParameters)]);
    aircraft.step(kPeriod);
  }
  return 0;
}
