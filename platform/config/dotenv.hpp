#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::config {

// One NAME=value line of a .env file.
struct DotenvEntry {
  std::string name;
  std::string value;

  friend bool operator==(const DotenvEntry&, const DotenvEntry&) = default;
};

// The entries of a .env text, in file order, up to its first malformed line (which and everything
// after it is dropped). A line is blank, a comment ("# ..."), or an entry:
//   [export] NAME = value
// NAME is a letter or "_" followed by letters, digits, "_" or "."; blanks around "=" are allowed.
// The value is
//   - unquoted: the text up to a "#" that follows a blank (a comment), without surrounding blanks;
//   - in single quotes: the text exactly as written;
//   - in double quotes: with the escapes \\ \" \' \$ \n \r \t.
// Only a comment may follow a quoted value. No variable is substituted: "$" is an ordinary
// character. A line without "=", with a bad name, an unclosed quote, an unknown escape or a NUL
// byte is malformed.
std::vector<DotenvEntry> parse_dotenv(std::string_view text);

// The first regular file named ".env" in `dir` or, failing that, in its closest parent that has
// one.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& dir);

// Loads the first .env found from `dir` upwards into the process environment. An entry is set only
// when no variable of its name is set yet (even to the empty text), so the real environment wins
// over the file. A missing or unreadable file and a malformed line are passed over in silence:
// entries above a malformed line stay applied. Returns the file that was read, if any. Not
// thread safe (it changes the environment): call it before any thread starts.
std::optional<std::filesystem::path> load_dotenv(const std::filesystem::path& dir);

// The same, from the current working directory.
void load_dotenv();

}  // namespace platform::config
