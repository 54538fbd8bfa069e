// orbitune-host: runs the gauge module outside the simulator. It loads the
// module file as the simulator does, plays the simulator's side of the gauge
// interface over a simulated aircraft, applies a scenario's actions and
// writes one trace line per update.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/network.h"
#include "net/seed_file.h"
#include "orbitune_version.h"
#include "platform/platform.h"
#include "protocol/messages.h"
#include "tools/host/aircraft.h"
#include "tools/host/host_session.h"
#include "tools/host/loader.h"
#include "tools/host/scenario.h"

namespace orbitune::host {
namespace {

// Exit codes.
constexpr int kExitUsage = 2;          // bad options, paths or scenario
constexpr int kExitModule = 3;         // the module cannot be loaded or is not a gauge
constexpr int kExitFault = 1;          // the module misbehaved in a host call, or output failed
constexpr double kDefaultRate = 18.0;  // the simulator's gauge update rate, per second
// Rates a person means: slower than one update in ten seconds shows nothing
// alive, faster than a thousand a second is --fast by another name.
constexpr double kSlowestRate = 0.1;
constexpr double kFastestRate = 1000.0;
constexpr std::uint32_t kServiceKill = 12;
// How long one update may run before the watchdog says the module is stuck;
// the real module returns in well under a millisecond.
constexpr std::int64_t kStuckUpdateMs = 5000;
constexpr unsigned kWatchdogIntervalMs = 250;

const char kExitCodesHelp[] =
    "Exit status: 0 the run ended (every update ran, or one interrupt stopped it); "
    "1 the module faulted in a host call, or the trace could not be written; "
    "2 a bad option, path or scenario; 3 the module file cannot be loaded or is no gauge "
    "module. A second SIGINT or SIGTERM ends the host at once, by that signal.";

// The signal that asked the loop to stop, 0 while none has.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int sig) {
  if (interrupted != 0) {
    // The first signal was not acted on: the module is stuck inside an update
    // and the loop never got back to look. End now, by the signal itself.
    write_stderr_from_signal("orbitune-host: second signal: ending at once\n");
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  interrupted = sig;
  // Some systems reset the handler before calling it; the second signal must
  // find it again.
  std::signal(sig, on_interrupt);
}

// What the watchdog reads of the loop: the update under way (0 between
// updates), when it began, and when the whole run is due to end (0: never).
std::atomic<std::int64_t> current_update{0};
std::atomic<std::int64_t> update_started_ms{0};
std::atomic<std::int64_t> run_due_ms{0};
const auto process_start = std::chrono::steady_clock::now();

std::int64_t elapsed_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               process_start)
      .count();
}

void watchdog_check() {
  static std::int64_t reported_stuck = 0;
  static bool reported_overrun = false;
  const std::int64_t now = elapsed_ms();
  const std::int64_t n = current_update.load();
  if (n != 0 && n != reported_stuck && now - update_started_ms.load() >= kStuckUpdateMs) {
    reported_stuck = n;
    std::fprintf(stderr,
                 "orbitune-host: update %lld has not returned after %lld s: the module seems "
                 "stuck inside it (a second Ctrl-C or SIGTERM ends the host at once)\n",
                 static_cast<long long>(n), static_cast<long long>(kStuckUpdateMs / 1000));
  }
  // Far behind: twice the planned time and ten seconds more, so a loaded
  // machine's jitter never trips it.
  const std::int64_t due = run_due_ms.load();
  if (due > 0 && !reported_overrun && now > 2 * due + 10000) {
    reported_overrun = true;
    std::fprintf(stderr,
                 "orbitune-host: the run was due to end after %.1f s and has gone on for %.1f s "
                 "(now in update %lld)\n",
                 static_cast<double>(due) / 1000.0, static_cast<double>(now) / 1000.0,
                 static_cast<long long>(n));
  }
}

struct Options {
  std::string module;
  std::string scenario;
  std::int64_t updates = 0;
  std::string rate_text;  // checked by hand: CLI11's messages for doubles quote limits in full
  double rate = kDefaultRate;
  bool fast = false;
  bool quiet = false;
  std::string trace;
  std::string workdir;
  std::string dump_icon;
  std::string icon_dir;
};

// How the run went, for the last line on standard error.
struct RunReport {
  bool started = false;
  std::int64_t updates = 0;
  double seconds = 0.0;
  std::string why;
};

struct BitmapSource {
  const LoadedModule* module;
  std::string icon_dir;
};

