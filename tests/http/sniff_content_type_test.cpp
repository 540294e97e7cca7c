/*
 * Feeds byte strings to sniffContentType and compares the returned content type with the one
 * expected. Two tables of rows drive the checks: one is sized to match sniffRules(), the other
 * holds inputs just inside or outside a rule. Both go through expectSniffs, which labels a failure
 * with the row's name. A last test looks at the rules themselves, by position, so the order of the
 * rule table matters here.
 */
#include "server/http/sniff_content_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace site {
namespace {

using namespace std::string_literals;

constexpr const char* html = "text/html; charset=utf-8";
constexpr const char* text = "text/plain; charset=utf-8";
constexpr const char* binary = "application/octet-stream";

struct SniffCase {
  const char* name;
  // This is std::string because many rows contain zero bytes. Those rows use the s literal suffix,
  // which keeps the full length; a plain literal would end at its first zero byte.
  std::string data;
  const char* type;
};

// One row per signature, in table order.
const SniffCase signatureCases[] = {
    {"doctype", "<!DOCTYPE HTML>", html},
    {"html", "<html>", html},
    {"head", "<head ", html},
    {"script", "<script>", html},
    {"iframe", "<IFRAME>", html},
    {"h1", "<h1>", html},
    {"div", "<div>", html},
    {"font", "<font>", html},
    {"table", "<table>", html},
    {"a", "<a href=x>", html},
    {"style", "<style>", html},
    {"title", "<title>", html},
    {"b", "<b>", html},
    {"body", "<body>", html},
    {"br", "<br>", html},
    {"p", "<p>", html},
    {"comment", "<!-- x -->", html},
    {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"pdf", "%PDF-1.7\n\x00"s, "application/pdf"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf16be", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
    {"utf16le", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
    {"utf8 bom wins over binary bytes", "\xEF\xBB\xBF\x00"s, text},
    {"icon", "\x00\x00\x01\x00\x01"s, "image/x-icon"},
    {"cursor", "\x00\x00\x02\x00\x01"s, "image/x-icon"},
    {"bmp", "BM\x36\x00"s, "image/bmp"},
    {"gif87", "GIF87a\x01\x00"s, "image/gif"},
    {"gif89", "GIF89a\x01\x00"s, "image/gif"},
    {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
    {"aiff", "FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff"},
    {"mp3", "ID3\x04\x00"s, "audio/mpeg"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"avi", "RIFF\x00\x10\x00\x00" "AVI LIST"s, "video/avi"},
    {"wave", "RIFF\x00\x10\x00\x00WAVEfmt "s, "audio/wave"},
    {"mp4 major brand", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isommp42"s, "video/mp4"},
    {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
    {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
    {"ttf", "\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
    {"otf", "OTTO\x00\x10"s, "font/otf"},
    {"ttc", "ttcf\x00\x01"s, "font/collection"},
    {"woff", "wOFF\x00\x01"s, "font/woff"},
    {"woff2", "wOF2\x00\x01"s, "font/woff2"},
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"rar4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
    {"rar5", "Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
    {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
    {"text", "hello, world\n", text},
};

// The cases that sit next to a rule's edge.
const SniffCase edgeCases[] = {
    {"html after white space, lower case", " \t\r\n\x0C<html>", html},
    {"html tag in mixed case", "<HtMl lang=en>", html},
    {"lower-case doctype", "<!doctype html>", html},
    {"tag name followed by a letter", "<htmlx>", text},
    {"tag followed by a tab", "<p\t>", text},
    {"tag with no byte after it", "<html", text},
    {"tag as the last considered bytes", std::string(507, ' ') + "<HTML>", text},
    {"xml after white space needs no byte after it", "\n  <?xml", "text/xml; charset=utf-8"},
    {"xml in capitals", "<?XML version=\"1.0\"?>", text},
    {"pdf after white space", " %PDF-1.7", text},
    {"two-byte utf16 mark only", "\xFE\xFF", text},
    {"bom without its fourth byte", "\xFF\xFE\x41", text},
    {"webp with exactly the pattern length", "RIFF\x00\x00\x00\x00WEBPVP"s, "image/webp"},
    {"eot one byte short", std::string(33, '\x01') + "LP", binary},
    {"mp4 compatible brand at 16", "\x00\x00\x00\x14" "ftypisom\x00\x00\x00\x00mp41"s, "video/mp4"},
    {"mp4 brand only in the minor version", "\x00\x00\x00\x10" "ftypisommp41"s, binary},
    {"mp4 box larger than the data", "\x00\x00\x00\x40" "ftypmp42\x00\x00\x00\x00"s, binary},
    {"mp4 box size not a multiple of four", "\x00\x00\x00\x13" "ftypmp42\x00\x00\x00\x00isomXXX"s, binary},
    {"mp4 too short", "\x00\x00\x00\x08" "ftyp"s, binary},
    {"nul byte", "abc\x00"s, binary},
    {"vertical tab is binary", "a\x0B" "b", binary},
    {"nul past the considered bytes", std::string(512, 'a') + '\x00', text},
    {"escape, form feed, delete and high bytes are text", "\x1B\x0C\x7F\xC3\xA9\xFF", text},
    {"empty", "", text},
    {"white space only", " \n\t\r\x0C", text},
};

// The trace puts the row's name into a failure message, since both tables report from the same
// line below.
void expectSniffs(const SniffCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(sniffContentType(c.data), c.type);
}

// The size check ties the two tables together: a rule added or removed without a matching row here
// fails before a single row is tried. It compares counts only, so keeping the rows in rule order
// is up to whoever edits them.
TEST(SniffContentType, EachSignatureRowMatches) {
  ASSERT_EQ(sniffRules().size(), std::size(signatureCases));
  for (const SniffCase& c : signatureCases) expectSniffs(c);
}

// Many rows come in pairs around a limit. With 507 spaces before "<HTML>" the closing bracket is
// byte 513, one past the 512 considered, so the tag has no byte after it and the result is plain
// text. The MP4 row with box size 0x14 (20) has its compatible brand at offset 16, inside the box;
// with size 0x10 (16) "mp41" sits at offset 12, in the minor version, and does not count.
TEST(SniffContentType, EdgesOfTheRules) {
  for (const SniffCase& c : edgeCases) expectSniffs(c);
}

// The indexes below are zero-based positions in the rule table, the same as in signatureCases: 20
// is the big-endian UTF-16 mark, 22 the UTF-8 mark and 39 the EOT row. Inserting a rule before one
// of them shifts these numbers.
TEST(SniffContentType, RulesHaveTypesAndWildcardRowsTheirLengths) {
  for (const SniffRule& rule : sniffRules()) EXPECT_FALSE(rule.type.empty());
  // Byte-order marks need four bytes of data, the EOT rule 36.
  EXPECT_EQ(sniffRules()[20].pattern.size(), 4u);
  // The UTF-8 mark itself is three bytes, so a length of 4 means one further byte must follow it.
  EXPECT_EQ(sniffRules()[22].pattern.size(), 4u);
  // The 36 is 34 leading bytes plus "LP", which is why the edge row with 33 leading bytes comes
  // out as binary.
  EXPECT_EQ(sniffRules()[39].pattern.size(), 36u);
}

}  // namespace
}  // namespace site
