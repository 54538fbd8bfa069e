#include "tools/peer/stream/stream.h"

#include <algorithm>

namespace orbitune::peer {

SourceState* Stream::source(const Endpoint& from, double now) {
  auto it = sources_.find(from);
  if (it == sources_.end()) {
    const auto& kept = limits_.kept;
    const bool is_kept = std::find(kept.begin(), kept.end(), from) != kept.end();
    // Room is made only from a sender the outputs have been told is stale. A
    // live aircraft is never pushed out by newcomers, however many addresses
    // they send from; while every sender is live, a newcomer waits until one
    // goes quiet. The modules asked for reports have places of their own, so
    // the senders that matter most cannot be crowded out at all.
    if (!is_kept && sources_.size() - kept_count_ >= limits_.max_senders) {
      if (!forget_longest_stale()) {
        ++counters_.refused;
        return nullptr;
      }
      ++counters_.replaced;
    }
    it = sources_.try_emplace(from).first;
    it->second.from = from;
    it->second.name = describe(from);
    it->second.first_packet_s = now;
    it->second.kept = is_kept;
    if (is_kept) ++kept_count_;
  }
  SourceState& s = it->second;
  s.last_packet_s = now;
  if (s.stale) {
    s.stale = false;
    --stale_count_;
    if (!s.kept) --forgettable_stale_;
  }
  latest_ = &s;
  return &s;
}

bool Stream::forget_longest_stale() {
  // Counted rather than searched for, so that a flood of newcomers while
  // every sender is live costs no walk of the table.
  if (forgettable_stale_ == 0) return false;
  auto oldest = sources_.end();
  for (auto it = sources_.begin(); it != sources_.end(); ++it) {
    const SourceState& s = it->second;
    if (s.stale && !s.kept &&
        (oldest == sources_.end() || s.last_packet_s < oldest->second.last_packet_s))
      oldest = it;
  }
  if (oldest == sources_.end()) return false;
  for (StreamOutput* o : outputs_) o->on_forget(oldest->second);
  if (latest_ == &oldest->second) latest_ = nullptr;
  --stale_count_;
  --forgettable_stale_;
  sources_.erase(oldest);
  return true;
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
      SourceState* s = source(from, now);
      if (s == nullptr) return;
      ++counters_.positions;
      s->received_unix_s = wall_clock();
      ++s->positions;
      s->last = d.position;
      s->last_image = d.image;
      for (StreamOutput* o : outputs_) o->on_position(*s, d.position, d.image, now);
      return;
    }
    case DatagramKind::route: {
      SourceState* s = source(from, now);
      if (s == nullptr) return;
      ++counters_.routes;
      s->received_unix_s = wall_clock();
      ++s->routes;
      const FlightPlan* completed = nullptr;
      if (auto plan = s->assembler.add(d.route); plan && plan != s->plan) {
        s->plan = std::move(plan);
        completed = &*s->plan;
      }
      for (StreamOutput* o : outputs_) o->on_route(*s, d.route, completed, now);
      return;
    }
  }
}

void Stream::mark_stale(SourceState& s, double now) {
  s.stale = true;
  ++stale_count_;
  if (!s.kept) ++forgettable_stale_;
  for (StreamOutput* o : outputs_) o->on_stale(s, now);
}

void Stream::gone(const Endpoint& from, double now) {
  const auto it = sources_.find(from);
  if (it != sources_.end() && !it->second.stale) mark_stale(it->second, now);
}

void Stream::tick(double now) {
  last_tick_ = now;
  for (auto& [from, s] : sources_) {
    if (!s.stale && s.age(now) >= stale_after_s_) mark_stale(s, now);
  }
  for (StreamOutput* o : outputs_) o->tick(*this, now);
}

void Stream::tick_if_due(double now) {
  // A clock read earlier than the last tick (a test's, or a recording's)
  // ticks at once rather than waiting for it to catch up.
  if (last_tick_ && now >= *last_tick_ && now - *last_tick_ < kTickEverySeconds) return;
  tick(now);
}

void Stream::finish(double now) {
  for (StreamOutput* o : outputs_) o->finish(*this, now);
}

}  // namespace orbitune::peer
