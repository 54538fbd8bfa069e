#include "tools/peer/stream.h"

namespace orbitune::peer {

SourceState& Stream::source(const Endpoint& from, double now) {
  auto [it, added] = sources_.try_emplace(from);
  SourceState& s = it->second;
  if (added) {
    s.from = from;
    s.first_packet_s = now;
  }
  s.last_packet_s = now;
  s.stale = false;
  latest_ = &s;
  return s;
}

void Stream::feed(const std::uint8_t* bytes, std::size_t length, bool truncated,
                  const Endpoint& from, double now, std::optional<double> received_unix_s) {
  const DecodedDatagram d = decode_datagram(bytes, length, truncated);
  const auto wall_clock = [&] { return received_unix_s ? *received_unix_s : unix_time_now(); };
  switch (d.kind) {
    case DatagramKind::oversize:
      ++counters_.oversize;
      return;
    case DatagramKind::other:
      ++counters_.others;
      return;
    case DatagramKind::position: {
      ++counters_.positions;
      SourceState& s = source(from, now);
      s.received_unix_s = wall_clock();
      ++s.positions;
      s.last = d.position;
      s.last_image = d.image;
      for (StreamOutput* o : outputs_) o->on_position(s, d.position, d.image, now);
      return;
    }
    case DatagramKind::route: {
      ++counters_.routes;
      SourceState& s = source(from, now);
      s.received_unix_s = wall_clock();
      ++s.routes;
      const FlightPlan* completed = nullptr;
      if (auto plan = s.assembler.add(d.route); plan && plan != s.plan) {
        s.plan = std::move(plan);
        completed = &*s.plan;
      }
      for (StreamOutput* o : outputs_) o->on_route(s, d.route, completed, now);
      return;
    }
  }
}

void Stream::tick(double now) {
  for (auto& [from, s] : sources_) {
    if (!s.stale && s.age(now) >= stale_after_s_) {
      s.stale = true;
      for (StreamOutput* o : outputs_) o->on_stale(s, now);
    }
  }
  for (StreamOutput* o : outputs_) o->tick(*this, now);
}

void Stream::finish(double now) {
  for (StreamOutput* o : outputs_) o->finish(*this, now);
}

}  // namespace orbitune::peer