bool load_bitmap_from(void* context, std::uint32_t id, std::vector<std::uint8_t>& bmp,
                      std::string& error) {
  const auto* source = static_cast<const BitmapSource*>(context);
  return load_bitmap(*source->module, id, source->icon_dir, bmp, error);
}

std::string absolute(const std::string& path) {
  if (path.empty() || path == "-") return path;
  return std::filesystem::absolute(path).string();
}

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "orbitune-host: %s\n", message.c_str());
  return code;
}

void write_trace_line(std::FILE* out, std::int64_t update, int icon, bool flag30,
                      const std::vector<KeyEvent>& keys, double update_ms) {
  std::string line = "{\"update\": " + std::to_string(update) +
                     ", \"icon\": " + std::to_string(icon) +
                     ", \"flag30\": " + (flag30 ? "true" : "false") + ", \"keys\": [";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i != 0) line += ", ";
    line += "[" + std::to_string(keys[i].id) + ", " +
            std::to_string(static_cast<std::int32_t>(keys[i].value)) + "]";
  }
  // The host knows the link is off only by the icon the gauge shows for it.
  line += std::string("], \"enabled\": ") + (icon != 2 ? "true" : "false");
  // Wall-clock time inside the module's update, so that a reader can bound
  // what the module costs apart from the host's pacing, its start and Wine's.
  char duration[48];
  std::snprintf(duration, sizeof duration, ", \"update_ms\": %.3f}\n", update_ms);
  line += duration;
  std::fputs(line.c_str(), out);
  // Readers follow the trace while the run goes on (tests time their
  // datagrams by it), so every line leaves at once.
  std::fflush(out);
}

