# cmake -DMANIFEST=list.txt -DOUTPUT=out.cpp -P embed_files.cmake
#
# Writes a C++ file defining orbitune::peer::map_assets() over the files the
# manifest names, one "url-path|content-type|file" per line.
file(STRINGS "${MANIFEST}" entries)
set(arrays "")
set(table "")
set(n 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 url)
  list(GET fields 1 type)
  list(GET fields 2 file)
  # The page and Leaflet are UTF-8; a ';' could not be written in the manifest.
  if(type MATCHES "^text/")
    string(APPEND type "; charset=utf-8")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Forty bytes a line keeps the generated file readable in a diff tool.
  string(REGEX REPLACE "(................................................................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND arrays "// ${file}\nconst unsigned char asset_${n}[${size} + 1] = {\n${hex}0};\n\n")
  string(APPEND table "    {\"${url}\", \"${type}\", {reinterpret_cast<const char*>(asset_${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()

set(text "// Generated from ${MANIFEST} by cmake/embed_files.cmake: edit the files it names.
#include \"tools/peer/map/map_assets.h\"

namespace orbitune::peer {

namespace {

${arrays}}  // namespace

std::span<const MapAsset> map_assets() {
  static const MapAsset assets[] = {
${table}  };
  return assets;
}

}  // namespace orbitune::peer
")
file(WRITE "${OUTPUT}" "${text}")
