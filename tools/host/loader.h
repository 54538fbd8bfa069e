// Loading the module file the way the host does, and the few other things of
// the operating system the emulated host needs. One whole file per system:
// loader_posix.cpp (dlopen of the native shared object, bitmaps from files)
// and loader_win32.cpp (LoadLibrary of the .gau, bitmaps from its resources).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/gauge_records.h"

namespace orbitune::host {

struct LoadedModule {
  void* handle = nullptr;
  ImportTable* import_table = nullptr;
  Linkage* linkage = nullptr;
  // What the install routine receives: the module's own handle on Windows,
  // from which the bitmaps are loaded; null natively.
  void* resource_handle = nullptr;
};

// Loads the module file and resolves its two exports; on failure returns
// false and says why in `error`.
bool load_module(const std::string& path, LoadedModule& module, std::string& error);
void unload_module(LoadedModule& module);

// The bitmap `resource_id` as a complete BMP file. Natively it is read from
// `icon_dir`, from the one .bmp file whose name holds the id in hexadecimal
// ("2100"); on Windows from the module's bitmap resource, language 0x0409.
bool load_bitmap(const LoadedModule& module, std::uint32_t resource_id, const std::string& icon_dir,
                 std::vector<std::uint8_t>& bmp, std::string& error);

// Real-time pause of the update loop.
void pause_seconds(double seconds);

// True when a UDP socket set up as the module sets up its own (address reuse)
// cannot bind `port` on every interface: another program holds the port
// without sharing it.
bool udp_port_held_exclusively(std::uint16_t port);

// Writes `text` to standard error with nothing but the system's write call,
// so that a signal handler may use it.
void write_stderr_from_signal(const char* text);

// Calls `check` every `interval_ms` milliseconds on a thread of its own for
// the rest of the process: the update loop cannot notice that the module is
// stuck inside one of its calls.
void start_watchdog(void (*check)(), unsigned interval_ms);

}  // namespace orbitune::host
