/*
 * Checks dotenv parsing on texts held in memory, and dotenv loading against real files and the
 * real process environment. The parser test runs a table of texts and compares each result with
 * the full list of expected entries. The loader tests share a fixture that builds a temporary tree
 * root/a/b, so a search started low in the tree has parents to climb through. Each test writes its
 * .env files, calls the loader, then reads the variables back.
 */
#include "platform/config/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

using platform::config::DotenvEntry;
namespace fs = std::filesystem;

TEST(ParseDotenv, ReadsEntriesAndStopsAtTheFirstMalformedLine) {
  struct Case {
    // A view, so that a case can hold a NUL: its length 14 is 4 bytes for the A line, 6 for the B
    // line and 4 for the C line, newlines included.
    std::string_view text;
    // A vector, so that order and duplicates count: A=1 followed by A=2 must yield both entries.
    std::vector<DotenvEntry> entries;
  };
  const Case cases[] = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"# comment\n\n   \nA=1\n  # indented comment\n", {{"A", "1"}}},
      {"export A=1\n  B = 2  \n\tC\t=\t3\n", {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"A=\nB=''\nC=\"\"\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
      {"A='  kept  $HOME \\n #x'\n", {{"A", "  kept  $HOME \\n #x"}}},
      {R"(A="q\"uote\\ \$x \n\t\r it's" # note)", {{"A", "q\"uote\\ $x \n\t\r it's"}}},
      {"A=value # comment\nB=a#b\nC=#c\nD= # empty\n", {{"A", "value"}, {"B", "a#b"}, {"C", "#c"}, {"D", ""}}},
      {"URL=postgres://u:p@h/db?sslmode=require#frag\n", {{"URL", "postgres://u:p@h/db?sslmode=require#frag"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"\xEF\xBB\xBF" "A=1", {{"A", "1"}}},
      {"_x.y9=1\n", {{"_x.y9", "1"}}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"exported=1\n", {{"exported", "1"}}},
      // Malformed lines: what is above them stays, the rest is dropped.
      {"A=1\nnot an entry\nB=2\n", {{"A", "1"}}},
      {"A=1\n9B=2\nC=3\n", {{"A", "1"}}},
      {"A=1\n=2\nC=3\n", {{"A", "1"}}},
      {"A=1\nB='open\nC=3\n", {{"A", "1"}}},
      {"A=1\nB=\"open\nC=3\n", {{"A", "1"}}},
      {"A=1\nB=\"bad \\q escape\"\nC=3\n", {{"A", "1"}}},
      {"A=1\nB='x' trailing\nC=3\n", {{"A", "1"}}},
      {"A=1\nB C=2\nD=3\n", {{"A", "1"}}},
      {std::string_view("A=1\nB=x\0y\nC=3\n", 14), {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::config::parse_dotenv(c.text), c.entries) << c.text;
  }
}

// A throwaway directory tree, and the test variables unset before and after.
class LoadDotenv : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "caldreth-dotenv-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable buffer; it
    // then holds the real directory name.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "a" / "b");
    unset_all();
  }
  void TearDown() override {
    unset_all();
    fs::remove_all(root_);
  }
  // The environment belongs to the whole process: a variable left set by one test would win over
  // the file in the next. A test that uses another name must add it here.
  static void unset_all() {
    for (const char* name : {"CALDRETH_DOTENV_T1", "CALDRETH_DOTENV_T2", "CALDRETH_DOTENV_T3"}) ::unsetenv(name);
  }
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the loader opens it.
  static void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
  // Keeps an unset variable (nullopt) apart from one set to the empty string, which the test of
  // existing variables relies on.
  static std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  fs::path root_;
};

TEST_F(LoadDotenv, FindsTheFileInAParentDirectory) {
  write(root_ / ".env", "CALDRETH_DOTENV_T1=from root\n");
  EXPECT_EQ(platform::config::load_dotenv(root_ / "a" / "b"), root_ / ".env");
  EXPECT_EQ(get("CALDRETH_DOTENV_T1"), "from root");
}

TEST_F(LoadDotenv, OnlyTheNearestFileIsLoaded) {
  write(root_ / ".env", "CALDRETH_DOTENV_T1=from root\nCALDRETH_DOTENV_T2=from root\n");
  write(root_ / "a" / ".env", "CALDRETH_DOTENV_T1=from a\n");
  EXPECT_EQ(platform::config::load_dotenv(root_ / "a" / "b"), root_ / "a" / ".env");
  EXPECT_EQ(get("CALDRETH_DOTENV_T1"), "from a");
  // Only the root file names this variable, so a loader that merged both files would set it.
  EXPECT_EQ(get("CALDRETH_DOTENV_T2"), std::nullopt);
}

TEST_F(LoadDotenv, ADirectoryNamedDotenvIsNotAFile) {
  write(root_ / ".env", "CALDRETH_DOTENV_T1=from root\n");
  fs::create_directory(root_ / "a" / ".env");
  EXPECT_EQ(platform::config::load_dotenv(root_ / "a"), root_ / ".env");
  EXPECT_EQ(get("CALDRETH_DOTENV_T1"), "from root");
}

TEST_F(LoadDotenv, ExistingVariablesWinEvenWhenEmpty) {
  ::setenv("CALDRETH_DOTENV_T1", "from environment", 1);
  ::setenv("CALDRETH_DOTENV_T2", "", 1);
  write(root_ / ".env", "CALDRETH_DOTENV_T1=file\nCALDRETH_DOTENV_T2=file\nCALDRETH_DOTENV_T3=file\n");
  platform::config::load_dotenv(root_);
  EXPECT_EQ(get("CALDRETH_DOTENV_T1"), "from environment");
  EXPECT_EQ(get("CALDRETH_DOTENV_T2"), "");
  EXPECT_EQ(get("CALDRETH_DOTENV_T3"), "file");
}

TEST_F(LoadDotenv, EntriesAboveAMalformedLineStayApplied) {
  write(root_ / ".env", "CALDRETH_DOTENV_T1=applied\nthis line is malformed\nCALDRETH_DOTENV_T2=skipped\n");
  // A malformed line does not turn the load into a failure: the path is still returned.
  EXPECT_EQ(platform::config::load_dotenv(root_), root_ / ".env");
  EXPECT_EQ(get("CALDRETH_DOTENV_T1"), "applied");
  EXPECT_EQ(get("CALDRETH_DOTENV_T2"), std::nullopt);
}

TEST_F(LoadDotenv, NoFileChangesNothing) {
  // Only the throwaway tree's own ancestors are searched; none of them may hold a .env here.
  if (platform::config::find_dotenv(root_.parent_path())) GTEST_SKIP() << "a .env above the temporary directory";
  EXPECT_EQ(platform::config::load_dotenv(root_ / "a"), std::nullopt);
  EXPECT_EQ(get("CALDRETH_DOTENV_T1"), std::nullopt);
}

TEST_F(LoadDotenv, SearchesFromTheWorkingDirectory) {
  write(root_ / ".env", "CALDRETH_DOTENV_T1=from cwd's parent\n");
  const auto previous = fs::current_path();
  fs::current_path(root_ / "a");
  platform::config::load_dotenv();
  // Restored before the check and before TearDown removes the tree, as the working directory is
  // shared by the whole process.
  fs::current_path(previous);
  EXPECT_EQ(get("CALDRETH_DOTENV_T1"), "from cwd's parent");
}

}  // namespace
