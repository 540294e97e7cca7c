/*
 * Reads a database file block by block through one fixed buffer and passes its lines on as views,
 * which the two parsers cut into fields without copying. A parsed entry therefore points into the
 * line it came from, and the line is good only until the callback returns, because the buffer is
 * then reused. hostTypeText gives back a string of its own, so its result may be kept.
 */
#include "server/static/mime_database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "server/static/media_type.hpp"
#include "server/static/unicode_text.hpp"

namespace site {

bool forEachDatabaseLine(const std::string& path, const std::function<void(std::string_view)>& onLine) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buffer(maxDatabaseLineBytes, '\0');
  std::size_t held = 0;      // bytes of the current, unfinished line
  bool skipping = false;     // inside a line that outgrew the buffer
  bool failed = false;
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  };
  while (true) {
    ssize_t got = ::read(fd, buffer.data() + held, buffer.size() - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;  // keep what was read; a cut-off last line is not used
    if (got <= 0) break;
    std::string_view data(buffer.data(), held + static_cast<std::size_t>(got));
    std::size_t start = 0;
    // The held bytes are known to contain no line feed, so the first search starts after them.
    // With "abc" held and "d\nef" read, the line feed is found at 4, "abcd" goes out, and "ef"
    // stays with held = 2.
    for (std::size_t lf = data.find('\n', held); lf != std::string_view::npos; lf = data.find('\n', start)) {
      if (!skipping) emit(data.substr(start, lf - start));
      skipping = false;
      start = lf + 1;
    }
    held = data.size() - start;
    // A full buffer would make the next read ask for zero bytes, and its result of 0 would look
    // like the end of the file.
    if (held == buffer.size()) {
      skipping = true;  // no line feed within the allowance: drop this line
      held = 0;
    } else if (start > 0) {
      // Moves the unfinished line to the front; the target lies before the source, so the forward
      // copy is correct even where they overlap.
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                buffer.begin() + static_cast<std::ptrdiff_t>(start + held), buffer.begin());
    }
    if (skipping) held = 0;
  }
  if (held > 0 && !skipping && !failed) emit(std::string_view(buffer.data(), held));
  ::close(fd);
  return true;
}

// "50:text/html:*.html" gives ".html" and "text/html". In "50:text/x-c:*.c:cs" the loop stops
// after three fields, so "cs" is never looked at.
std::optional<GlobEntry> parseGlobLine(std::string_view line) {
  std::array<std::string_view, 3> fields;
  std::size_t count = 0;
  for (std::size_t start = 0; count < fields.size(); ++count) {
    std::size_t colon = line.find(':', start);
    fields[count] = line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos) {
      // The break passes over the loop's own increment, so the last field is counted here.
      ++count;
      break;
    }
    start = colon + 1;
  }
  if (count < 3) return std::nullopt;
  auto [weight, type, glob] = fields;
  if (weight.empty() || weight.front() == '#') return std::nullopt;
  if (glob.size() < 3 || !glob.starts_with("*.")) return std::nullopt;
  std::string_view extension = glob.substr(1);
  if (extension.find_first_of("?*[") != std::string_view::npos) return std::nullopt;
  return GlobEntry{extension, type};
}

std::optional<TypeFileLine> parseTypeFileLine(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    if (std::size_t n = whiteSpaceLengthAt(line, i)) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < line.size() && whiteSpaceLengthAt(line, i) == 0) ++i;
    words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2 || words.front().front() == '#') return std::nullopt;
  TypeFileLine parsed{words.front(), {}};
  // A comment right after the type leaves the list empty, yet the line still gives a result.
  for (std::size_t k = 1; k < words.size() && words[k].front() != '#'; ++k) parsed.extensions.push_back(words[k]);
  return parsed;
}

std::optional<std::string> hostTypeText(std::string_view text) {
  std::optional<MediaType> parsed = parseMediaType(text);
  if (!parsed) return std::nullopt;
  if (!text.starts_with("text/")) return std::string(text);
  auto& params = parsed->parameters;
  auto charset = std::find_if(params.begin(), params.end(), [](const auto& p) { return p.first == "charset"; });
  if (charset != params.end() && !charset->second.empty()) return std::string(text);
  if (charset != params.end()) charset->second = "utf-8";
  else params.emplace_back("charset", "utf-8");
  // Sorting by name makes the stored text independent of the order in which the parameters were
  // written.
  std::sort(params.begin(), params.end());
  std::string out = parsed->type;
  for (const auto& [name, value] : params) appendMediaTypeParameter(out, name, value);
  return out;
}

}  // namespace site
