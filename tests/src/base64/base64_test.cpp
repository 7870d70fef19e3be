#include "src/base64/base64.h"

#include <cstring>

#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base64/kernels.h"
#include "tests/support/error_assert.h"

namespace {

std::string msgAt(long offset) { return "illegal base64 data at input byte " + std::to_string(offset); }

// An independent encoder for comparison: OpenSSL's block encoder (standard
// alphabet, padded).
std::string opensslEncode(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  return out;
}

std::string toURL(std::string s) {
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string randomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

TEST(Base64Std, KnownVectors) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::StdEncode(c.plain), c.encoded);
    auto [dec, err] = base64::StdDecode(c.encoded);
    EXPECT_OK(err) << c.encoded;
    EXPECT_EQ(dec, c.plain) << c.encoded;
  }
}

TEST(Base64Std, RoundTripAgainstOpenSSL) {
  std::mt19937 rng(7);
  // Every length around the fast loop's thresholds, then some long ones.
  std::vector<size_t> lens;
  for (size_t n = 0; n < 80; ++n) lens.push_back(n);
  for (size_t n : {1000, 4095, 4096, 65537, 1 << 20}) lens.push_back(n);
  for (size_t n : lens) {
    std::string plain = randomBytes(rng, n);
    std::string enc = base64::StdEncode(plain);
    ASSERT_EQ(enc, opensslEncode(plain)) << "length " << n;
    ASSERT_EQ(enc.size(), base64::StdEncodedLen(n));
    auto [dec, err] = base64::StdDecode(enc);
    ASSERT_OK(err) << "length " << n;
    ASSERT_EQ(dec, plain) << "length " << n;
  }
}

TEST(Base64Std, CRAndLFAreSkippedAnywhere) {
  std::mt19937 rng(11);
  std::string plain = randomBytes(rng, 3000);
  std::string enc = base64::StdEncode(plain);
  // MIME-style line breaks every 76 characters.
  std::string wrapped;
  for (size_t i = 0; i < enc.size(); i += 76) wrapped += enc.substr(i, 76) + "\r\n";
  auto [dec, err] = base64::StdDecode(wrapped);
  ASSERT_OK(err);
  EXPECT_EQ(dec, plain);

  // Breaks at arbitrary places, padding included.
  struct Case {
    std::string in, plain;
  } cases[] = {
      {"\n", ""},
      {"\r\n\r\n", ""},
      {"Zm9v\n", "foo"},
      {"Z\nm\r9\nv", "foo"},
      {"Zm9vYg=\n=", "foob"},
      {"Zm9vYg=\r\n=\r\n", "foob"},
      {"Zm9vYmE=\n\n", "fooba"},
      {"AAA=\n", std::string("\0\0", 2)},
  };
  for (const auto& c : cases) {
    auto [d, e] = base64::StdDecode(c.in);
    EXPECT_OK(e) << testing::PrintToString(c.in);
    EXPECT_EQ(d, c.plain) << testing::PrintToString(c.in);
  }
}

TEST(Base64Std, CorruptInputNamesOffset) {
  struct Case {
    std::string in;
    long offset;
  } cases[] = {
      {"!!!!", 0},
      {"====", 0},
      {"x===", 1},
      {"=AAA", 0},
      {"A=AA", 1},
      {"AA=A", 2},
      {"AA==A", 4},
      {"AAA=AAAA", 4},
      {"AAAAA", 4},    // one character of a quantum left over
      {"AAAAAA", 4},   // padding is required
      {"AAA", 0},
      {"A=", 1},
      {"A==", 1},
      {"AA=", 3},      // the second "=" is missing
      {"AAAAAA=", 7},
      {"YWJjZA=====", 8},
      {"A!\n", 1},
      {"A=\n", 1},
      {"Zm9v Zm9v", 4},  // space is not skipped
      {"Zm9v\tZm9v", 4},
      {"Zm9v-_9v", 4},   // URL alphabet is foreign here
      {"Zm9vYmFy\x80", 8},
      {std::string("Zm9v\0Zm9v", 9), 4},
  };
  for (const auto& c : cases) {
    auto [d, e] = base64::StdDecode(c.in);
    ASSERT_FALSE(e.ok()) << testing::PrintToString(c.in);
    EXPECT_EQ(e.Message(), msgAt(c.offset)) << testing::PrintToString(c.in);
  }
}

TEST(Base64Std, BadByteDeepInLongInputIsFoundByOffset) {
  std::mt19937 rng(3);
  std::string enc = base64::StdEncode(randomBytes(rng, 30000));
  for (size_t pos : {0ul, 5ul, 16ul, 19ul, 20ul, 1001ul, enc.size() - 9, enc.size() - 1}) {
    std::string bad = enc;
    bad[pos] = '*';
    auto [d, e] = base64::StdDecode(bad);
    ASSERT_FALSE(e.ok()) << pos;
    EXPECT_EQ(e.Message(), msgAt(static_cast<long>(pos)));
  }
}

