// The stream under a flood from one sender, after 1, 1,000 or 10,000 other
// senders were heard: what the receiving loop does for every datagram (feed,
// then tick when due), with the relay's status line attached, at 20,000
// datagrams a second of the stream's clock. Items per second here are
// datagrams per second; they should not fall as the senders seen grow.
//
// BM_OneSenderFloodUnbounded is the same with a table that keeps every sender
// and a tick after every datagram, for comparison: the cost of the walk per
// datagram that the bound and the timer take away.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <sstream>

#include "protocol/position_packet.h"
#include "tools/peer/stream/outputs.h"
#include "tools/peer/stream/stream.h"

namespace orbitune::peer {
namespace {

void flood(benchmark::State& state, bool bounded) {
  PositionPacket p;
  p.message_id = 1;
  p.version = kPositionVersion;
  std::array<std::uint8_t, kPositionPacketBytes> bytes;
  encode_position_packet(p, bytes.data());

  const Endpoint flooder{0x0A000001, 2424};
  std::ostringstream status_text;
  const auto status = make_status_output(status_text, {}, 5.0, false);
  Stream stream;
  stream.limit({bounded ? kDefaultMaxSenders : 1'000'000, {flooder}});
  stream.attach(*status);
  const auto others = state.range(0);
  for (std::int64_t i = 0; i < others; ++i) {
    const Endpoint from{0xC0A80000u + static_cast<std::uint32_t>(i / 60000),
                        static_cast<std::uint16_t>(1024 + i % 60000)};
    stream.feed(bytes.data(), bytes.size(), false, from, 0.0, 0.0);
  }
  double now = 1.0;
  for (auto _ : state) {
    now += 1.0 / 20000;
    stream.feed(bytes.data(), bytes.size(), false, flooder, now, now);
    if (bounded) {
      stream.tick_if_due(now);
    } else {
      stream.tick(now);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["senders_kept"] = static_cast<double>(stream.sources().size());
}

void BM_OneSenderFlood(benchmark::State& state) {
  flood(state, true);
}
void BM_OneSenderFloodUnbounded(benchmark::State& state) {
  flood(state, false);
}
BENCHMARK(BM_OneSenderFlood)->Arg(1)->Arg(1000)->Arg(10000);
BENCHMARK(BM_OneSenderFloodUnbounded)->Arg(1)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace orbitune::peer
