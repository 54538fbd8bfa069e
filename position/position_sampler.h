// The position sampler: reads the aircraft from the host once per enabled
// cycle and sends it as a position packet.
#pragma once

#include <cstdint>

#include "module/position_state.h"

namespace orbitune {

struct Module;

void report_position(Module& m);

// The transponder code: BCD nibbles read back as a decimal number.
std::int32_t bcd_to_decimal(std::int32_t bcd);

}  // namespace orbitune
