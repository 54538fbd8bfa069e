// A module file of the right shape whose gauge misbehaves the way a broken
// module can, chosen by ORBITUNE_MODULE_DOUBLE when the host loads it:
//   "hang"     every update blocks for ever, returning to no signal
//   "no_icon"  an update returns without reaching the icon's callback
// The icon element and the click area are there so that the host accepts it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "module/gauge_records.h"

namespace {

using namespace orbitune;

bool hangs() {
  const char* behaviour = std::getenv("ORBITUNE_MODULE_DOUBLE");
  return behaviour != nullptr && std::strcmp(behaviour, "hang") == 0;
}

void ORBITUNE_HOSTCALL gauge_update() {
  // pause() returns after each signal the host catches, as a module busy in
  // a loop of its own would not notice them either.
  while (hangs()) ::pause();
}

double ORBITUNE_HOSTCALL icon_update(IconElement*) {
  return 0.0;
}

IconElement icon = [] {
  IconElement e{};
  e.header.kind = kElementIcon;
  e.header.resource_id = 0x2100;
  e.icon_count = 4;
  e.update_callback = &icon_update;
  return e;
}();
void* root = &icon.header;

GaugeHeader header = [] {
  GaugeHeader h{};
  h.version = kGaugeHeaderVersion;
  h.name = "ModuleDouble";
  h.elements = &root;
  h.update = &gauge_update;
  return h;
}();

}  // namespace

extern "C" {

__attribute__((visibility("default")))
orbitune::ImportTable ImportTable = {orbitune::kImportTablePanels, nullptr, 0, nullptr};

__attribute__((visibility("default"))) orbitune::Linkage Linkage = {
    orbitune::kModuleId, nullptr, nullptr, 0, 0, orbitune::kLinkVersion, {&header, nullptr}};

}  // extern "C"
