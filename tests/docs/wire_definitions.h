// Every wire definition that docs/protocol.md describes, in one place: the
// document's tests include this header only, so when the definitions move,
// this is the one line to change.
#pragma once

#include "net/network.h"
#include "position/position_packet.h"
#include "position/position_sampler.h"
#include "position/set_word_bits.h"
#include "route/flight_plan.h"
#include "route/route_packet.h"
#include "route/route_point.h"
#include "tools/peer/packet_fields.h"
