#include "tools/peer/cli/json_log.h"

#include <nlohmann/json.hpp>

#include "tools/peer/cli/peer_app.h"
#include "tools/peer/stream/position_json.h"
#include "tools/peer/system/peer_socket.h"

namespace orbitune::peer {

JsonLog::JsonLog(std::ostream& out) : std::ostream(nullptr), lines_(out) {
  rdbuf(&lines_);
}

JsonLog::~JsonLog() {
  // Building the line allocates; an exception leaving a destructor would end
  // the program, where losing the unfinished line is all that should be lost.
  try {
    lines_.flush_partial();
  } catch (...) {
  }
}

void JsonLog::error(const std::string& text) {
  lines_.flush_partial();
  lines_.emit("error", text);
}

void JsonLog::Lines::emit(const char* key, const std::string& text) {
  const nlohmann::json j = {{"time", utc_timestamp(unix_time_now())}, {key, text}};
  out_ << json_line(j) << "\n" << std::flush;
}

void JsonLog::Lines::flush_partial() {
  if (line_.empty()) return;
  emit("message", line_);
  line_.clear();
}

JsonLog::Lines::int_type JsonLog::Lines::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  if (ch != '\n') {
    line_ += ch;
  } else {
    // An empty line carries nothing a reader wants as an object of its own.
    flush_partial();
  }
  return c;
}

// A flush (std::flush, std::endl) is not a line's end: the text waits for
// its newline, so that a line written in pieces stays one object.
int JsonLog::Lines::sync() {
  out_.flush();
  return 0;
}

int run_with_json_log(std::ostream& err, const std::function<int(std::ostream& log)>& body) {
  JsonLog log(err);
  try {
    return body(log);
  } catch (const std::invalid_argument& e) {
    log.error(std::string("orbitune-peer: ") + e.what());
    return kExitUsage;
  } catch (const PeerNetworkError& e) {
    log.error(std::string("orbitune-peer: ") + e.what());
    return kExitNetwork;
  }
}

}  // namespace orbitune::peer
