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

// The least room a section that is not the last gets: some hundred points of
// any format.
constexpr std::size_t kLeastRoom = 32 * 1024;

std::size_t LogFile::add_section(std::string opening, std::string closing) {
  if (!sections_.empty()) {
    // The section that was last gets its room, written out with the new one.
    const std::size_t index = sections_.size() - 1;
    Section& before = sections_.back();
    before.room = std::max(kLeastRoom, before.body.size());
    const std::size_t offset = start_of(index) + before.opening.size() + before.body.size();
    sections_.push_back({std::move(opening), {}, std::move(closing)});
    write_from(offset, {}, index);
    return index + 1;
  }
  sections_.push_back({std::move(opening), {}, std::move(closing)});
  write_from(start_of(0), sections_[0].opening, 0);
  return 0;
}

void LogFile::append(std::size_t section, std::string_view body) {
  rewrite_end(section, body, sections_.at(section).closing);
}

void LogFile::set_closing(std::size_t section, std::string closing) {
  rewrite_end(section, {}, std::move(closing));
}

void LogFile::rewrite_end(std::size_t section, std::string_view first, std::string closing) {
  Section& s = sections_.at(section);
  const std::size_t offset = start_of(section) + s.opening.size() + s.body.size();
  const bool last = section + 1 == sections_.size();
  const std::size_t closing_before = s.closing.size();
  const std::size_t end_before = closing_before + s.room;
  const std::size_t end_after = first.size() + closing.size();
  s.body.append(first);
  s.closing = std::move(closing);
  if (!last && end_after <= end_before) {
    // Fits: the section's new end goes over its old closing and into its
    // room, which is blank already but where the old closing was; nothing
    // after it moves.
    s.room = end_before - end_after;
    std::string bytes(first);
    bytes += s.closing;
    if (bytes.size() < closing_before) bytes.append(closing_before - bytes.size(), '\n');
    write_at(offset, bytes);
    return;
  }
  if (!last) s.room = std::max({kLeastRoom, s.body.size(), 2 * s.room});
  write_from(offset, first, section);
}

void LogFile::write_from(std::size_t offset, std::string_view first, std::size_t section) {
  std::string bytes(first);
  if (section < sections_.size()) {
    bytes += sections_[section].closing;
    bytes.append(sections_[section].room, '\n');
    for (std::size_t i = section + 1; i < sections_.size(); ++i) {
      bytes += sections_[i].opening;
      bytes += sections_[i].body;
      bytes += sections_[i].closing;
      bytes.append(sections_[i].room, '\n');
    }
  }
  bytes += tail_;
  // A document that became shorter (a closing replaced by a smaller one)
  // leaves blanks after its end rather than the old bytes: blanks after the
  // root element or value are allowed in XML and JSON, and the file needs no
  // truncating, which is not one call everywhere.
  const std::size_t end = offset + bytes.size();
  if (end < on_disk_) bytes.append(on_disk_ - end, '\n');
  write_at(offset, bytes);
}

void LogFile::write_at(std::size_t offset, const std::string& bytes) {
  // One write of the whole change, so that the file never holds a record
  // without the closing after it.
  file_.seekp(static_cast<std::streamoff>(offset));
  file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file_.flush();
  if (!file_) {
    throw LogWriteError("cannot write \"" + path_ + "\": " + std::strerror(errno));
  }
  written_ += bytes.size();
  on_disk_ = std::max(on_disk_, offset + bytes.size());
}

}  // namespace orbitune::peer
