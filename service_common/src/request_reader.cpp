// One request per connection: the head's lines are found once, as its bytes come, and its end is
// the first CR LF CR LF; the body is read to its announced length; both are capped before anything
// else looks at them.
#include "service_common/src/request_reader.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "base/os_error.h"
#include "base/utf8.h"
#include "service_common/src/service_text.h"

namespace velmora::service {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The length a line announces when it is a content-length line; none for any other line.
std::optional<uint64_t> announced_length(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !ascii_iequals(line.substr(0, colon), "content-length")) return std::nullopt;
  return parse_unsigned(trim_white_space(line.substr(colon + 1))).value_or(0);
}

// The lines of a head as views into it, split at LF with a CR before the LF removed.
std::vector<std::string_view> head_line_views(std::string_view head) {
  std::vector<std::string_view> lines;
  if (head.empty()) return lines;
  size_t start = 0;
  for (;;) {
    size_t lf = head.find('\n', start);
    std::string_view line = head.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos || lf + 1 == head.size()) break;
    start = lf + 1;
  }
  return lines;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(ascii_lower(trim_white_space(line.substr(0, colon))),
                        std::string(trim_white_space(line.substr(colon + 1))));
}

std::optional<std::string_view> RequestHead::header(std::string_view lower_name) const {
  for (size_t i = 1; i < lines_->size(); ++i) {
    auto [start, end] = (*lines_)[i];
    std::string_view line = bytes_.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_iequals(trim_white_space(line.substr(0, colon)), lower_name)) return trim_white_space(line.substr(colon + 1));
  }
  return std::nullopt;
}

Result<size_t> RequestAssembler::feed(std::string_view bytes) {
  if (!head_complete()) return feed_head(bytes);
  buffer_.append(bytes.substr(0, needed_ > buffer_.size() ? needed_ - buffer_.size() : 0));
  return bytes.size();
}

// Each byte is looked at once: the line ends found as the bytes come are the head's lines, and
// the one that follows a CR LF CR ends the head.
Result<size_t> RequestAssembler::feed_head(std::string_view bytes) {
  size_t taken = 0;
  while (taken < bytes.size()) {
    std::string_view rest = bytes.substr(taken);
    size_t lf = rest.find('\n');
    size_t piece = lf == std::string_view::npos ? rest.size() : lf + 1;
    // A line over its cap is refused before it is kept; a CR at its end is its line end's.
    size_t text = lf == std::string_view::npos ? piece : lf;
    size_t length = buffer_.size() - line_start_ + text;
    char last = text > 0 ? rest[text - 1] : buffer_.size() > line_start_ ? buffer_.back() : '\0';
    if (length - (last == '\r' ? 1 : 0) > settings_->line_limit) return Error(settings_->too_large_text);
    buffer_.append(rest.substr(0, piece));
    taken += piece;
    if (lf == std::string_view::npos) break;
    size_t at = buffer_.size() - 1;
    if (at >= 3 && std::string_view(buffer_).substr(at - 3, 3) == "\r\n\r") {
      head_end_ = at - 3;
      VEL_CHECK(finish_head());
      return taken;
    }
    VEL_CHECK(end_line(at));
  }
  if (buffer_.size() > settings_->head_limit) return Error(settings_->too_large_text);
  return taken;
}

Status RequestAssembler::end_line(size_t lf) {
  size_t end = lf;
  if (end > line_start_ && buffer_[end - 1] == '\r') --end;
  // One line more than the caps allow may be the empty one the blank line begins with.
  if (end - line_start_ > settings_->line_limit || lines_.size() >= settings_->header_limit + 2)
    return Error(settings_->too_large_text);
  lines_.emplace_back(static_cast<uint32_t>(line_start_), static_cast<uint32_t>(end));
  line_start_ = lf + 1;
  return {};
}

Status RequestAssembler::finish_head() {
  // The line the blank line's CR LF ended is no line of the head when it is empty (a head that
  // ends in LF, or none at all).
  if (!lines_.empty() && lines_.back().first == head_end_) lines_.pop_back();
  if (lines_.size() > settings_->header_limit + 1) return Error(settings_->too_large_text);
  uint64_t length = 0;
  for (auto [start, end] : lines_)
    if (auto announced = announced_length(std::string_view(buffer_).substr(start, end - start))) {
      length = *announced;
      break;
    }
  // A body past the cap is never buffered; the request ends without a reply like any bad one.
  if (length > settings_->body_limit) return Error(settings_->too_large_text);
  needed_ = head_end_ + kBlankLine.size() + static_cast<size_t>(length);
  return {};
}

Result<HttpRequest> RequestAssembler::take() {
  if (lines_.empty()) return Error("missing request line");
  std::string_view head = std::string_view(buffer_).substr(0, head_end_);
  // The lines found while reading serve as they are; a head that is not UTF-8 is read as its
  // lossy text, split again.
  std::string lossy;
  std::vector<std::string_view> lines;
  if (is_valid_utf8(head)) {
    lines.reserve(lines_.size());
    for (auto [start, end] : lines_) lines.push_back(head.substr(start, end - start));
  } else {
    lossy = to_lossy_utf8(head);
    lines = head_line_views(lossy);
  }

  HttpRequest request;
  // Words of the request line are split at runs of (Unicode) white space.
  std::string_view rest = trim_white_space(lines.front());
  std::vector<std::string> words;
  while (!rest.empty() && words.size() < 2) {
    size_t end = 0;
    while (end < rest.size() && white_space_at(rest.substr(end)) == 0) ++end;
    words.emplace_back(rest.substr(0, end));
    rest = trim_white_space(rest.substr(end));
  }
  if (!words.empty()) request.method = words[0];
  if (words.size() > 1) request.path = words[1];
  for (size_t i = 1; i < lines.size(); ++i)
    if (auto pair = split_header_line(lines[i])) request.headers.push_back(std::move(*pair));
  size_t body_start = head_end_ + kBlankLine.size();
  request.body = buffer_.substr(body_start, needed_ - body_start);
  std::string().swap(buffer_);
  std::vector<std::pair<uint32_t, uint32_t>>().swap(lines_);
  return request;
}

std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view lower_name) {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return std::string_view(value);
  return std::nullopt;
}

std::string_view http_reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

std::string json_reply_bytes(int code, std::string_view body) {
  std::string reply = "HTTP/1.1 " + std::to_string(code) + " " + std::string(http_reason(code)) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
  reply.append(body);
  return reply;
}

Status send_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_json_reply(int fd, int code, std::string_view body) { return send_all(fd, json_reply_bytes(code, body)); }

}  // namespace velmora::service
