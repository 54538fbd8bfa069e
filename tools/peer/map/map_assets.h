// The map page's files, compiled into the program: the server needs no data
// directory, and since it never opens a file by a requested path there is
// nothing on disk a crafted URL could reach.
#pragma once

#include <span>
#include <string_view>

namespace orbitune::peer {

struct MapAsset {
  std::string_view path;  // as requested, e.g. "/leaflet/leaflet.js"
  std::string_view content_type;
  std::string_view bytes;
};

// Generated at build time from tools/peer/map/ and the installed Leaflet.
std::span<const MapAsset> map_assets();

}  // namespace orbitune::peer
