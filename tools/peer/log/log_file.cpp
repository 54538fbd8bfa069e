#include "tools/peer/log/log_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace orbitune::peer {

namespace {

// Creates `path` empty. Without `replace`, an existing file is refused: by
// the check first (some C libraries take an unknown "x" for nothing) and by
// the creation itself ("x"), so that a file made meanwhile is not overwritten
// either where the library can say so.
void create_empty(const std::string& path, bool replace) {
  const auto exists = [&] {
    return std::invalid_argument("\"" + path +
                                 "\": the file exists; give another name, or add --force to "
                                 "replace it");
  };
  std::error_code ec;
  if (!replace && std::filesystem::exists(path, ec)) throw exists();
  std::FILE* file = std::fopen(path.c_str(), replace ? "wb" : "wbx");
  if (file == nullptr && !replace && errno == EINVAL) file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    if (errno == EEXIST) throw exists();
    throw LogWriteError("cannot create \"" + path + "\": " + std::strerror(errno));
  }
  std::fclose(file);
}

}  // namespace

LogFile::LogFile(const std::string& path, bool replace, std::string head, std::string tail)
    : path_(path), head_(std::move(head)), tail_(std::move(tail)) {
  create_empty(path, replace);
  file_.open(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file_) {
    throw LogWriteError("cannot open \"" + path + "\": " + std::strerror(errno));
  }
  write_from(0, head_, sections_.size());
}

std::size_t LogFile::start_of(std::size_t section) const {
  std::size_t offset = head_.size();
  for (std::size_t i = 0; i < section && i < sections_.size(); ++i) offset += sections_[i].size();
  return offset;
}

std::size_t LogFile::size() const {
  return start_of(sections_.size()) + tail_.size();
}

std::size_t LogFile::add_section(std::string opening, std::string closing) {
  const std::size_t offset = start_of(sections_.size());
  sections_.push_back({std::move(opening), {}, std::move(closing)});
  const std::size_t index = sections_.size() - 1;
  write_from(offset, sections_[index].opening, index);
  return index;
}

void LogFile::append(std::size_t section, std::string_view body) {
  Section& s = sections_.at(section);
  const std::size_t offset = start_of(section) + s.opening.size() + s.body.size();
  s.body.append(body);
  write_from(offset, body, section);
}

void LogFile::set_closing(std::size_t section, std::string closing) {
  Section& s = sections_.at(section);
  const std::size_t offset = start_of(section) + s.opening.size() + s.body.size();
  s.closing = std::move(closing);
  write_from(offset, {}, section);
}

void LogFile::write_from(std::size_t offset, std::string_view first, std::size_t section) {
  std::string bytes(first);
  if (section < sections_.size()) {
    bytes += sections_[section].closing;
    for (std::size_t i = section + 1; i < sections_.size(); ++i) {
      bytes += sections_[i].opening;
      bytes += sections_[i].body;
      bytes += sections_[i].closing;
    }
  }
  bytes += tail_;
  // A document that became shorter (a closing replaced by a smaller one)
  // leaves blanks after its end rather than the old bytes: blanks after the
  // root element or value are allowed in XML and JSON, and the file needs no
  // truncating, which is not one call everywhere.
  const std::size_t end = offset + bytes.size();
  if (end < on_disk_) bytes.append(on_disk_ - end, '\n');
  // One write of the whole change, so that the file never holds a record
  // without the closing after it.
  file_.seekp(static_cast<std::streamoff>(offset));
  file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file_.flush();
  if (!file_) {
    throw LogWriteError("cannot write \"" + path_ + "\": " + std::strerror(errno));
  }
  on_disk_ = std::max(on_disk_, offset + bytes.size());
}

}  // namespace orbitune::peer
