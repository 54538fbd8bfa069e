#include "tools/peer/cli/seed_report.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "net/ipv4_text.h"
#include "net/network.h"
#include "net/seed_text.h"
#include "tools/common/dotted_ipv4.h"

namespace orbitune::peer {

namespace {

std::string dotted(std::uint32_t address_be) {
  return dotted_ipv4(net_to_host32(address_be));
}

// The line as a person sees it: quoted, control characters escaped, a final
// '\r' of a CRLF file left out, long lines shortened. `bytes_only`: every
// byte above ASCII escaped too, for text that is not in the terminal's
// encoding.
std::string quoted(std::string_view text, bool bytes_only = false) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  std::string q = "\"";
  const std::size_t shown = std::min<std::size_t>(text.size(), 60);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      q += '\\';
      q += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || (bytes_only && c > 0x7F)) {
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

// How an editor may have saved the file, from its byte-order mark. The
// module has no notion of either: it reads bytes.
enum class SavedAs { bytes, utf8_bom, utf16_le, utf16_be };

SavedAs saved_as(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return SavedAs::utf8_bom;
  if (text.starts_with("\xFF\xFE")) return SavedAs::utf16_le;
  if (text.starts_with("\xFE\xFF")) return SavedAs::utf16_be;
  return SavedAs::bytes;
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// UTF-16 text as the same file saved in an 8-bit encoding would hold it:
// what is not ASCII (no part of an address) becomes '?'.
std::string utf16_as_bytes(std::string_view text, bool little_endian) {
  std::string bytes;
  for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(text[i + 1]);
    const unsigned unit = little_endian ? (b << 8 | a) : (a << 8 | b);
    bytes += unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  return bytes;
}

// The addresses the module's reader takes from `text`, in dotted form.
std::vector<std::string> seed_addresses(std::string_view text) {
  std::vector<std::string> addresses;
  SeedTextReader reader;
  const char* cursor = text.data();
  const char* end = text.data() + std::min<std::size_t>(text.size(), kMaxSeedFileBytes);
  SeedLine line;
  while (next_seed_line(reader, &cursor, end, true, &line)) {
    if (line.outcome == SeedLineOutcome::address) addresses.push_back(dotted(line.address_be));
  }
  return addresses;
}

std::string listed(const std::vector<std::string>& items) {
  std::string list;
  for (std::size_t i = 0; i < items.size() && i < 5; ++i) list += (i ? ", " : "") + items[i];
  if (items.size() > 5) list += ", ...";
  return list;
}

// Why the module reads the UTF-16 file `text` as it does, and what the same
// lines would give saved as plain text.
std::string utf16_warning(std::string_view text, bool little_endian, int addresses_read) {
  const std::vector<std::string> would = seed_addresses(utf16_as_bytes(text, little_endian));
  std::string w = std::string("the file is UTF-16, ") +
                  (little_endian ? "little-endian (byte-order mark FF FE: Notepad's \"UTF-16 LE\", "
                                   "\"Unicode\" in older versions)"
                                 : "big-endian (byte-order mark FE FF: Notepad's \"UTF-16 BE\")") +
                  ". The module reads bytes as they are: each character's other byte is a NUL, "
                  "which ends its reading of a line, so it finds ";
  w += addresses_read == 0 ? std::string("no address at all and starts with no seed peers")
                           : std::to_string(addresses_read) + " only by accident of the bytes";
  w += ". Save it as \"UTF-8\" (without BOM) or \"ANSI\": then ";
  w += would.empty() ? std::string("it would still give no address")
                     : "it gives " + std::to_string(would.size()) +
                           (would.size() == 1 ? " address: " : " addresses: ") + listed(would);
  return w;
}

// What an address the module takes as a seed peer will do, when that is not
// reaching one companion device.
std::string address_warning(std::uint32_t address_be) {
  const std::uint32_t a = net_to_host32(address_be);
  const std::string text = dotted(address_be);
  if (a == 0) {
    return "0.0.0.0 is no device's address: the module still takes it as a seed peer and "
           "sends its reports to it every update, and they reach no companion (the system "
           "refuses them, or hands them to this machine)";
  }
  if ((a >> 28) == 0xE) {
    return text +
           " is a multicast group: the module takes it as a seed peer and sends its reports to "
           "it every update, to every device on the network that joined the group (the module "
           "already sends to its own group, 239.224.224.1, every 20th update)";
  }
  if ((a & 0xFF) == 0xFF) {
    return text +
           " may be its network's broadcast address (it is under a mask of 255.255.255.0 or "
           "narrower; this file cannot say which network it is on): the module takes it as a "
           "seed peer and sends to it every update, yet it does not ask the system for "
           "permission to broadcast, so those sends fail and reach no device. Name each device "
           "instead";
  }
  return {};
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
  const SavedAs encoding = saved_as(text);
  const bool utf16 = encoding == SavedAs::utf16_le || encoding == SavedAs::utf16_be;
  if (utf16) {
    // Said once, before lines that then only show the bytes the module meets.
    warn(utf16_warning(text.substr(0, usable), encoding == SavedAs::utf16_le,
                       static_cast<int>(seed_addresses(text).size())));
  }
  SeedTextReader reader;
  const char* cursor = text.data();
  // The first line of a file with a UTF-8 byte-order mark: what it would be
  // without the mark, which the module takes as three characters of the line.
  auto report_after_bom = [&](std::string_view raw, std::string_view piece) {
    const std::string_view rest_raw = raw.substr(kUtf8Bom.size());
    const std::string_view rest = piece.substr(std::min(piece.size(), kUtf8Bom.size()));
    out << "skipped   \"\\xef\\xbb\\xbf" << quoted(rest_raw).substr(1) << "\n";
    SeedTextReader alone;
    const char* at = rest.data();
    SeedLine without;
    next_seed_line(alone, &at, rest.data() + rest.size(), true, &without);
    switch (without.outcome) {
      case SeedLineOutcome::address:
      case SeedLineOutcome::reads_as_none:
        warn(
            "the file begins with a UTF-8 byte-order mark (EF BB BF: Notepad's \"UTF-8 with "
            "BOM\"), and the module reads bytes as they are: to it this line begins with those "
            "three bytes, not with \"" +
            std::string(address_text(rest)) +
            "\", so it is not an address. Save the file as \"UTF-8\" (without BOM) or \"ANSI\", "
            "or begin it with a comment line");
        break;
      case SeedLineOutcome::blank:
      case SeedLineOutcome::comment:
      case SeedLineOutcome::section:
        out << "  note: the file begins with a UTF-8 byte-order mark (EF BB BF), which the module "
               "reads as part of this line; the line is skipped either way\n";
        break;
      case SeedLineOutcome::not_an_address:
        warn(rejection(rest));
        break;
    }
  };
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
    if (utf16 && line.outcome != SeedLineOutcome::address) {
      // The encoding's warning says why; the bytes show it.
      out << "skipped   " << quoted(raw, true) << "\n";
      continue;
    }
    switch (line.outcome) {
      case SeedLineOutcome::address: {
        const std::string address = dotted(line.address_be);
        out << "peer " << line.seed_index + 1 << " " << address << "   " << quoted(raw) << "\n";
        const std::string_view written = address_text(piece);
        for (const std::string& w : reading_warnings(written)) warn(w + " (" + address + ")");
        if (const std::string w = address_warning(line.address_be); !w.empty()) warn(w);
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
            "read, so it is skipped: the module never sends to this broadcast address");
        break;
      case SeedLineOutcome::not_an_address:
        if (line.offset == 0 && encoding == SavedAs::utf8_bom) {
          report_after_bom(raw, piece);
        } else {
          out << "skipped   " << quoted(raw) << "\n";
          warn(rejection(piece));
        }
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