TEST(Base64Std, DecodeIntoCallerBuffer) {
  std::string enc = base64::StdEncode("hello, world!");
  std::vector<char> buf(base64::StdDecodedMaxLen(enc.size()));
  auto [n, err] = base64::StdDecodeTo(enc, buf);
  ASSERT_OK(err);
  EXPECT_EQ(std::string(buf.data(), n), "hello, world!");

  std::vector<char> small(2);
  EXPECT_THROW(base64::StdDecodeTo(enc, small), std::invalid_argument);

  auto [n2, err2] = base64::StdDecodeTo("Zm9vYmFy!", buf);
  EXPECT_EQ(err2.Message(), msgAt(8));
  EXPECT_EQ(std::string(buf.data(), n2), "foobar") << "bytes before the bad one are reported";
}

// What one kernel makes of an input: the error text, the bytes before it,
// and whether it wrote outside the destination it was given.
struct KernelResult {
  std::string err;
  std::string bytes;
  bool overran = false;
};

KernelResult runKernel(base64::kernels::Kernel k, std::string_view in) {
  const size_t cap = base64::StdDecodedMaxLen(in.size());
  // Guard bytes after the destination: the vector stores' spare bytes must
  // land inside it.
  std::vector<char> buf(cap + 64, '\x5a');
  auto [n, err] = base64::kernels::StdDecodeToWith(k, in, std::span<char>(buf.data(), cap));
  KernelResult r;
  r.err = err ? err.Message() : "";
  r.bytes.assign(buf.data(), n);
  for (size_t i = cap; i < buf.size(); ++i) r.overran |= buf[i] != '\x5a';
  return r;
}

// Every kernel this processor has against the scalar one on `in`.
void expectKernelsAgree(std::string_view in, const std::string& what) {
  using base64::kernels::Kernel;
  const KernelResult want = runKernel(Kernel::Scalar, in);
  ASSERT_FALSE(want.overran) << what;
  for (Kernel k : base64::kernels::Supported()) {
    if (k == Kernel::Scalar) continue;
    const KernelResult got = runKernel(k, in);
    ASSERT_EQ(got.err, want.err) << base64::kernels::Name(k) << ": " << what;
    ASSERT_TRUE(got.bytes == want.bytes) << base64::kernels::Name(k) << ": " << what;
    ASSERT_FALSE(got.overran) << base64::kernels::Name(k) << ": " << what;
  }
}

TEST(Base64Kernels, AgreeOnRandomInputsOfEveryLengthAroundTheBlocks) {
  std::mt19937 rng(21);
  std::vector<size_t> lens;
  for (size_t n = 0; n < 260; ++n) lens.push_back(n);
  for (size_t n : {4095, 4096, 4097, 65536 + 7, 3 << 20}) lens.push_back(n);
  for (size_t n : lens) {
    const std::string plain = randomBytes(rng, n);
    const std::string enc = base64::StdEncode(plain);
    expectKernelsAgree(enc, "length " + std::to_string(n));
    // And the kernels are right, not merely alike.
    for (auto k : base64::kernels::Supported()) {
      ASSERT_TRUE(runKernel(k, enc).bytes == plain) << base64::kernels::Name(k) << " length " << n;
    }
  }
}

// Every byte value at every position of an input several blocks long: the
// class tables have edges at '+', '/', '0'-'9', 'A'-'Z', 'a'-'z' and at the
// high bit, and a bad byte must be found at the same offset, with the same
// bytes before it, wherever in a block it sits.
TEST(Base64Kernels, AgreeOnEveryByteAtEveryPosition) {
  std::mt19937 rng(22);
  const std::string enc = base64::StdEncode(randomBytes(rng, 150));  // 200 characters
  for (size_t pos = 0; pos < enc.size(); ++pos) {
    for (int b = 0; b < 256; ++b) {
      std::string in = enc;
      in[pos] = static_cast<char>(b);
      expectKernelsAgree(in, "byte " + std::to_string(b) + " at " + std::to_string(pos));
    }
  }
  // A byte outside the alphabet is named by its offset.
  std::string in = enc;
  in[100] = '\x80';
  EXPECT_EQ(runKernel(base64::kernels::Supported().back(), in).err, msgAt(100));
}

