// The module: one object per subsystem, owned by one instance. The exported
// records reach the single production instance; tests build fresh ones over a
// fake host and, where a failure must be injected, a fake socket layer.
#pragma once

#include "module/flight_plan_state.h"
#include "module/host_services.h"
#include "module/link_state.h"
#include "module/network_state.h"
#include "module/position_state.h"
#include "module/remote_settings.h"
#include "platform/platform.h"

namespace orbitune {

struct Module {
  Module(HostServices& host_services, SocketLayer& socket_layer, Clock& system_time)
      : host(host_services), sockets(socket_layer), clock(system_time) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  HostServices& host;
  SocketLayer& sockets;
  Clock& clock;

  LinkState link;                  // gauge shell
  NetworkState network;            // network transport
  PositionState position;          // position reporting
  FlightPlanState flight_plan;     // flight-plan reporting
  RemoteSettings remote_settings;  // remote control
};

}  // namespace orbitune
