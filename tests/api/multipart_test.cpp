// The multipart form reader over bodies cut into reads of every size: the
// boundary of a Content-Type, parts, their headers and content, and the
// errors of malformed and truncated bodies.
#include <random>

#include <gtest/gtest.h>

#include "api/multipart.h"
#include "support/body_streams.h"

namespace kiln::api {
namespace {

using test::PieceStream;

// What a reader made of a body: each part as "name|filename|content"
// (filename "-" when absent), or the error that stopped it.
struct Decoded {
  // Only parts read to their end are listed. When an error stops the reader, the parts before it
  // stay here and the unfinished one is dropped.
  std::vector<std::string> parts;
  std::string error;
  bool operator==(const Decoded&) const = default;
};

// Lets a failed EXPECT_EQ print both sides in readable form.
std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  for (const auto& p : d.parts) os << "[" << p << "]";
  return os << " error=" << d.error;
}

// Reads a body to its end or first error. nextPart has three answers: an error, an empty optional
// at the closing boundary, or a part's header. After a header the content is read until a read
// gives 0, and only then is the part recorded.
Decoded decode(BodyStream& body, const std::string& boundary, size_t readSize = 4096) {
  Decoded out;
  MultipartReader reader(body, boundary);
  for (;;) {
    auto part = reader.nextPart();
    if (!part) {
      out.error = part.error().message();
      return out;
    }
    if (!*part) return out;
    std::string content;
    std::vector<char> buf(readSize);
    for (;;) {
      auto n = reader.part().read(buf);
      if (!n) {
        out.error = n.error().message();
        return out;
      }
      if (*n == 0) break;
      content.append(buf.data(), *n);
    }
    // A missing file name becomes "-", so it can be told from an empty one.
    out.parts.push_back((*part)->name + "|" + (*part)->filename.value_or("-") + "|" + content);
  }
}

Decoded decode(const std::string& bytes, const std::string& boundary, size_t piece = 0) {
  PieceStream s(bytes, piece);
  return decode(s, boundary);
}

// The last CRLF isn't content: it belongs to the delimiter that comes next. A body is therefore
// built by joining parts and adding "--boundary--" with no line break in front.
std::string part(const std::string& boundary, const std::string& disposition, const std::string& content) {
  return "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n";
}

TEST(Multipart, Boundary) {
  struct Case {
    std::string contentType;
    std::string boundary;  // empty: refused with `error`
    std::string error;
  };
  // The media type and parameter names match in any letter case, and a quoted value may hold a
  // space, though not as its last character. 70 characters pass and 71 are refused.
  const Case cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk", ""},
      {"Multipart/Form-Data;BOUNDARY=\"a'()+_,-./:=? z\"", "a'()+_,-./:=? z", ""},
      {"multipart/form-data; charset=utf-8; boundary=x; other=\"q\\\"\"", "x", ""},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b'), ""},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "", "invalid multipart boundary"},
      {"multipart/form-data; boundary=\"ends in space \"", "", "invalid multipart boundary"},
      {"multipart/form-data; boundary=\"\"", "", "invalid multipart boundary"},
      {"multipart/form-data; boundary=\"unterminated", "", "invalid multipart boundary"},
      {"multipart/form-data; boundary=a{b", "", "invalid multipart boundary"},
      {"multipart/form-data", "", "no multipart boundary"},
      {"multipart/mixed; boundary=x", "", "not multipart form data"},
      {"application/json", "", "not multipart form data"},
      {"", "", "not multipart form data"},
  };
  for (const auto& c : cases) {
    auto b = multipartBoundary(c.contentType);
    if (c.boundary.empty()) {
      ASSERT_FALSE(b) << c.contentType;
      EXPECT_EQ(b.error().message(), c.error) << c.contentType;
      // The messages differ, but each refusal has the same kind, so a caller can test for that
      // alone.
      EXPECT_TRUE(b.error().is(&kMalformedMultipart));
    } else {
      ASSERT_TRUE(b) << c.contentType << ": " << b.error().message();
      EXPECT_EQ(*b, c.boundary);
    }
  }
}