TEST(Base64Kernels, AgreeWithLineBreaksInEveryPosition) {
  std::mt19937 rng(23);
  const std::string plain = randomBytes(rng, 150);
  const std::string enc = base64::StdEncode(plain);
  for (const char* brk : {"\n", "\r", "\r\n", "\n\n\r"}) {
    for (size_t pos = 0; pos <= enc.size(); ++pos) {
      std::string in = enc;
      in.insert(pos, brk);
      expectKernelsAgree(in, testing::PrintToString(std::string(brk)) + " at " + std::to_string(pos));
      ASSERT_TRUE(runKernel(base64::kernels::Supported().back(), in).bytes == plain) << pos;
    }
  }
  // Broken into lines of every width around the block sizes.
  for (size_t width = 1; width <= 80; ++width) {
    std::string in;
    for (size_t i = 0; i < enc.size(); i += width) in += enc.substr(i, width) + "\r\n";
    expectKernelsAgree(in, "lines of " + std::to_string(width));
  }
}

// Padding where it belongs, missing, doubled, inside the text and with
// data after it, at every place relative to the vector blocks; and inputs
// that mix alphabet bytes, padding, line breaks and stray bytes at random.
TEST(Base64Kernels, AgreeOnPaddingAndMixedInputs) {
  std::mt19937 rng(24);
  for (size_t n = 0; n <= 225; ++n) {
    const std::string enc = base64::StdEncode(randomBytes(rng, n));  // 0..300 characters
    const std::string what = "length " + std::to_string(enc.size());
    expectKernelsAgree(enc + "=", what + " with one more pad");
    expectKernelsAgree(enc + "QQ==", what + " with a quantum after it");
    expectKernelsAgree(enc + "\r\n=", what + " with a pad after a line break");
    if (!enc.empty() && enc.back() == '=') {
      expectKernelsAgree(enc.substr(0, enc.size() - 1), what + " missing a pad");
      expectKernelsAgree(enc.substr(0, enc.size() - 1) + "\n=", what + " with a line break in the pads");
      expectKernelsAgree(enc + std::string(70, 'A'), what + " with data after the pads");
    }
  }
  const std::string enc = base64::StdEncode(randomBytes(rng, 150));
  for (const char* ins : {"=", "==", "=\n=", "\r\n==", "A=", "AB==", "ABC=", "===="}) {
    for (size_t pos = 0; pos <= enc.size(); ++pos) {
      std::string in = enc;
      in.insert(pos, ins);
      expectKernelsAgree(in, testing::PrintToString(std::string(ins)) + " at " + std::to_string(pos));
    }
  }
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int round = 0; round < 20000; ++round) {
    std::string in(rng() % 301, '\0');
    const unsigned oddOneIn = 2 + rng() % 200;  // how rare the bytes outside the alphabet are
    for (char& ch : in) {
      if (rng() % oddOneIn != 0) {
        ch = alphabet[rng() % 64];
        continue;
      }
      switch (rng() % 4) {
        case 0: ch = '='; break;
        case 1: ch = '\n'; break;
        case 2: ch = '\r'; break;
        default: ch = static_cast<char>(rng());
      }
    }
    expectKernelsAgree(in, "random " + testing::PrintToString(in));
  }
}

TEST(Base64RawURL, KnownVectorsAndRoundTrip) {
  EXPECT_EQ(base64::RawURLEncode(""), "");
  EXPECT_EQ(base64::RawURLEncode("f"), "Zg");
  EXPECT_EQ(base64::RawURLEncode("fo"), "Zm8");
  EXPECT_EQ(base64::RawURLEncode("foo"), "Zm9v");
  EXPECT_EQ(base64::RawURLEncode(std::string("\xfb\xff\xbf", 3)), "-_-_");
  // The 36-byte token header becomes the 48-character segment every token starts with.
  EXPECT_EQ(base64::RawURLEncode(R"({"Typ":"JWT","Alg":"HS256","Cty":""})"),
            "eyJUeXAiOiJKV1QiLCJBbGciOiJIUzI1NiIsIkN0eSI6IiJ9");

  std::mt19937 rng(5);
  for (size_t n = 0; n < 100; ++n) {
    std::string plain = randomBytes(rng, n);
    std::string enc = base64::RawURLEncode(plain);
    ASSERT_EQ(enc, toURL(opensslEncode(plain))) << n;
    ASSERT_EQ(enc.size(), base64::RawURLEncodedLen(n));
    auto [dec, err] = base64::RawURLDecode(enc);
    ASSERT_OK(err) << n;
    ASSERT_EQ(dec, plain);
  }
}

TEST(Base64RawURL, CorruptInputNamesOffset) {
  struct Case {
    std::string in;
    long offset;
  } cases[] = {
      {"Zg==", 2},  // padding is foreign to this form
      {"Zm8=", 3},
      {"Z", 0},
      {"Zm9vY", 4},
      {"Zm9v+A", 4},  // standard alphabet is foreign here
      {"Zm/v", 2},
      {"Zm9v.", 4},
  };
  for (const auto& c : cases) {
    auto [d, e] = base64::RawURLDecode(c.in);
    ASSERT_FALSE(e.ok()) << c.in;
    EXPECT_EQ(e.Message(), msgAt(c.offset)) << c.in;
  }
}

}  // namespace
