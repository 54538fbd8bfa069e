// Capture files for the recording and replay tests, written with libpcap as
// other tools write them, and read back record by record: a reader and a
// writer of the format that are not orbitune-peer's own.
#pragma once

#include <pcap/pcap.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orbitune::testing {

struct PcapRecord {
  double time_s = 0;
  std::vector<std::uint8_t> bytes;  // as kept
  std::uint32_t wire_length = 0;    // the record's original length
};

// Written by libpcap; with `nanoseconds`, in the variant of the format whose
// times are in nanoseconds (pick times a double holds to the nanosecond).
inline void write_pcap(const std::string& path, int dlt, const std::vector<PcapRecord>& records,
                       bool nanoseconds = false) {
  pcap_t* pcap = pcap_open_dead_with_tstamp_precision(
      dlt, 65535, nanoseconds ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO);
  ASSERT_NE(pcap, nullptr);
  pcap_dumper_t* dumper = pcap_dump_open(pcap, path.c_str());
  ASSERT_NE(dumper, nullptr) << pcap_geterr(pcap);
  const double per_second = nanoseconds ? 1e9 : 1e6;
  for (const PcapRecord& r : records) {
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(std::floor(r.time_s));
    // The field is named for microseconds; libpcap writes it as nanoseconds
    // in a file opened for them.
    header.ts.tv_usec =
        static_cast<suseconds_t>(std::lround((r.time_s - std::floor(r.time_s)) * per_second));
    header.caplen = static_cast<bpf_u_int32>(r.bytes.size());
    header.len = r.wire_length != 0 ? r.wire_length : header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, r.bytes.data());
  }
  pcap_dump_close(dumper);
  pcap_close(pcap);
}

// Every record of the file, and its link type through *dlt.
inline std::vector<PcapRecord> read_pcap(const std::string& path, int* dlt) {
  std::vector<PcapRecord> records;
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* pcap = pcap_open_offline(path.c_str(), error);
  EXPECT_NE(pcap, nullptr) << error;
  if (pcap == nullptr) return records;
  *dlt = pcap_datalink(pcap);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int status = 0;
  while ((status = pcap_next_ex(pcap, &header, &data)) == 1) {
    PcapRecord r;
    r.time_s = static_cast<double>(header->ts.tv_sec) + header->ts.tv_usec / 1e6;
    r.bytes.assign(data, data + header->caplen);
    r.wire_length = header->len;
    records.push_back(std::move(r));
  }
  EXPECT_EQ(status, PCAP_ERROR_BREAK) << pcap_geterr(pcap);
  pcap_close(pcap);
  return records;
}

}  // namespace orbitune::testing
