/*
 * Finds the closest .env file at or above a directory, parses it and adds its entries to the
 * process environment. load_dotenv drives the steps: find_dotenv gives the path, parse_dotenv
 * splits the text into lines and parse_line classifies each one, filling an entry. The parser
 * works on views into the file's text and copies only names and values into entries, so the text
 * can be wiped before the entries are applied.
 */
#include "platform/config/dotenv.hpp"

#include "platform/config/secret.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace platform::config {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_blanks(std::string_view s) {
  s = skip_blanks(s);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool only_comment_left(std::string_view rest) {
  rest = skip_blanks(rest);
  return rest.empty() || rest.front() == '#';
}

enum class LineKind { blank, entry, malformed };

// `out` is meaningful only when the result is LineKind::entry; a malformed line may already have
// filled in the name or part of the value.
LineKind parse_line(std::string_view line, DotenvEntry& out) {
  // Names and values end up in setenv as C strings, which would stop at an embedded NUL and set a
  // shortened text.
  if (line.find('\0') != std::string_view::npos) return LineKind::malformed;
  line = skip_blanks(line);
  if (line.empty() || line.front() == '#') return LineKind::blank;

  constexpr std::string_view kExport = "export";
  // The word is a prefix only when a blank follows it, so "export=1" and "exporter=1" define
  // variables called export and exporter.
  if (line.starts_with(kExport) && line.size() > kExport.size() && is_blank(line[kExport.size()])) {
    line = skip_blanks(line.substr(kExport.size()));
  }

  std::size_t n = 0;
  if (n < line.size() && (is_letter(line[n]) || line[n] == '_')) ++n;
  if (n == 0) return LineKind::malformed;
  while (n < line.size() && (is_letter(line[n]) || is_digit(line[n]) || line[n] == '_' || line[n] == '.')) ++n;
  out.name.assign(line.substr(0, n));

  line = skip_blanks(line.substr(n));
  if (line.empty() || line.front() != '=') return LineKind::malformed;
  // Must be noted before the blanks are skipped, because it decides what a leading "#" means: "A=
  // #x" gives an empty value, while "A=#x" gives "#x".
  const bool blank_after_equals = line.size() > 1 && is_blank(line[1]);
  line = skip_blanks(line.substr(1));
  out.value.clear();

  if (!line.empty() && line.front() == '\'') {
    // Nothing is escaped in single quotes, so the next quote always closes the value; 'it''s' is
    // malformed because text follows the closing quote.
    const auto close = line.find('\'', 1);
    if (close == std::string_view::npos) return LineKind::malformed;
    out.value.assign(line.substr(1, close - 1));
    return only_comment_left(line.substr(close + 1)) ? LineKind::entry : LineKind::malformed;
  }

  if (!line.empty() && line.front() == '"') {
    for (std::size_t i = 1; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') return only_comment_left(line.substr(i + 1)) ? LineKind::entry : LineKind::malformed;
      if (c != '\\') {
        out.value.push_back(c);
        continue;
      }
      // Moves on to the escaped character; a backslash that ends the line has none.
      if (++i == line.size()) return LineKind::malformed;
      switch (line[i]) {
        case '\\': case '"': case '\'': case '$': out.value.push_back(line[i]); break;
        case 'n': out.value.push_back('\n'); break;
        case 'r': out.value.push_back('\r'); break;
        case 't': out.value.push_back('\t'); break;
        default: return LineKind::malformed;
      }
    }
    return LineKind::malformed;  // no closing quote
  }

  // Unquoted: a "#" starts a comment only after a blank, so "a#b" and URL fragments stay whole.
  std::size_t end = line.size();
  // The blank before this "#" was skipped above, so the loop below, which looks at line[i - 1],
  // could not see it.
  if (blank_after_equals && !line.empty() && line.front() == '#') {
    end = 0;
  } else {
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '#' && is_blank(line[i - 1])) {
        end = i;
        break;
      }
    }
  }
  out.value.assign(trim_blanks(line.substr(0, end)));
  return LineKind::entry;
}

}  // namespace

std::vector<DotenvEntry> parse_dotenv(std::string_view text) {
  // Without this a UTF-8 byte order mark would count as the start of the first line, making it
  // malformed and ending the parse with no entries.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  std::vector<DotenvEntry> entries;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // Accepts files with CRLF line ends; otherwise a carriage return would stay in unquoted values
    // and make quoted ones malformed.
    if (line.ends_with('\r')) line.remove_suffix(1);

    DotenvEntry entry;
    switch (parse_line(line, entry)) {
      case LineKind::blank: break;
      case LineKind::entry: entries.push_back(std::move(entry)); break;
      case LineKind::malformed: return entries;
    }
  }
  return entries;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& dir) {
  std::error_code ec;
  // The climb needs an absolute path: a relative one such as "." has an empty parent and would end
  // the search at once.
  std::filesystem::path current = std::filesystem::absolute(dir, ec);
  if (ec) return std::nullopt;
  while (true) {
    auto candidate = current / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    auto parent = current.parent_path();
    // The root directory is its own parent, which ends the loop.
    if (parent.empty() || parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& dir) {
  auto path = find_dotenv(dir);
  if (!path) return std::nullopt;

  std::ifstream in(*path, std::ios::binary);
  if (!in) return path;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    wipe(text);
    return path;
  }

  // The file holds the service's credentials: leave no copy of them behind in freed memory.
  auto entries = parse_dotenv(text);
  wipe(text);
  // With overwrite off, the first of two entries with the same name wins, as the second finds the
  // variable set. setenv copies its arguments, so the value can be wiped right after.
  for (auto& entry : entries) {
    ::setenv(entry.name.c_str(), entry.value.c_str(), /*overwrite=*/0);
    wipe(entry.value);
  }
  return path;
}

void load_dotenv() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) load_dotenv(cwd);
}

}  // namespace platform::config
