// The MQTT output's own CPU per 1000 received packets, without a broker: 50
// simulators sending full-rate positions (18 a second each, interleaved as
// they arrive), the fleet deciding what to publish at the default 1 Hz or at
// every packet. Each packet's JSON is made once outside the timing, as the
// relay makes it once for all its outputs; BM_PositionJson is that cost.
// Items per second here are packets per second; 1000 / that rate is the CPU
// per 1000 packets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/position_packet.h"
#include "tools/peer/mqtt/mqtt_fleet.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/system/steady_time.h"

namespace orbitune::peer {
namespace {

constexpr int kSources = 50;
constexpr int kPacketsPerSecond = 18;

// A position image with a different byte everywhere, so every number and
// text in its JSON has a realistic width.
std::vector<std::uint8_t> busy_image(int source) {
  std::vector<std::uint8_t> image(kPositionPacketBytes);
  for (std::size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<std::uint8_t>('A' + (i * 7 + static_cast<std::size_t>(source)) % 26);
  }
  return image;
}

void fleet_packets(benchmark::State& state, double rate_hz) {
  std::vector<std::string> sources;
  std::vector<nlohmann::json> positions;
  for (int s = 0; s < kSources; ++s) {
    sources.push_back("10.0." + std::to_string(s / 250) + "." + std::to_string(1 + s % 250));
    positions.push_back(position_image_to_json(busy_image(s).data()));
  }
  MqttFleet fleet({.prefix = "orbitune/",
                   .position_rate_hz = rate_hz,
                   .max_aircraft = static_cast<std::size_t>(kSources)});
  auto now = SteadyClock::time_point{};
  const auto step = std::chrono::microseconds(1'000'000 / (kSources * kPacketsPerSecond));
  std::size_t published = 0;
  int next = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      now += step;
      int s = next++ % kSources;
      published += fleet.on_position(sources[s], "N172SP", positions[s], now).size();
      // The relay's loop ticks about ten times a second.
      if (next % (kSources * kPacketsPerSecond / 10) == 0) published += fleet.tick(now).size();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["published_per_1000"] =
      benchmark::Counter(static_cast<double>(published) / static_cast<double>(state.iterations()));
}

void BM_FleetAtOneHertz(benchmark::State& state) {
  fleet_packets(state, 1.0);
}
BENCHMARK(BM_FleetAtOneHertz);

void BM_FleetEveryPacket(benchmark::State& state) {
  fleet_packets(state, 0.0);
}
BENCHMARK(BM_FleetEveryPacket);

void BM_PositionJson(benchmark::State& state) {
  std::vector<std::uint8_t> image = busy_image(0);
  for (auto _ : state) benchmark::DoNotOptimize(position_image_to_json(image.data()));
}
BENCHMARK(BM_PositionJson);

// What holding a position back costs against publishing it: a copy of the
// object or its text.
void BM_PositionJsonCopy(benchmark::State& state) {
  nlohmann::json position = position_image_to_json(busy_image(0).data());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json(position));
}
BENCHMARK(BM_PositionJsonCopy);

void BM_PositionJsonDump(benchmark::State& state) {
  nlohmann::json position = position_image_to_json(busy_image(0).data());
  for (auto _ : state) benchmark::DoNotOptimize(position.dump());
}
BENCHMARK(BM_PositionJsonDump);

}  // namespace
}  // namespace orbitune::peer
