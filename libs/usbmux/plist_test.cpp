/*
 * Pins down what read() accepts and refuses and what write() puts out. The reading tests go from
 * XML text to a Value or an error text, most of them through a helper that wraps a fragment in a
 * plist root; the writing tests go the other way, and one sends a Value through both. Both calls
 * return a result that holds either a value or an error, so ok() is settled before the result is
 * dereferenced. Refusals are compared by a piece of the error text, which makes the wording of the
 * complaints part of what is tested.
 */
#include "usbmux/plist.hpp"

#include <gtest/gtest.h>

#include <string>

namespace usbmux::plist {
namespace {

// The root comes without a DOCTYPE, so documents built here also show that read() does not insist
// on one. The body goes in unescaped: cases put markup, references and broken bytes in it on
// purpose.
std::string doc(std::string_view body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">") +
         std::string(body) + "</plist>";
}

TEST(PlistRead, LeafValues) {
  struct Case {
    const char* name;
    const char* body;
    Value want;
  };
  using namespace std::chrono;
  // Integer pairs a negative flag with a magnitude, so -1 is {true, 1}, and -0 must equal the
  // default zero rather than stay a negative one. The two ends of the range are 2^64 - 1 and
  // -2^63. In the data case AAEC decodes to 0, 1, 2 and /w== to 255, with the line break between
  // them ignored. 29 February exists in 2024, a leap year. Spaces around a number are dropped,
  // while those in a string are kept.
  const Case kCases[] = {
      {"string keeps inner spaces", "<string>  a b  </string>", Value("  a b  ")},
      {"empty string element", "<string/>", Value("")},
      {"escapes and character references", "<string>&amp;&lt;&gt;&#x41;&#66;</string>", Value("&<>AB")},
      {"CDATA is text", "<string><![CDATA[<x>]]></string>", Value("<x>")},
      {"unknown entity stays literal", "<string>&foo;</string>", Value("&foo;")},
      {"zero", "<integer>0</integer>", Value(Integer{})},
      {"negative zero is zero", "<integer>-0</integer>", Value(Integer{})},
      {"largest unsigned", "<integer>18446744073709551615</integer>",
       Value(Integer::of_unsigned(UINT64_MAX))},
      {"negative", "<integer> -1 </integer>", Value(Integer{true, 1})},
      {"smallest signed", "<integer>-9223372036854775808</integer>", Value(Integer::of(INT64_MIN))},
      {"plus sign", "<integer>+7</integer>", Value(Integer{false, 7})},
      {"true", "<true/>", Value(true)},
      {"false", "<false></false>", Value(false)},
      {"real", "<real>-2.5</real>", Value(-2.5)},
      {"data with line breaks", "<data>AAEC\n/w==</data>", Value(Data{{0, 1, 2, 255}})},
      {"empty data", "<data></data>", Value(Data{})},
      {"date", "<date>2024-02-29T23:59:58Z</date>",
       Value(Date{sys_days{2024y / February / 29} + 23h + 59min + 58s})},
      {"empty array", "<array/>", Value(Array{})},
  };
  for (const auto& c : kCases) {
    auto got = read(doc(c.body));
    // A failed ASSERT leaves the whole test, so later rows do not run; it has to come first
    // because the next line dereferences the result. The row's name tells which case broke.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PlistRead, NestedDictionaryKeepsOrder) {
  // The line breaks and indentation between the elements are part of the input, so this also
  // requires that white space inside a dict is not taken for text beside the values.
  auto got = read(doc(R"(
    <dict>
      <key>b</key><integer>1</integer>
      <key>a</key><array><string>x</string><dict/></array>
    </dict>)"));
  ASSERT_TRUE(got.ok()) << got.error();
  const auto* dict = got->get<Dictionary>();
  ASSERT_NE(dict, nullptr);
  ASSERT_EQ(dict->size(), 2u);
  // The keys stand in the document as b, then a. A dictionary that sorted its keys would swap
  // these two entries.
  EXPECT_EQ(dict->entries()[0].key, "b");
  EXPECT_EQ(dict->entries()[1].key, "a");
  EXPECT_EQ(*dict->find("a"), Value(Array{Value("x"), Value(Dictionary{})}));
  EXPECT_EQ(dict->find("c"), nullptr);
}

// Each of these must fail: a lenient reader would turn a broken answer into
// a plausible value (a -1 read as 2^64 - 1, "abc" read as 0).
TEST(PlistRead, RefusesWhatItCannotRepresent) {
  struct Case {
    const char* name;
    // Owns its text, since doc() returns a temporary string that a plain pointer would outlive.
    std::string xml;
    const char* complaint;
  };
  // Some rows sit right at a limit. 18446744073709551616 is 2^64, one more than the largest
  // unsigned value. AB== is made of base64 letters, but A and B carry 12 bits, 000000 000001, of
  // which one byte uses 8; the remaining 0001 is not zero. The byte C3 opens a two-byte UTF-8
  // sequence that 28 cannot continue. 2023 has no 29 February. In the long integer row the leading
  // line break is trimmed, the control byte is shown as an escape and the run of nines is cut
  // short.
  const Case kCases[] = {
      {"not XML", "<plist><string>x</plist>", "XML error at byte"},
      {"empty input", "", "no <plist> root element"},
      {"other root", "<dict/>", "no <plist> root element"},
      {"two roots", "<plist><true/></plist><plist><true/></plist>", "more than one root element"},
      {"text after the root", "<plist><true/></plist>junk", "text outside the root element"},
      {"empty plist", doc(""), "<plist> must hold exactly one value"},
      {"two values", doc("<true/><false/>"), "<plist> must hold exactly one value"},
      {"text beside the value", doc("x<true/>"), "text inside <plist>"},
      {"integer text", doc("<integer>abc</integer>"), "integer \"abc\" is not a number"},
      {"peer text in a complaint is escaped and cut",
       doc("<integer>\n1\x01" + std::string(60, '9') + "</integer>"),
       "integer \"1\\u{1}99999999999999999999999999999999999999...\" is not a number"},
      {"integer trailing text", doc("<integer>12x</integer>"), "integer \"12x\" is not a number"},
      {"empty integer", doc("<integer/>"), "integer \"\" is not a number"},
      {"integer too large", doc("<integer>18446744073709551616</integer>"),
       "integer \"18446744073709551616\" is out of range"},
      {"real text", doc("<real>1.5e</real>"), "real \"1.5e\" is not a number"},
      {"data not base64", doc("<data>AB$=</data>"), "<data> is not base64"},
      {"data stray bits", doc("<data>AB==</data>"), "<data> is not base64"},
      {"date without zone", doc("<date>2024-01-01T00:00:00</date>"), "is not YYYY-MM-DDTHH:MM:SSZ"},
      {"date not in calendar", doc("<date>2023-02-29T00:00:00Z</date>"), "is not YYYY-MM-DDTHH:MM:SSZ"},
      {"true with content", doc("<true>1</true>"), "<true> is not empty"},
      {"markup in string", doc("<string>a<b/></string>"), "<string> holds markup"},
      {"string not UTF-8", doc("<string>\xC3\x28</string>"), "<string> is not valid UTF-8"},
      {"key without value", doc("<dict><key>k</key></dict>"), "key \"k\" without a value"},
      {"value without key", doc("<dict><string>v</string></dict>"), "<string> where a <key> belongs"},
      {"duplicate key", doc("<dict><key>k</key><true/><key>k</key><false/></dict>"),
       "duplicate key \"k\""},
      {"unknown element", doc("<uid>1</uid>"), "unknown element <uid>"},
      {"attributes on a value", doc("<string id=\"1\">x</string>"), "<string> has attributes"},
      {"entity declarations",
       "<!DOCTYPE plist [<!ENTITY x \"boom\">]><plist><string>&x;</string></plist>",
       "DOCTYPE with an internal subset"},
  };
  for (const auto& c : kCases) {
    auto got = read(c.xml);
    ASSERT_FALSE(got.ok()) << c.name;
    // Looks for the complaint anywhere in the error, so a row may give just the part that matters,
    // such as the expected date form without the quoted input.
    EXPECT_NE(got.error().find(c.complaint), std::string::npos) << c.name << ": " << got.error();
  }
}

// Tries both sides of the limit: 65 nested arrays are refused and 64 are read. The loops follow
// kMaxDepth but the expected message spells out 64, so a new limit means changing that text too.
TEST(PlistRead, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < kMaxDepth + 1; ++i) deep += "<array>";
  for (int i = 0; i < kMaxDepth + 1; ++i) deep += "</array>";
  auto got = read(doc(deep));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "nesting deeper than 64");

  std::string ok;
  // The plist root around the arrays does not count towards the depth, otherwise 64 arrays would
  // already be one too many.
  for (int i = 0; i < kMaxDepth; ++i) ok += "<array>";
  for (int i = 0; i < kMaxDepth; ++i) ok += "</array>";
  EXPECT_TRUE(read(doc(ok)).ok());
}

TEST(PlistWrite, StandardDocumentWithEscapes) {
  Dictionary dict;
  // Holds the three characters that must come out as entities in the text below.
  dict.set("MessageType", Value("a&b<c>d"));
  dict.set("Number", Value(Integer{true, 5}));
  dict.set("Empty", Value(Array{}));
  auto xml = write(Value(dict));
  ASSERT_TRUE(xml.ok()) << xml.error();
  // Compares the whole output, so the header, the line ends, one tab before each entry, the order
  // in which the keys were set and the short form of the empty array are all fixed. The flag and
  // magnitude {true, 5} come out as -5.
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>MessageType</key>\n"
            "\t<string>a&amp;b&lt;c&gt;d</string>\n"
            "\t<key>Number</key>\n"
            "\t<integer>-5</integer>\n"
            "\t<key>Empty</key>\n"
            "\t<array/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(PlistWrite, RoundTripsEveryKind) {
  using namespace std::chrono;
  Dictionary inner;
  // An XML parser turns a bare carriage return, or one followed by a line feed, into a single line
  // feed. The key and the value therefore survive only if write() puts the carriage return in a
  // form that escapes this, such as a character reference.
  inner.set("line\rbreak", Value("tab\there \r\n"));
  inner.set("d", Value(Data{{0xde, 0xad, 0xbe}}));
  // Data of one, two and, in the inner dictionary, three bytes covers base64 with two, one and no
  // padding signs. 0.1 has no exact binary form, so it compares equal only if enough digits are
  // written. The integers are the two ends of the range.
  Value v(Array{Value("ünïcode"), Value(Integer::of(INT64_MIN)), Value(Integer::of_unsigned(UINT64_MAX)),
                Value(true), Value(false), Value(0.1), Value(-1e300), Value(Data{{1}}), Value(Data{{1, 2}}),
                Value(Date{sys_days{1999y / December / 31} + 1s}), Value(Dictionary{}), Value(inner)});
  auto xml = write(v);
  ASSERT_TRUE(xml.ok()) << xml.error();
  auto back = read(*xml);
  ASSERT_TRUE(back.ok()) << back.error() << "\n" << *xml;
  EXPECT_EQ(*back, v);
}

TEST(PlistWrite, RefusesTextXmlCannotCarry) {
  struct Case {
    const char* name;
    Value value;
    const char* complaint;
  };
  Dictionary bad_key;
  // Setting the key is not where the refusal is expected; write() has to look at keys as well as
  // at values.
  bad_key.set("\x01", Value(true));
  // XML 1.0 has no way to carry U+0001, not even as a character reference, and the byte FF occurs
  // in no valid UTF-8 text.
  const Case kCases[] = {
      {"control character", Value("a\x01"), "text holds U+0001, which XML cannot carry"},
      {"invalid UTF-8", Value("\xff"), "text is not valid UTF-8"},
      {"control character in a key", Value(bad_key), "text holds U+0001"},
  };
  for (const auto& c : kCases) {
    auto got = write(c.value);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().find(c.complaint), std::string::npos) << c.name << ": " << got.error();
  }
}

}  // namespace
}  // namespace usbmux::plist
