// `orbitune-peer ini FILE`: a seed file checked the way the module reads it,
// before it is copied beside the simulator.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "net/seed_text.h"
#include "platform/platform.h"
#include "tools/peer/cli/peer_app.h"
#include "tools/peer/cli/seed_report.h"
#include "tools/peer/cli/subcommand.h"

namespace orbitune::peer {

namespace {

class IniCommand final : public Subcommand {
 public:
  CLI::App* add_to(CLI::App& app) override {
    auto* c = app.add_subcommand(
        "ini", "Show what the module will make of a seed file (orbitune.ini), line by line");
    c->footer(
        "Each line is shown with what the module does with it: the seed table entry and the\n"
        "address it becomes, or why it is skipped. A warning marks a line that is not what it\n"
        "looks like: a part read as octal or hex (127.0.0.010 is 127.0.0.8), a skipped line\n"
        "that holds an address (leading blank, a :port, text right after it), a duplicate, a\n"
        "line over 99 characters, anything past the 100th address or the first MiB, a file\n"
        "saved as UTF-16 or as UTF-8 with a byte-order mark (the module reads bytes as they are),\n"
        "and addresses that reach no single device: 0.0.0.0, a multicast group, a broadcast.\n"
        "Exit 1 when there is any warning (or the module would ignore the whole file), 0 when\n"
        "the file is clean, 2 when it cannot be read.");
    with_type(c->add_option("file", file_, "the seed file to check"), "FILE")->required();
    return c;
  }

  int run(std::ostream& out, std::ostream& err) override {
    // The module's own opening: only a regular file, never waiting on a FIFO.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
        open_text_file_for_reading(file_.c_str()), &std::fclose);
    if (!file) {
      struct stat info {};
      if (::stat(file_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        out << file_
            << " is not a regular file: the module ignores it and starts with no seed "
               "peers\n";
        return 1;
      }
      err << "orbitune-peer: cannot read \"" << file_ << "\": " << std::strerror(errno) << "\n";
      return kExitUsage;
    }
    // One byte past the module's limit tells a file that goes on from one
    // that ends there.
    std::string text(static_cast<std::size_t>(kMaxSeedFileBytes) + 1, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file.get()));
    if (std::ferror(file.get())) {
      err << "orbitune-peer: cannot read \"" << file_ << "\"\n";
      return kExitUsage;
    }
    struct stat info {};
    std::uint64_t size = text.size();
    if (::fstat(::fileno(file.get()), &info) == 0) size = static_cast<std::uint64_t>(info.st_size);

    const SeedReportTotals totals = report_seed_text(text, size, out);
    out << file_ << ": " << totals.addresses << (totals.addresses == 1 ? " address" : " addresses")
        << " for the module's seed table";
    if (totals.warnings > 0) {
      out << "; " << totals.warnings << (totals.warnings == 1 ? " warning" : " warnings")
          << " above\n";
      return 1;
    }
    out << "; every line is what it looks like\n";
    return kExitDone;
  }

 private:
  std::string file_;
};

}  // namespace

std::unique_ptr<Subcommand> make_ini_command() {
  return std::make_unique<IniCommand>();
}

}  // namespace orbitune::peer
