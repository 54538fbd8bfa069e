#include "protocol/position_packet.h"

#include <cstring>

#include "protocol/little_endian.h"

namespace orbitune {

namespace {

namespace at = position_offset;

template <std::size_t N>
void write_text(std::uint8_t* out, const char (&field)[N]) {
  std::size_t i = 0;
  for (; i < N && field[i] != '\0'; ++i) out[i] = static_cast<std::uint8_t>(field[i]);
  for (; i < N; ++i) out[i] = 0;
}

template <std::size_t N>
void read_text(const std::uint8_t* in, char (&field)[N]) {
  std::size_t i = 0;
  for (; i < N && in[i] != 0; ++i) field[i] = static_cast<char>(in[i]);
  for (; i < N; ++i) field[i] = '\0';
}

// One accessor per wire type, so that the table drives the code below.
void put_i32(std::uint8_t* out, std::int32_t v) {
  store_le_i32(out, v);
}
void put_u32(std::uint8_t* out, std::uint32_t v) {
  store_le_u32(out, v);
}
void put_f32(std::uint8_t* out, float v) {
  store_le_f32(out, v);
}
void put_f64(std::uint8_t* out, double v) {
  store_le_f64(out, v);
}
void put_text8(std::uint8_t* out, const char (&field)[8]) {
  write_text(out, field);
}
void put_text16(std::uint8_t* out, const char (&field)[16]) {
  write_text(out, field);
}
void get_i32(const std::uint8_t* in, std::int32_t& v) {
  v = load_le_i32(in);
}
void get_u32(const std::uint8_t* in, std::uint32_t& v) {
  v = load_le_u32(in);
}
void get_f32(const std::uint8_t* in, float& v) {
  v = load_le_f32(in);
}
void get_f64(const std::uint8_t* in, double& v) {
  v = load_le_f64(in);
}
void get_text8(const std::uint8_t* in, char (&field)[8]) {
  read_text(in, field);
}
void get_text16(const std::uint8_t* in, char (&field)[16]) {
  read_text(in, field);
}

}  // namespace

void encode_position_packet(const PositionPacket& p, std::uint8_t out[kPositionPacketBytes]) {
  std::memset(out, 0, kPositionPacketBytes);
#define ORBITUNE_ENCODE_FIELD(name, type, unit) put_##type(out + at::name, p.name);
  ORBITUNE_POSITION_FIELDS(ORBITUNE_ENCODE_FIELD)
#undef ORBITUNE_ENCODE_FIELD
}

PositionPacket decode_position_packet(const std::uint8_t* bytes) {
  PositionPacket p;
#define ORBITUNE_DECODE_FIELD(name, type, unit) get_##type(bytes + at::name, p.name);
  ORBITUNE_POSITION_FIELDS(ORBITUNE_DECODE_FIELD)
#undef ORBITUNE_DECODE_FIELD
  return p;
}

}  // namespace orbitune