TEST(Multipart, BodiesReadTheSameInReadsOfEverySize) {
  const std::string b = "XyZ";
  const std::string file = "form-data; name=\"file\"; filename=\"x.iso\"";
  // Content that holds the start of a delimiter without being one.
  const std::string tricky = "a\r\n--XyAb\r\n-\r\n--X\r\n--Xy\r\n\r";
  struct Case {
    const char* name;
    std::string body;
    Decoded want;
  };
  // An error may follow good parts. In "ends at a delimiter" the second "--XyZ" completes the
  // first part, so it is kept and the next call fails; in "no close delimiter" nothing ends the
  // content, so no part is listed. The header that never ends must fail for its length, before the
  // end of the body is reached.
  const Case cases[] = {
      {"one part", part(b, file, "hello") + "--XyZ--\r\n", {{"file|x.iso|hello"}, ""}},
      {"preamble and epilogue", "ignored\r\npreamble\r\n" + part(b, file, "x") + "--XyZ--epilogue --XyZ\r\n",
       {{"file|x.iso|x"}, ""}},
      {"two parts", part(b, "form-data; name=\"note\"", "text") + part(b, file, "data") + "--XyZ--",
       {{"note|-|text", "file|x.iso|data"}, ""}},
      {"empty content", part(b, file, "") + "--XyZ--", {{"file|x.iso|"}, ""}},
      {"near-delimiters are content", part(b, file, tricky) + "--XyZ--", {{"file|x.iso|" + tricky}, ""}},
      {"escaped file name",
       part(b, R"(form-data; name="file"; filename="a \"b\" \\c.iso")", "1") + "--XyZ--",
       {{"file|a \"b\" \\c.iso|1"}, ""}},
      {"no part header", "--XyZ\r\n\r\nbare\r\n--XyZ--", {{"|-|bare"}, ""}},
      {"padding after the boundary", "--XyZ \t\r\nContent-Disposition: " + file + "\r\n\r\nv\r\n--XyZ--",
       {{"file|x.iso|v"}, ""}},
      {"other headers", "--XyZ\r\nContent-Type: application/octet-stream\r\ncontent-disposition:" + file +
                            "\r\n\r\nz\r\n--XyZ--",
       {{"file|x.iso|z"}, ""}},
      {"no part at all", "--XyZ--\r\n", {{}, ""}},
      {"bare line feeds", "--XyZ\nContent-Disposition: " + file + "\n\nhello\n--XyZ--\n",
       {{}, "malformed multipart boundary line"}},
      {"junk after the boundary", "--XyZjunk\r\n\r\nv\r\n--XyZ--", {{}, "malformed multipart boundary line"}},
      {"content cut short", part(b, file, "hello").substr(0, 60), {{}, "multipart body ends before its closing boundary"}},
      {"no close delimiter", part(b, file, "hello"), {{}, "multipart body ends before its closing boundary"}},
      {"ends at a delimiter", part(b, file, "hello") + "--XyZ",
       {{"file|x.iso|hello"}, "multipart body ends before its closing boundary"}},
      {"no boundary anywhere", "just some bytes", {{}, "multipart body ends before its closing boundary"}},
      {"empty body", "", {{}, "multipart body ends before its closing boundary"}},
      {"header cut short", "--XyZ\r\nContent-Disposition: form-da", {{}, "multipart body ends before its closing boundary"}},
      {"header without a colon", "--XyZ\r\nContent-Disposition form-data\r\n\r\nv\r\n--XyZ--",
       {{}, "malformed multipart part header"}},
      {"folded header", "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"file\"\r\n\r\nv\r\n--XyZ--",
       {{}, "malformed multipart part header"}},
      {"bad disposition", "--XyZ\r\nContent-Disposition: form-data; name=\"x\r\n\r\nv\r\n--XyZ--",
       {{}, "malformed multipart part header"}},
      {"header too long", "--XyZ\r\nX-Long: " + std::string(kMaxPartHeader, 'h') + "\r\n\r\nv\r\n--XyZ--",
       {{}, "multipart part header too long"}},
      {"header too long, never ending", "--XyZ\r\nX-Long: " + std::string(3 * kMaxPartHeader, 'h'),
       {{}, "multipart part header too long"}},
  };
  for (const auto& c : cases) {
    // This result is checked against the expected one, then serves as the measure for the same
    // body in smaller reads.
    const Decoded whole = decode(c.body, b);
    EXPECT_EQ(whole, c.want) << c.name;
    for (size_t piece : {1, 2, 3, 7, 64}) EXPECT_EQ(decode(c.body, b, piece), whole) << c.name << " in reads of " << piece;
    // Every place one read may end and the next begin, for the small
    // bodies: a delimiter, a header or a boundary line split anywhere.
    if (c.body.size() < 400) {
      // A body of n bytes is decoded n - 1 times here, once for each inner position, which is why
      // long bodies are left out.
      for (size_t cut = 1; cut < c.body.size(); ++cut) {
        PieceStream s(c.body);
        s.cutAt({cut});
        EXPECT_EQ(decode(s, b), whole) << c.name << " cut at " << cut;
      }
    }
  }
}