// The seed file the module reads from its working directory, as the start-up
// line describes it: opened and read by the module's own rules (a regular file
// only, never waiting on a FIFO, at most 1 MiB and 100 addresses), so that a
// link to an endless device or a FIFO cannot hold the host before its first
// update, and the counts are those the module will find.
std::string seed_file_note() {
  std::FILE* file = open_text_file_for_reading(kSeedFileName);
  if (file == nullptr) {
    std::error_code ec;
    if (!std::filesystem::exists(kSeedFileName, ec)) return "no orbitune.ini there";
    return "an orbitune.ini there that is no regular file the module can read (it starts "
           "without seed peers)";
  }
  const SeedTextReader reader = read_seed_file(
      file, [](void*, const SeedLine&) {}, nullptr);
  // The reading stops at the 100th address or the size limit; say so when
  // text is left beyond it.
  const bool rest_unread = std::fgetc(file) != EOF;
  std::fclose(file);
  const auto count = [](std::int32_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string note = "orbitune.ini of " + count(reader.lines, "line", "lines") + ", " +
                     count(reader.addresses, "seed address", "seed addresses");
  if (rest_unread) note += "; the module reads no further";
  return note;
}

std::string rate_text(const Options& options) {
  if (options.fast) return "updates back to back (--fast)";
  char text[64];
  std::snprintf(text, sizeof text, "%g updates a second", options.rate);
  return text;
}

// What the run counted, for the trace's summary.
struct Tally {
  std::uint64_t icon_counts[4] = {};
  std::uint64_t key_events = 0;
  std::uint64_t clicks_delivered = 0;
  std::uint64_t services = 0;
  int last_icon = -1;
  std::int64_t done = 0;  // updates that ran to the end
};

// Standard output for "-", else a new file; null when no trace is wanted.
int open_trace(const Options& options, std::FILE*& trace) {
  if (options.trace == "-") {
    trace = stdout;
  } else if (!options.trace.empty()) {
    trace = std::fopen(options.trace.c_str(), "wb");
    if (trace == nullptr) return fail(kExitUsage, "--trace: cannot write " + options.trace);
  }
  return 0;
}

// The module's records, checked to be what this host can drive.
int find_records(const LoadedModule& module, GaugeRecords& records) {
  if (module.import_table->kind != kImportTablePanels)
    return fail(kExitModule, "ImportTable asks for table kind " +
                                 std::to_string(module.import_table->kind) +
                                 "; this host offers only the panel services (15)");
  std::string error;
  if (!find_gauge_records(*module.linkage, records, error)) return fail(kExitModule, error);
  return 0;
}

void announce(const Options& options, const std::string& module_path) {
  if (!options.quiet) {
    std::error_code ec;
    const std::string here = std::filesystem::current_path(ec).string();
    const std::string count =
        options.updates == 0 ? "until interrupted" : std::to_string(options.updates) + " updates";
    std::fprintf(stderr, "orbitune-host: module %s loaded; %s, %s; working directory %s, %s\n",
                 module_path.c_str(), rate_text(options).c_str(), count.c_str(), here.c_str(),
                 seed_file_note().c_str());
  }
  // Checked before the module binds its own socket. The module does not give
  // up on a taken port, so the run goes on; the user should know why no peer
  // hears it.
  if (udp_port_held_exclusively(kProtocolPort))
    std::fprintf(stderr,
                 "orbitune-host: warning: UDP port %u is held by a program that does not share "
                 "it; the module will keep trying to bind it\n",
                 static_cast<unsigned>(kProtocolPort));
}

// The scenario's actions due before update `n`, in the scenario's order.
// `paused` gathers the real time spent in pause actions.
void perform_actions(const Scenario& scenario, std::int64_t n, HostSession& session,
                     Aircraft& aircraft, Tally& tally, double& paused) {
  for (const Action& a : scenario.actions) {
    if (a.at != n) continue;
    switch (a.kind) {
      case Action::Kind::click_in_area:
        tally.clicks_delivered += session.click_in_area(kDefaultClickFlags) ? 1 : 0;
        break;
      case Action::Kind::click_at:
        tally.clicks_delivered += session.click(a.x, a.y, a.flags) ? 1 : 0;
        break;
      case Action::Kind::service:
        session.service(a.service_id);
        ++tally.services;
        break;
      case Action::Kind::vars:
      case Action::Kind::expressions:
        apply_settings(a.vars, a.expressions, aircraft);
        break;
      case Action::Kind::gps:
        aircraft.set_gps(a.gps);
        break;
      case Action::Kind::pause:
        pause_seconds(a.pause_seconds);
        paused += a.pause_seconds;
        break;
    }
  }
}

int write_summary(std::FILE* trace, const Tally& tally, const HostSession& session,
                  const Aircraft& aircraft) {
  std::string summary =
      "{\"summary\": {\"updates\": " + std::to_string(tally.done) + ", \"icons\": [";
  for (int i = 0; i < 4; ++i) summary += (i ? ", " : "") + std::to_string(tally.icon_counts[i]);
  summary += "], \"key_events\": " + std::to_string(tally.key_events) +
             ", \"unknown_key_events\": " + std::to_string(session.unknown_key_events()) +
             ", \"clicks_delivered\": " + std::to_string(tally.clicks_delivered) +
             ", \"services\": " + std::to_string(tally.services) +
             ", \"flag30\": " + (session.flag30() ? "true" : "false") +
             ", \"gps_active\": " + std::to_string(aircraft.gps_active()) +
             ", \"unevaluated_expressions\": " +
             nlohmann::json(aircraft.unevaluated_expressions()).dump() +
             ", \"interrupted\": " + (interrupted ? "true" : "false") + "}}\n";
  std::fputs(summary.c_str(), trace);
  if (std::fflush(trace) != 0) return fail(kExitFault, "cannot write the trace");
  return 0;
}

int dump_icon(const std::string& dump_path, const GaugeRecords& records, const HostSession& session,
              int last_icon) {
  if (last_icon < 0) return fail(kExitFault, "no update ran, so no icon was shown to dump");
  const std::uint32_t id = records.icon->header.resource_id + static_cast<std::uint32_t>(last_icon);
  const std::vector<std::uint8_t>* bmp = session.bitmap(id);
  if (bmp == nullptr) {
    std::string why = "the bitmap of icon " + std::to_string(last_icon) + " was not loaded";
    for (const std::string& e : session.bitmap_errors()) why += "; " + e;
    return fail(kExitFault, why);
  }
  std::ofstream out(dump_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bmp->data()), static_cast<std::streamsize>(bmp->size()));
  if (!out) return fail(kExitFault, "cannot write " + dump_path);
  return 0;
}

