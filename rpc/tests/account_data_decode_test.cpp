/*
 * Checks the way from an account's wire text to its bytes: base64, base58 and zstd decoding, the
 * caps on what they may produce, and the reading of account records and version strings. Small
 * helpers build byte patterns, compressed frames and JSON, which the table tests parse into a
 * record and then decode. Reading and decoding are separate steps, so a text may parse and still
 * yield no bytes. Two tests also measure the heap peak.
 */
#include "rpc/base64.hpp"
#include "rpc/rpc_client.hpp"
#include "rpc/semantic_version.hpp"
#include "rpc/tests/shape_test_support.hpp"
#include "rpc/ui_account.hpp"
#include "rpc/zstd_frames.hpp"
#include "testing/heap_peak.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <numeric>

namespace {

using namespace rpc::testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kOwner = "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixf";

// ZSTD_compressBound gives the worst-case size, so the call cannot run out of room; the buffer is
// then cut to the n bytes really written. Without the cut, trailing zero bytes would follow the
// frame and count as input.
Bytes compress(const Bytes& data, int level = 3) {
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A frame that carries its content checksum, so that a damaged block is found.
Bytes compress_checked(const Bytes& data) {
  // The one-call ZSTD_compress has no argument for a checksum, so the flag is set on a context,
  // which this helper owns and frees.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(context);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Values wrap after 255 because the counter is a byte: counting(8, 250) gives 250 to 255, then 0
// and 1.
Bytes counting(std::size_t n, std::uint8_t start = 0) {
  Bytes out(n);
  std::iota(out.begin(), out.end(), start);
  return out;
}

// The decoded data of `data` given as JSON, or "absent".
std::optional<Bytes> decoded(std::string_view data) {
  // A text that does not parse is reported as a failure here; otherwise the nullopt below would
  // pass for data that parsed but could not be decoded.
  const auto r = parse_as<rpc::UiAccountData>(data);
  EXPECT_TRUE(r) << data;
  if (!r) return std::nullopt;
  return r->decode();
}

// The arguments are pasted in unescaped, so they must hold no quote or backslash; the base64 and
// base58 alphabets contain neither.
std::string binary(std::string_view text, std::string_view encoding) {
  return fmt::format(R"(["{}","{}"])", text, encoding);
}

TEST(Base64, CanonicalFormOnly) {
  struct B64Case {
    std::string_view text;
    std::optional<Bytes> bytes;
  };
  // In "AR==" the R is 17, binary 010001: its upper two bits finish the byte 0x01, and the lower
  // four are left over and must be zero, as in "AQ==" where Q is 16. The text containing a zero
  // byte needs an explicit length, since it would otherwise end there.
  const B64Case cases[] = {
      {"", Bytes{}},
      {"AQ==", Bytes{0x01}},
      {"AAE=", Bytes{0x00, 0x01}},
      {"AAEC", Bytes{0x00, 0x01, 0x02}},
      {"+/8=", Bytes{0xfb, 0xff}},
      {"AQ", std::nullopt},       // padding missing
      {"AQ=", std::nullopt},      // padding short
      {"AQ===", std::nullopt},    // padding surplus
      {"AR==", std::nullopt},     // unused bits set
      {"AAF=", std::nullopt},     // unused bits set
      {"AQ==AQ==", std::nullopt}, // padding before the end
      {"-_8=", std::nullopt},     // URL-safe alphabet
      {"AQ==\n", std::nullopt},
      {" AQ==", std::nullopt},
      {"A", std::nullopt},
      {"====", std::nullopt},
      // Only the alphabet and padding: bytes above 0x7f are no characters of it, wherever they stand.
      {"\xbf\xae\xc2\xbc", std::nullopt},
      {"AQ\xbd=", std::nullopt},
      {"\x80" "AAA", std::nullopt},
      {"AAAA\xff\xff\xff\xff", std::nullopt},
      {"AAA\xc1", std::nullopt},
      {std::string_view("AA\0=", 4), std::nullopt},
      {"A=AA", std::nullopt},
      {"AA=A", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::decode_base64(c.text), c.bytes) << c.text;

  // Lengths 0 to 7 meet each padding case, since the padding depends on n modulo 3; n = 7 also
  // takes the bytes past 255 back to 0.
  for (std::size_t n = 0; n < 8; ++n) {
    const Bytes bytes = counting(n, 250);
    const auto text = rpc::encode_base64(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(rpc::decode_base64(text), bytes) << text;
  }
  EXPECT_EQ(rpc::encode_base64(Bytes{0x01}), "AQ==");
  EXPECT_EQ(rpc::encode_base64(Bytes{}), "");
}

TEST(ZstdFrames, ConcatenatedFramesAndFailures) {
  const Bytes first = counting(1000);
  const Bytes second = counting(300000, 7);  // larger than one output step
  const Bytes two = concat(compress(first), compress(second));
  EXPECT_EQ(rpc::decompress_zstd_frames(compress(first)), first);
  EXPECT_EQ(rpc::decompress_zstd_frames(two), concat(first, second));

  Bytes cut(two.begin(), two.end() - 3);
  EXPECT_EQ(rpc::decompress_zstd_frames(cut), std::nullopt);
  // No input at all means no frame and fails, unlike an empty frame, which decodes to no bytes.
  EXPECT_EQ(rpc::decompress_zstd_frames(Bytes{}), std::nullopt);
  EXPECT_EQ(rpc::decompress_zstd_frames(concat(compress(first), Bytes{0x28, 0xb5})), std::nullopt);
  EXPECT_EQ(rpc::decompress_zstd_frames(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), std::nullopt);
  EXPECT_EQ(rpc::decompress_zstd_frames(compress_checked(second)), second);
  Bytes corrupt = compress_checked(second);
  // The checksum fills the last four bytes, so in a frame of 100 bytes it would be 96 to 99 and
  // byte 94 changes: the damage hits the block, not the stored checksum.
  corrupt[corrupt.size() - 6] ^= 0x01;
  EXPECT_EQ(rpc::decompress_zstd_frames(corrupt), std::nullopt);

  // An empty frame adds nothing; a skippable frame is a frame too.
  EXPECT_EQ(rpc::decompress_zstd_frames(compress(Bytes{})), Bytes{});
  // Little-endian fields: the magic number 0x184D2A50, a length of 2, then the two bytes to skip.
  const Bytes skippable{0x50, 0x2a, 0x4d, 0x18, 0x02, 0x00, 0x00, 0x00, 0xaa, 0xbb};
  EXPECT_EQ(rpc::decompress_zstd_frames(concat(skippable, compress(first))), first);
}

TEST(ZstdFrames, OutputIsCapped) {
  const Bytes zeros(rpc::kMaxDecompressedAccountData, 0);
  const Bytes packed = compress(zeros, 1);
  EXPECT_LT(packed.size(), 4096u);  // a small answer that asks for a lot of memory
  EXPECT_EQ(rpc::decompress_zstd_frames(packed), zeros);
  // The cap is inclusive: exactly the cap passes above, one byte more from a second frame fails,
  // and nothing of the first frame is handed back.
  EXPECT_EQ(rpc::decompress_zstd_frames(concat(packed, compress(Bytes{1}))), std::nullopt);
  EXPECT_EQ(rpc::decompress_zstd_frames(compress(Bytes(101, 1)), 100), std::nullopt);
  EXPECT_EQ(rpc::decompress_zstd_frames(compress(Bytes(100, 1)), 100), Bytes(100, 1));
  // Across frames the sum counts.
  EXPECT_EQ(rpc::decompress_zstd_frames(concat(compress(Bytes(60, 1)), compress(Bytes(60, 2))), 100), std::nullopt);
}

TEST(ZstdFrames, OnlyTheCurrentFormat) {
  // A frame in a pre-1.0 format (magic 0xFD2FB526): its decoder allocated 32 MiB for these 30 bytes,
  // whatever the limits set for the current format.
  const Bytes legacy = {0x26, 0xb5, 0x2f, 0xfd, 0x4d, 0x18, 0x03, 0x00, 0x00, 0x00, 0x65, 0x62, 0xff, 0x50, 0x2a,
                        0x4d, 0x18, 0xfd, 0x04, 0x1a, 0x9e, 0x00, 0xb5, 0x2f, 0xfd, 0x04, 0x58, 0x01, 0x00, 0x27};
  testing::HeapPeak peak;
  EXPECT_EQ(rpc::decompress_zstd_frames(legacy, 1 << 16), std::nullopt);
  EXPECT_EQ(rpc::decompress_zstd_frames(concat(compress(Bytes{1}), legacy), 1 << 16), std::nullopt);
  if (testing::HeapPeak::supported()) {
    EXPECT_LT(peak.bytes(), 1U << 20);
  }
  // A frame may claim a window of 16 MiB at most (the largest account is 10 MiB): an empty frame
  // with a 32 MiB window is refused, the same with 16 MiB read.
  EXPECT_EQ(rpc::decompress_zstd_frames(Bytes{0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x78, 0x01, 0x00, 0x00}), std::nullopt);
  // The sixth byte sets the window: its upper five bits plus 10 are the exponent. 0x78 gives 15 +
  // 10, so 2^25 or 32 MiB; 0x70 gives 14 + 10, so 2^24 or 16 MiB, which is just allowed.
  EXPECT_EQ(rpc::decompress_zstd_frames(Bytes{0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x70, 0x01, 0x00, 0x00}), Bytes{});
}

TEST(UiAccountDataDecode, ByFormAndEncoding) {
  const Bytes payload = counting(40);
  const std::string zstd_text = rpc::encode_base64(compress(payload));
  const std::string two_frames = rpc::encode_base64(concat(compress(payload), compress(Bytes{9, 9})));
  const Bytes two_raw = concat(compress(payload), compress(Bytes{9, 9}));
  // The cut is made before encoding, so the base64 text is well formed and the failure can only
  // come from the zstd step.
  const std::string cut_frames = rpc::encode_base64(Bytes(two_raw.begin(), two_raw.end() - 1));

  struct DecodeCase {
    std::string data;
    std::optional<Bytes> bytes;
  };
  const DecodeCase cases[] = {
      {R"("")", Bytes{}},
      {R"("1112")", Bytes{0, 0, 0, 1}},
      {R"("0OIl")", std::nullopt},
      {binary("", "base64"), Bytes{}},
      {binary("", "base58"), Bytes{}},
      {binary("", "base64+zstd"), std::nullopt},
      {binary("AQ==", "base64"), Bytes{1}},
      {binary("AQ", "base64"), std::nullopt},
      {binary("AR==", "base64"), std::nullopt},
      {binary("2", "base58"), Bytes{1}},
      {binary("AQ==", "jsonParsed"), std::nullopt},
      {binary("AQ==", "binary"), std::nullopt},
      {binary(zstd_text, "base64+zstd"), payload},
      {binary(two_frames, "base64+zstd"), concat(payload, Bytes{9, 9})},
      {binary(cut_frames, "base64+zstd"), std::nullopt},
      {binary(zstd_text, "base64"), compress(payload)},
      {binary("AQ==", "base64+zstd"), std::nullopt},
      {R"({"program":"p","parsed":null,"space":0})", std::nullopt},
      {R"(["x","base64",5])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.data), c.bytes) << c.data;
}

TEST(UiAccountDataDecode, OnlyTheEncodingAskedFor) {
  const std::string zstd_text = rpc::encode_base64(compress(Bytes{1, 2, 3}));
  using E = rpc::UiAccountEncoding;
  struct AskedCase {
    std::string data;
    E requested;
    std::optional<Bytes> bytes;
  };
  // An answer in another encoding than the one asked for is refused even if it could be decoded. A
  // bare string counts only as Binary, though its text is read as base58; JsonParsed also takes
  // base64, but not base64+zstd.
  const AskedCase cases[] = {
      {binary("AQ==", "base64"), E::Base64, Bytes{1}},
      {binary(zstd_text, "base64+zstd"), E::Base64, std::nullopt},
      {binary(zstd_text, "base64+zstd"), E::Base64Zstd, Bytes{1, 2, 3}},
      {binary("AQ==", "base64"), E::Base64Zstd, std::nullopt},
      {binary("2", "base58"), E::Base58, Bytes{1}},
      {binary("2", "base58"), E::Base64, std::nullopt},
      {R"("2")", E::Binary, Bytes{1}},
      {R"("2")", E::Base58, std::nullopt},
      {R"("2")", E::Base64, std::nullopt},
      {binary("AQ==", "base64"), E::JsonParsed, Bytes{1}},  // what the node sends when it cannot interpret
      {binary(zstd_text, "base64+zstd"), E::JsonParsed, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto data = parse_as<rpc::UiAccountData>(c.data);
    ASSERT_TRUE(data) << c.data;
    rpc::DecodeBudget budget;
    EXPECT_EQ(data->decode(c.requested, budget), c.bytes) << c.data << " asked as " << rpc::wire_name(c.requested);
  }
}

TEST(UiAccountDataDecode, OneAnswerDecodesWithinOneBudget) {
  // Each account within the per-account cap, together far beyond what one answer may decode to:
  // the answer stays small (10 MiB of zeros compress to a few hundred bytes).
  const std::string text = rpc::encode_base64(compress(Bytes(rpc::kMaxDecompressedAccountData, 0)));
  // Integer division counts the full-size accounts that fit into one answer; a limit of 35 and a
  // cap of 10 would give 3. One more account must go over.
  const std::size_t fit = rpc::kMaxDecodedAnswerBytes / rpc::kMaxDecompressedAccountData;
  std::vector<rpc::RpcKeyedAccount> accounts(fit + 1);
  for (auto& keyed : accounts) {
    keyed.pubkey = std::string(kOwner);
    keyed.account.owner = std::string(kOwner);
    keyed.account.data.form = rpc::UiAccountData::Binary{text, rpc::UiAccountEncoding::Base64Zstd};
  }
  testing::HeapPeak peak;
  const auto all = rpc::RpcClient::parse_keyed_accounts(accounts, rpc::RpcRequest::GetProgramAccounts,
                                                        rpc::UiAccountEncoding::Base64Zstd);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().display(), "parse error: expected Account from rpc");
  if (testing::HeapPeak::supported()) {
    EXPECT_LE(peak.bytes(), rpc::kMaxDecodedAnswerBytes + (1U << 20));
  }

  // Dropping one account brings the total to fit times the cap, which must pass, so the two calls
  // enclose the limit.
  accounts.pop_back();
  const auto within = rpc::RpcClient::parse_keyed_accounts(accounts, rpc::RpcRequest::GetProgramAccounts,
                                                           rpc::UiAccountEncoding::Base64Zstd);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->size(), fit);
}

TEST(UiAccountDataDecode, Base58TextIsCapped) {
  // Each '1' decodes to one zero byte, so a text at the cap yields as many bytes as it has
  // characters; one more '1' is refused in both the bare and the labelled form.
  const std::string longest(rpc::kMaxBase58AccountDataText, '1');
  EXPECT_EQ(decoded(fmt::format(R"("{}")", longest)), Bytes(rpc::kMaxBase58AccountDataText, 0));
  EXPECT_EQ(decoded(binary(longest, "base58")), Bytes(rpc::kMaxBase58AccountDataText, 0));
  EXPECT_EQ(decoded(fmt::format(R"("{}1")", longest)), std::nullopt);
  EXPECT_EQ(decoded(binary(longest + "1", "base58")), std::nullopt);
}

TEST(UiAccountDecode, AccountFromRecord) {
  const auto text = fmt::format(
      R"({{"lamports":5,"data":["AQI=","base64"],"owner":"{}","executable":true,"rentEpoch":9,"space":99}})", kOwner);
  const auto account = parse_as<rpc::UiAccount>(text);
  ASSERT_TRUE(account);
  const auto decoded_account = account->decode();
  ASSERT_TRUE(decoded_account);
  EXPECT_EQ(decoded_account->lamports, 5u);
  EXPECT_EQ(decoded_account->data, (Bytes{1, 2}));
  EXPECT_EQ(decoded_account->owner, *ledger::Pubkey::from_str(kOwner));
  EXPECT_TRUE(decoded_account->executable);
  EXPECT_EQ(decoded_account->rent_epoch, 9u);
  EXPECT_EQ(account->data.decode(), (Bytes{1, 2}));  // the record is left as it was

  // The owner is plain text to the parser and is first checked by decode(), which is why each
  // record must parse before it fails. "1111" is valid base58 but gives only four bytes, not the
  // 32 of a key.
  for (const auto owner : {"not-base58!", "1111", "", "Tokenis9xgQh7yMRbNBnV6uFq7LANbuZJwebxWBWixfTokenis9"}) {
    const auto bad = parse_as<rpc::UiAccount>(
        fmt::format(R"({{"lamports":5,"data":["AQI=","base64"],"owner":"{}","executable":true,"rentEpoch":9}})", owner));
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->decode()) << owner;
  }
  const auto undecodable = parse_as<rpc::UiAccount>(
      fmt::format(R"({{"lamports":5,"data":["AQ==","jsonParsed"],"owner":"{}","executable":true,"rentEpoch":9}})", kOwner));
  ASSERT_TRUE(undecodable);
  EXPECT_FALSE(undecodable->decode());
}

TEST(SemanticVersionParse, StrictForm) {
  struct VersionCase {
    std::string_view text;
    std::string_view expected;  // the version printed back, or the message
  };
  // The number limit is tried on both sides: 2^64 - 1 is read, 2^64 is refused. A numeric
  // pre-release identifier may not start with 0, but 0A is no number and build metadata may hold
  // 001. "2" and "2." give the same message, since both end before a digit of the minor number.
  const VersionCase cases[] = {
      {"2.1.6", "2.1.6"},
      {"0.0.0", "0.0.0"},
      {"18446744073709551615.0.1", "18446744073709551615.0.1"},
      {"1.0.0-alpha", "1.0.0-alpha"},
      {"1.0.0-alpha.1.x-y-z.0", "1.0.0-alpha.1.x-y-z.0"},
      {"1.0.0-0A.is.legal", "1.0.0-0A.is.legal"},
      {"1.0.0+001.sha.5114f85", "1.0.0+001.sha.5114f85"},
      {"1.0.0-rc.1+build-1", "1.0.0-rc.1+build-1"},
      {"", "empty string, expected a semver version"},
      {"2.1", "unexpected end of input while parsing patch version number"},
      {"2", "unexpected end of input while parsing minor version number"},
      {"2.", "unexpected end of input while parsing minor version number"},
      {"v2.1.6", "unexpected character 'v' while parsing major version number"},
      {"2.x.6", "unexpected character 'x' while parsing minor version number"},
      {"2.1.6.7", "unexpected character '.' after patch version number"},
      {"2.1.6 ", "unexpected character ' ' after patch version number"},
      {"2-1.6", "unexpected character '-' after major version number"},
      {"01.1.6", "invalid leading zero in major version number"},
      {"1.01.6", "invalid leading zero in minor version number"},
      {"1.1.00", "invalid leading zero in patch version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
      {"1.0.0-", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
      {"1.0.0-01", "invalid leading zero in pre-release identifier"},
      {"1.0.0-a_b", "unexpected character '_' while parsing pre-release identifier"},
      {"1.0.0+", "empty identifier segment in build metadata"},
      {"1.0.0+a+b", "unexpected character '+' while parsing build metadata"},
      {"1.0.0-\xc3\xa9", "unexpected character byte 0xc3 while parsing pre-release identifier"},
  };
  for (const auto& c : cases) {
    const auto v = rpc::SemanticVersion::parse(c.text);
    EXPECT_EQ(v ? v->to_string() : v.error(), c.expected) << c.text;
  }
  // Printing back would not reveal parts stored in the wrong place, so the members are looked at
  // singly; the separators "-" and "+" are not kept.
  const auto v = rpc::SemanticVersion::parse("3.14.159-beta.2+x");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 3u);
  EXPECT_EQ(v->minor, 14u);
  EXPECT_EQ(v->patch, 159u);
  EXPECT_EQ(v->pre, "beta.2");
  EXPECT_EQ(v->build, "x");
}

}  // namespace
