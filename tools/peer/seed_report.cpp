#include "tools/peer/seed_report.h"

#include <map>
#include <string>
#include <vector>

#include "net/ipv4_text.h"
#include "net/network.h"
#include "net/seed_text.h"

namespace orbitune::peer {

namespace {

std::string dotted(std::uint32_t address_be) {
  const std::uint32_t a = net_to_host32(address_be);
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." +
         std::to_string(a >> 8 & 0xFF) + "." + std::to_string(a & 0xFF);
}

// The line as a person sees it: quoted, control characters escaped, a final
// '\r' of a CRLF file left out, long lines shortened.
std::string quoted(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::string q = "\"";
  const std::size_t shown = std::min<std::size_t>(text.size(), 60);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      q += "\\x";
      q += kHex[c >> 4];
      q += kHex[c & 0xF];
    } else {
      q += static_cast<char>(c);
    }
  }
  q += "\"";
  if (shown < text.size()) q += "...";
  return q;
}

// The address text at the start of `piece`: up to white space or its end.
std::string_view address_text(std::string_view piece) {
  std::size_t n = 0;
  while (n < piece.size() && !ipv4_text_detail::is_space(piece[n])) ++n;
  return piece.substr(0, n);
}

// Why a converted address may not be the one its text looks like: octal and
// hex parts, and fewer than four parts.
std::vector<std::string> reading_warnings(std::string_view address) {
  std::vector<std::string> warnings;
  int parts = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = address.find('.', at);
    const std::string_view part =
        address.substr(at, dot == std::string_view::npos ? dot : dot - at);
    ++parts;
    const std::string p(part);
    if (p.size() > 1 && p[0] == '0') {
      const bool hex = p[1] == 'x' || p[1] == 'X';
      const unsigned long value =
          std::stoul(hex ? p.substr(2) : p.substr(1), nullptr, hex ? 16 : 8);
      warnings.push_back("\"" + p + "\" begins with " +
                         (hex ? "0x and is read as hexadecimal" : "0 and is read as octal") + ": " +
                         std::to_string(value) + ", not what it looks like");
    }
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts < 4) {
    warnings.push_back("only " + std::to_string(parts) + (parts == 1 ? " part" : " parts") +
                       ": the last one fills the remaining bytes");
  }
  return warnings;
}

// Why a line the conversion rejects was not read as the address it may hold.
std::string rejection(std::string_view piece) {
  std::size_t lead = 0;
  while (lead < piece.size() && ipv4_text_detail::is_space(piece[lead])) ++lead;
  std::uint32_t ignored = 0;
  if (lead > 0 && parse_dotted_ipv4(std::string(piece.substr(lead)).c_str(), &ignored)) {
    return "skipped: it begins with white space, and an address must start the line";
  }
  // The longest start of the line that reads as an address, and what follows.
  for (std::size_t n = piece.size(); n > 0; --n) {
    const std::string head(piece.substr(0, n));
    if (!parse_dotted_ipv4(head.c_str(), &ignored)) continue;
    if (n < piece.size() && piece[n] == ':') {
      return "skipped: a port cannot be given (the module sends to port 2424); remove \"" +
             std::string(address_text(piece.substr(n))) + "\"";
    }
    return "skipped: \"" + std::string(address_text(piece.substr(n))) +
           "\" right after the address makes the whole line unreadable";
  }
  return "skipped: not an IPv4 address";
}

}  // namespace

SeedReportTotals report_seed_text(std::string_view text, std::uint64_t file_bytes,
                                  std::ostream& out) {
  SeedReportTotals totals;
  auto warn = [&](const std::string& what) {
    out << "  warning: " << what << "\n";
    ++totals.warnings;
  };

  // One chunk holding all the text the module may take; the reader stops
  // where the module stops.
  const std::size_t usable = std::min<std::size_t>(text.size(), kMaxSeedFileBytes);
  SeedTextReader reader;
  const char* cursor = text.data();
  std::map<std::uint32_t, int> first_line_of;  // address -> line it first appeared on
  int last_line = 0;
  SeedLine line;
  while (next_seed_line(reader, &cursor, text.data() + usable, true, &line)) {
    last_line = line.number;
    const std::string_view raw =
        text.substr(static_cast<std::size_t>(line.offset), static_cast<std::size_t>(line.length));
    // What the conversion sees: the first 99 characters, up to a NUL.
    std::string_view piece = raw.substr(0, kSeedLineCharacters);
    piece = piece.substr(0, piece.find('\0'));
    out << "line " << line.number << ": ";
    switch (line.outcome) {
      case SeedLineOutcome::address: {
        const std::string address = dotted(line.address_be);
        out << "peer " << line.seed_index + 1 << " " << address << "   " << quoted(raw) << "\n";
        const std::string_view written = address_text(piece);
        for (const std::string& w : reading_warnings(written)) warn(w + " (" + address + ")");
        if (const auto [it, added] = first_line_of.try_emplace(line.address_be, line.number);
            !added) {
          warn("the same address as line " + std::to_string(it->second) +
               ": the module lists it twice");
        }
        const std::string_view rest = piece.substr(written.size());
        if (rest.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos) {
          out << "  note: the text after the address is ignored\n";
        }
        break;
      }
      case SeedLineOutcome::blank:
        out << "skipped, blank\n";
        break;
      case SeedLineOutcome::comment:
        out << "skipped, a comment   " << quoted(raw) << "\n";
        break;
      case SeedLineOutcome::section:
        out << "skipped, a section heading   " << quoted(raw) << "\n";
        break;
      case SeedLineOutcome::reads_as_none:
        out << "skipped   " << quoted(raw) << "\n";
        warn(
            "255.255.255.255 is what the module's address conversion returns for text it cannot "
            "read, so it is skipped");
        break;
      case SeedLineOutcome::not_an_address:
        out << "skipped   " << quoted(raw) << "\n";
        warn(rejection(piece));
        break;
    }
    if (line.over_long) {
      warn("longer than " + std::to_string(kSeedLineCharacters) +
           " characters: only the first ones are read, the rest of the line is ignored");
    }
  }

  if (reader.addresses >= kMaxSeedPeers && static_cast<std::size_t>(reader.bytes_read) < usable) {
    warn("the " + std::to_string(kMaxSeedPeers) + "th address (line " + std::to_string(last_line) +
         ") ends the reading: the module reads nothing after it");
  }
  if (file_bytes > static_cast<std::uint64_t>(kMaxSeedFileBytes)) {
    warn("the file is " + std::to_string(file_bytes) + " bytes: the module reads only its first " +
         std::to_string(kMaxSeedFileBytes) + " (1 MiB) and ignores the rest");
  }
  totals.addresses = reader.addresses;
  return totals;
}

}  // namespace orbitune::peer
