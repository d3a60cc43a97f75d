/*
 * Checks how the two message header shapes are read from JSON, as an object with named counts or
 * as an array of three. The same texts go to MessageHeader, with u8 counts, and
 * MessageHeaderLarge, with u16 counts, to show where they part. The table compares only success or
 * the message, and the last test compares the counts themselves.
 */
#include "ledger/message_json.hpp"

#include "platform/json/parse.hpp"

#include <gtest/gtest.h>

namespace ledger {
namespace {

namespace pj = platform::json;

// Headers are read from the buffered copy that the node's untagged message shapes make.
template <class T>
std::string outcome(std::string_view text, pj::Mode mode = pj::Mode::buffered) {
  // An EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so
  // callers must pass well-formed JSON.
  const auto v = pj::parse(text);
  EXPECT_TRUE(v) << text;
  const auto r = pj::read<T>(*v, mode);
  return r ? "ok" : r.error().message();
}

TEST(MessageHeaderJson, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    const char* small;
    const char* large;
  };
  // As objects the two shapes differ in the name of the first count, so no object row suits both.
  // When several fields are absent, the first one is reported. Arrays carry no names: [1,0,1]
  // suits both, 256 only the u16 form, and 65536 neither. Unknown keys such as "x" are skipped.
  const Case cases[] = {
      {R"({"numRequiredSignatures":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":1,"x":null})", "ok",
       "missing field `numSignedAccounts`"},
      {R"({"numSignedAccounts":1,"numReadonlySignedAccounts":0,"numReadonlyUnsignedAccounts":1})",
       "missing field `numRequiredSignatures`", "ok"},
      {R"({"numRequiredSignatures":1,"numReadonlyUnsignedAccounts":1})", "missing field `numReadonlySignedAccounts`",
       "missing field `numSignedAccounts`"},
      {"[1,0,1]", "ok", "ok"},
      {"[1,0]", "invalid length 2, expected struct MessageHeader with 3 elements",
       "invalid length 2, expected struct MessageHeaderLarge with 3 elements"},
      {"[1,0,1,0]", "invalid length 4, expected 3 elements in sequence", "invalid length 4, expected 3 elements in sequence"},
      {"[256,0,1]", "invalid value: integer `256`, expected u8", "ok"},
      {"[65536,0,1]", "invalid value: integer `65536`, expected u8", "invalid value: integer `65536`, expected u16"},
      {"[1,-1,1]", "invalid value: integer `-1`, expected u8", "invalid value: integer `-1`, expected u16"},
      {"[1,0,1.0]", "invalid type: floating point `1.0`, expected u8", "invalid type: floating point `1.0`, expected u16"},
      {"null", "invalid type: null, expected struct MessageHeader", "invalid type: null, expected struct MessageHeaderLarge"},
      {R"("h")", "invalid type: string \"h\", expected struct MessageHeader",
       "invalid type: string \"h\", expected struct MessageHeaderLarge"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<MessageHeader>(c.text), c.small) << c.text;
    EXPECT_EQ(outcome<MessageHeaderLarge>(c.text), c.large) << c.text;
  }
  // Direct reading refuses the same four elements with other wording.
  EXPECT_EQ(outcome<MessageHeader>("[1,0,1,0]", pj::Mode::direct), "invalid length 4, expected fewer elements in array");
}

TEST(MessageHeaderJson, ReadsTheCounts) {
  // The keys are deliberately out of order: values must follow the names, giving 2, 1, 3 and not
  // the written 3, 2, 1.
  const auto v = pj::parse(R"({"numReadonlyUnsignedAccounts":3,"numRequiredSignatures":2,"numReadonlySignedAccounts":1})");
  ASSERT_TRUE(v);
  EXPECT_EQ(pj::read<MessageHeader>(*v), (MessageHeader{2, 1, 3}));
  // An array goes by position. 300 is too large for a u8, and 65535 is the largest u16.
  const auto large = pj::parse("[300,0,65535]");
  ASSERT_TRUE(large);
  EXPECT_EQ(pj::read<MessageHeaderLarge>(*large), (MessageHeaderLarge{300, 0, 65535}));
}

}  // namespace
}  // namespace ledger
