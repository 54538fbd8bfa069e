// Every wire definition that docs/protocol.md describes, in one place: the
// document's tests include this header only, so when the definitions move,
// this is the one line to change.
#pragma once

#include "net/network.h"
#include "position/position_sampler.h"
#include "protocol/messages.h"
#include "protocol/position_packet.h"
#include "protocol/route_packet.h"
#include "protocol/route_point.h"
#include "protocol/set_word_bits.h"
#include "protocol/units.h"
#include "route/flight_plan.h"
#include "tools/peer/stream/position_json.h"