int run(const Options& options, RunReport& report) {
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);

  Scenario scenario;
  if (!options.scenario.empty()) {
    try {
      scenario = load_scenario_file(options.scenario);
    } catch (const ScenarioError& e) {
      return fail(kExitUsage, e.what());
    }
  }

  std::FILE* trace = nullptr;
  if (const int code = open_trace(options, trace); code != 0) return code;
  struct TraceCloser {
    std::FILE* f;
    ~TraceCloser() {
      if (f != nullptr && f != stdout) std::fclose(f);
    }
  } trace_closer{trace};

  // Paths given on the command line mean what they meant before the change
  // of directory.
  const std::string module_path = absolute(options.module);
  const std::string dump_path = absolute(options.dump_icon);
  const std::string icon_dir = absolute(options.icon_dir);
  if (!options.workdir.empty()) {
    std::error_code ec;
    std::filesystem::current_path(options.workdir, ec);
    if (ec)
      return fail(kExitUsage,
                  "--workdir: cannot change to " + options.workdir + ": " + ec.message());
  }

  LoadedModule module;
  std::string error;
  if (!load_module(module_path, module, error)) return fail(kExitModule, error);
  struct Unloader {
    LoadedModule& m;
    ~Unloader() { unload_module(m); }
  } unloader{module};

  GaugeRecords records;
  if (const int code = find_records(module, records); code != 0) return code;
  announce(options, module_path);

  Aircraft aircraft;
  apply_initial_state(scenario, aircraft);
  HostSession session(aircraft, records);
  BitmapSource bitmaps{&module, icon_dir};
  session.set_bitmap_loader(&load_bitmap_from, &bitmaps);

  // The simulator's order: the table address before any call, then the
  // module and gauge set-up.
  module.import_table->panels = session.panel_table();
  if (module.linkage->module_init != nullptr) module.linkage->module_init();
  GaugeHeader* header = records.header;
  if (header->install != nullptr) header->install(module.resource_handle);
  if (header->initialize != nullptr) header->initialize();

  const double period = 1.0 / options.rate;
  const auto start = std::chrono::steady_clock::now();
  double paused = 0.0;  // real time spent in pause actions, outside the cadence
  Tally tally;
  report.started = true;
  if (options.updates != 0 && !options.fast)
    run_due_ms = elapsed_ms() +
                 static_cast<std::int64_t>(static_cast<double>(options.updates) * period * 1000.0);
  start_watchdog(&watchdog_check, kWatchdogIntervalMs);
  auto finish_report = [&](const std::string& why) {
    report.updates = tally.done;
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.why = why;
  };

  for (std::int64_t n = 1; options.updates == 0 || n <= options.updates; ++n) {
    if (interrupted) break;
    perform_actions(scenario, n, session, aircraft, tally, paused);

    update_started_ms = elapsed_ms();
    current_update = n;
    const auto update_start = std::chrono::steady_clock::now();
    const std::optional<int> icon = session.update();
    const double update_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - update_start)
            .count();
    current_update = 0;
    if (!session.fault().empty()) {
      finish_report("the module faulted in update " + std::to_string(n));
      return fail(kExitFault, "update " + std::to_string(n) + ": " + session.fault());
    }
    if (!icon) {
      finish_report("the module faulted in update " + std::to_string(n));
      return fail(kExitFault,
                  "update " + std::to_string(n) + ": the icon's update callback was not called");
    }
    const std::vector<KeyEvent> keys = session.take_key_events();
    tally.key_events += keys.size();
    ++tally.icon_counts[*icon];
    tally.last_icon = *icon;
    tally.done = n;
    if (trace != nullptr) write_trace_line(trace, n, *icon, session.flag30(), keys, update_ms);

    // The aircraft flies on between two gauge updates.
    aircraft.step(period);

    if (!options.fast) {
      const double due = paused + static_cast<double>(n) * period;
      const double now =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      pause_seconds(due - now);
    }
  }

  finish_report(interrupted == SIGINT    ? "interrupted (SIGINT)"
                : interrupted == SIGTERM ? "interrupted (SIGTERM)"
                : options.updates == 0
                    ? "stopped"
                    : "--updates " + std::to_string(options.updates) + " reached");

  // Before the simulator kills a gauge it sends it service 12.
  session.service(kServiceKill);
  ++tally.services;
  if (header->kill != nullptr) header->kill();
  if (module.linkage->module_deinit != nullptr) module.linkage->module_deinit();
  if (!session.fault().empty()) return fail(kExitFault, "shutdown: " + session.fault());

  if (trace != nullptr) {
    if (const int code = write_summary(trace, tally, session, aircraft); code != 0) return code;
  }
  if (!dump_path.empty()) return dump_icon(dump_path, records, session, tally.last_icon);
  return 0;
}

}  // namespace
}  // namespace orbitune::host

