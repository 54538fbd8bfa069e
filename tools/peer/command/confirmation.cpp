// What `send` shows of a command: which later reports confirm it took
// effect, and its bytes.
#include <cmath>
#include <cstdio>

#include "protocol/little_endian.h"
#include "tools/peer/command/command.h"
#include "tools/peer/stream/position_json.h"

namespace orbitune::peer {

namespace {

namespace at = position_offset;

enum class EchoKind { none, dial, near, exact };

// How a report shows each field a command can mark. Dials: the module hands
// the host a truncated whole number, and the host reports the dial it set
// from that. Settings the host keeps exactly, and the values the module only
// remembers, come back as sent.
EchoKind echo_kind(std::size_t offset) {
  switch (offset) {
    case at::altdial:
    case at::hdgdial:
    case at::vspeeddial:
    case at::obs1p:
    case at::obs2p:
    case at::mfdrange:
      return EchoKind::dial;
    case at::alti:
    case at::speeddial:
      return EchoKind::near;
    case at::fdmode:
    case at::speedismach:
    case at::speedst:
    case at::lnavst:
    case at::hdgst:
    case at::locst:
    case at::altst:
    case at::gsst:
    case at::apsource:
    case at::mfdmode:
    case at::mfdshow:
    case at::nav1freq:
    case at::nav2freq:
    case at::com1freq:
    case at::com2freq:
    case at::adf1freq:
    case at::adf2freq:
    case at::nav1sfreq:
    case at::nav2sfreq:
    case at::com1sfreq:
    case at::com2sfreq:
    case at::adf1sfreq:
    case at::adf2sfreq:
    case at::xpderc:
    case at::xpdermode:
    case at::radaux1:
    case at::radaux2:
      return EchoKind::exact;
    default:
      return EchoKind::none;
  }
}

}  // namespace

std::vector<Echo> echoes_of(const PositionImage& command, std::vector<std::string>& unconfirmable) {
  std::vector<Echo> echoes;
  const bool mach = load_le_i32(&command[at::speedismach]) != 0;
  for (const std::size_t word : {at::pos_set, at::ap_set, at::rad_set}) {
    const std::uint32_t bits = load_le_u32(&command[word]);
    for (int bit = 0; bit < 32; ++bit) {
      if ((bits & (1u << bit)) == 0) continue;
      const int marked = marked_field_offset(word, bit);
      const PositionField* field = nullptr;
      for (const auto& f : position_fields()) {
        if (marked >= 0 && f.offset == static_cast<std::size_t>(marked)) field = &f;
      }
      if (field == nullptr) continue;  // a bit that stands for nothing: the module ignores it
      const std::size_t offset = field->offset;
      const std::string name(field->name);
      char what[64];
      EchoKind kind = echo_kind(offset);
      if (offset == at::speeddial && !mach) kind = EchoKind::dial;  // knots: a dial as the others
      switch (kind) {
        case EchoKind::none:
          unconfirmable.push_back(name);
          break;
        case EchoKind::near: {
          const double want = load_le_f32(&command[offset]);
          // The altimeter travels to the host in sixteenths of a millibar, a
          // Mach setting in hundredths.
          const double tolerance = offset == at::alti ? 0.01 : 0.0051;
          std::snprintf(what, sizeof what, "%s %g", name.c_str(), want);
          echoes.push_back({what, [want, offset, tolerance](const PositionPacket& p) {
                              std::uint8_t image[kPositionPacketBytes];
                              encode_position_packet(p, image);
                              return std::abs(double{load_le_f32(&image[offset])} - want) <=
                                     tolerance;
                            }});
        } break;
        case EchoKind::dial: {
          const double want = std::trunc(double{load_le_f32(&command[offset])});
          std::snprintf(what, sizeof what, "%s %g", name.c_str(), want);
          echoes.push_back({what, [want, offset](const PositionPacket& p) {
                              std::uint8_t image[kPositionPacketBytes];
                              encode_position_packet(p, image);
                              return std::abs(double{load_le_f32(&image[offset])} - want) < 0.5;
                            }});
          break;
        }
        case EchoKind::exact: {
          const std::int32_t want = load_le_i32(&command[offset]);
          std::snprintf(what, sizeof what, "%s %d", name.c_str(), want);
          echoes.push_back({what, [want, offset](const PositionPacket& p) {
                              std::uint8_t image[kPositionPacketBytes];
                              encode_position_packet(p, image);
                              return load_le_i32(&image[offset]) == want;
                            }});
          break;
        }
      }
    }
  }
  return echoes;
}

std::string hex_dump(const std::uint8_t* bytes, std::size_t length) {
  std::string out;
  char cell[24];
  for (std::size_t i = 0; i < length; ++i) {
    if (i % 16 == 0) {
      std::snprintf(cell, sizeof cell, "%04zx:", i);
      out += cell;
    }
    std::snprintf(cell, sizeof cell, " %02x", bytes[i]);
    out += cell;
    if (i % 16 == 15 || i + 1 == length) out += '\n';
  }
  return out;
}
}  // namespace orbitune::peer