TEST(Multipart, ErrorsAreMalformedMultipartAndReadErrorsPassThrough) {
  // A bare line feed after the boundary makes the line malformed.
  PieceStream bad("--b\nx");
  MultipartReader reader(bad, "b");
  auto p = reader.nextPart();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(&kMalformedMultipart));

  // The generated bytes are all "a", so the boundary "b" never turns up and nextPart reads on
  // until the stream itself fails.
  test::GeneratedStream broken(1 << 20, [](uint64_t) { return 'a'; }, 1000);
  MultipartReader r2(broken, "b");
  auto q = r2.nextPart();
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "connection reset by peer");
  // The stream's error keeps its own kind, so a lost connection can be told from a badly formed
  // body.
  EXPECT_FALSE(q.error().is(&kMalformedMultipart));
}

// Content many times the reader's buffer, with delimiter look-alikes
// throughout, comes out whole and in order whatever the read sizes, and
// the reader hands out at most its chunk at once.
TEST(Multipart, LargeContentStreamsThroughTheBoundedBuffer) {
  // The fixed seed gives the same content on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string content(3 * kMultipartChunk + 12345, '\0');
  // Never "b": the delimiter "\r\n--Bb" itself cannot occur, its every
  // prefix often does.
  for (auto& c : content) c = "\r\n-Bx"[rng() % 5];
  const std::string body = part("Bb", "form-data; name=\"file\"; filename=\"big.img\"", content) + "--Bb--\r\n";
  // 65539 is 65536 + 3 and 1048577 is 1048576 + 1, so the ends of the reads shift against
  // power-of-two sizes instead of falling on the same offsets.
  for (size_t piece : {size_t{0}, size_t{65539}, size_t{1048577}}) {
    PieceStream s(body, piece);
    MultipartReader reader(s, "Bb");
    auto header = reader.nextPart();
    ASSERT_TRUE(header && *header) << piece;
    std::string got;
    // Room for eight chunks, so that the limit checked below comes from the reader and not from a
    // small buffer.
    std::vector<char> buf(8 * kMultipartChunk);
    for (;;) {
      auto n = reader.read(buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      EXPECT_LE(*n, kMultipartChunk + 8);
      got.append(buf.data(), *n);
    }
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the whole
    // content.
    EXPECT_TRUE(got == content) << "piece " << piece << ": " << got.size() << " of " << content.size() << " bytes";
    auto end = reader.nextPart();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
}

// Moving to the next part skips what was not read of the current one.
TEST(Multipart, NextPartSkipsUnreadContent) {
  // Two and a half chunks: more than one chunk is still unread when the next part is asked for, so
  // the skip has to go on past a single chunk.
  const std::string body = part("q", "form-data; name=\"a\"", std::string(5 * kMultipartChunk / 2, 'z')) +
                           part("q", "form-data; name=\"b\"", "second") + "--q--";
  PieceStream s(body, 100000);
  MultipartReader reader(s, "q");
  auto first = reader.nextPart();
  ASSERT_TRUE(first && *first);
  char few[10];
  // An error counts as 0 here and fails the comparison.
  ASSERT_EQ(reader.read(few).value_or(0), 10u);
  auto second = reader.nextPart();
  // The message is fetched only when there is an error to ask.
  ASSERT_TRUE(second && *second) << (second ? "" : second.error().message());
  EXPECT_EQ((*second)->name, "b");
  char buf[64];
  // A single read must bring all six bytes of "second", as nothing here reads again.
  auto n = reader.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "second");
}

}  // namespace
}  // namespace kiln::api