namespace orbitune::host {
namespace {

// The options as the command line gave them, checked where CLI11's own
// checks would word the message poorly or give the wrong exit status.
std::string check_options(Options& options) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(options.module, ec))
    return "--module: " + options.module +
           (std::filesystem::exists(options.module, ec) ? " is not a file" : ": no such file");
  if (!options.scenario.empty() && !std::filesystem::is_regular_file(options.scenario, ec))
    return "--scenario: " + options.scenario +
           (std::filesystem::exists(options.scenario, ec) ? " is not a file" : ": no such file");
  if (!options.workdir.empty() && !std::filesystem::is_directory(options.workdir, ec))
    return "--workdir: " + options.workdir +
           (std::filesystem::exists(options.workdir, ec) ? " is not a directory"
                                                         : ": no such directory");
  if (!options.icon_dir.empty() && !std::filesystem::is_directory(options.icon_dir, ec))
    return "--icons: " + options.icon_dir + ": no such directory";
  if (!options.dump_icon.empty()) {
    const std::filesystem::path parent =
        std::filesystem::absolute(options.dump_icon, ec).parent_path();
    if (!std::filesystem::is_directory(parent, ec))
      return "--dump-icon: " + options.dump_icon + ": no such directory " + parent.string();
  }
  if (options.updates < 0) return "--updates: a count of updates, 0 or more (0: until interrupted)";
  if (!options.rate_text.empty()) {
    const char* begin = options.rate_text.c_str();
    char* end = nullptr;
    const double rate = std::strtod(begin, &end);
    // `!(a && b)` so that NaN, which fails every comparison, is refused too.
    if (end == begin || *end != '\0' || !std::isfinite(rate) ||
        !(rate >= kSlowestRate && rate <= kFastestRate))
      return "--rate: updates a second, from 0.1 to 1000 (not " + options.rate_text + ")";
    options.rate = rate;
  }
  return {};
}

}  // namespace
}  // namespace orbitune::host

namespace {

int host_main(int argc, char** argv) {
  using namespace orbitune::host;
  Options options;
#ifdef ORBITUNE_HOST_ICON_DIR
  options.icon_dir = ORBITUNE_HOST_ICON_DIR;
#endif
  CLI::App app{
      "orbitune-host: loads the OrbiTune gauge module as the simulator does and runs it over a "
      "simulated aircraft.\nTrace lines: {\"update\": N, \"icon\": 0..3, \"flag30\": bool, "
      "\"keys\": [[id, param], ...], \"enabled\": bool, \"update_ms\": milliseconds spent "
      "inside the update}, then {\"summary\": {...}}, whose "
      "\"unevaluated_expressions\" lists what the module asked for and the scenario left "
      "undefined.",
      "orbitune-host"};
  app.footer(kExitCodesHelp);
  app.set_version_flag("--version", "orbitune-host " ORBITUNE_VERSION_LINE);
  app.add_option("--module", options.module,
                 "the module file to load (.so natively, .gau on Windows)")
      ->type_name("FILE")
      ->required();
  app.add_option("--scenario", options.scenario, "scenario JSON file")->type_name("FILE");
  app.add_option("--updates", options.updates,
                 "number of gauge updates to run; 0 (the default) runs until interrupted")
      ->type_name("COUNT");
  auto* rate = app.add_option("--rate", options.rate_text,
                              "gauge updates a second, 0.1 to 1000 (default 18, the simulator's)")
                   ->type_name("RATE");
  app.add_flag("--fast", options.fast, "run the updates back to back, without real-time pacing")
      ->excludes(rate);
  app.add_option("--trace", options.trace, "write the trace to FILE, or to standard output for -")
      ->type_name("FILE");
  app.add_option("--workdir", options.workdir,
                 "directory to run in (where the module looks for orbitune.ini)")
      ->type_name("DIR");
  app.add_option("--dump-icon", options.dump_icon,
                 "write the icon shown after the last update (BMP)")
      ->type_name("FILE");
  app.add_option("--icons", options.icon_dir,
                 "directory of the icon pictures, for a module without bitmap resources")
      ->type_name("DIR");
  app.add_flag("--quiet", options.quiet,
               "no start-up line and no last line on standard error (warnings and errors stay)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "orbitune-host: %s\nRun orbitune-host --help for the options.\n",
                 e.what());
    return kExitUsage;
  }
  if (const std::string problem = check_options(options); !problem.empty()) {
    std::fprintf(stderr, "orbitune-host: %s\n", problem.c_str());
    return kExitUsage;
  }
  RunReport report;
  const int code = run(options, report);
  if (report.started && !options.quiet)
    std::fprintf(stderr, "orbitune-host: %lld updates in %.1f s; %s\n",
                 static_cast<long long>(report.updates), report.seconds, report.why.c_str());
  return code;
}

}  // namespace

// An exception nothing else caught (no memory, a library's own) ends the run
// with its message and the fault status, not with an abort.
int main(int argc, char** argv) {
  try {
    return host_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbitune-host: %s\n", e.what());
    return orbitune::host::kExitFault;
  }
}
