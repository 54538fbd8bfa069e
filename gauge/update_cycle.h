// The update cycle: the three callbacks through which the host drives the
// whole module, and the icons it shows.
#pragma once

#include <cstdint>

#include "module/gauge_records.h"
#include "module/link_state.h"

namespace orbitune {

struct Module;

inline constexpr std::int32_t kServiceKillGauge = 12;
inline constexpr std::uint32_t kImageFlagStale = 0x40000000;  // bit 30, set with icon 3

// Icon numbers, one per bitmap 0x2100..0x2103.
inline constexpr double kIconRunning = 0.0;
inline constexpr double kIconCommandApplied = 1.0;
inline constexpr double kIconDisabled = 2.0;
inline constexpr double kIconStale = 3.0;

// Runs one cycle of the module and returns the icon to show.
double link_icon_update(Module& m, ElementHeader* element);
// Switches the link between enabled and disabled; takes effect at the next update.
std::int32_t link_toggle_click(Module& m);
// Tears the network down when the host is about to kill the gauge (service 12).
void gauge_service(Module& m, std::int32_t service_id);
// Opens, binds and polls; 1 when the poll applied a remote position packet.
std::int32_t network_step(Module& m);

}  // namespace orbitune
