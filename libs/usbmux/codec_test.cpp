/*
 * Checks the codec against bytes and property lists written out by hand. Small builders assemble
 * messages as the service would send them, without using the codec's own encoder, so an error
 * shared by encoder and parser cannot cancel itself out. Tables of cases then go through
 * parse_message and compare either the whole reply or the exact complaint. Two in-memory streams
 * deliver and accept data in pieces to exercise the loops behind read_reply and write_request. The
 * remaining tests cover the encoded requests and the debugging text.
 */
#include "usbmux/codec.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/hex.hpp"

namespace usbmux::codec {
namespace {

// Takes the four fields as they are, impossible ones included, so that bad headers can be built.
// Each goes out with its low byte first: 459 becomes cb 01 00 00.
base::Bytes header(std::uint32_t length, std::uint32_t version, std::uint32_t type, std::uint32_t tag) {
  base::Bytes out;
  for (std::uint32_t v : {length, version, type, tag}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return out;
}

// A whole message around a dictionary body written as plist XML.
base::Bytes message(std::string_view dict_body, std::uint32_t tag = 0) {
  // The body is pasted in without escaping, so it has to be well-formed XML made of key and value
  // pairs.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" +
                    std::string(dict_body) + "</dict></plist>";
  // The length field counts the header as well, hence the 16 added to the XML size.
  base::Bytes out = header(static_cast<std::uint32_t>(xml.size() + 16), 1, 8, tag);
  auto body = base::as_bytes(xml);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Gives one key and value pair, to be placed next to the outer keys of an Attached message or a
// list entry.
std::string props(std::string_view inner) { return "<key>Properties</key><dict>" + std::string(inner) + "</dict>"; }

// Made of hexadecimal digits and one hyphen, 25 characters in total, so it passes the serial check
// unchanged.
constexpr const char* kSerial = "<key>SerialNumber</key><string>00008030-001A2B3C4D5E6F70</string>";

TEST(Codec, ConnectRequestGoldenBytes) {
  // The two bytes of this port differ, so sending them unswapped would show up in the XML below.
  auto bytes = encode_request(Request::Connect{7, 47804}, 2);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text;
  // The comparison is byte for byte: tabs, line ends and the order of the keys are part of what is
  // expected.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>MessageType</key>\n"
      "\t<string>Connect</string>\n"
      "\t<key>ProgName</key>\n"
      "\t<string>Sidewell</string>\n"
      "\t<key>ClientVersionString</key>\n"
      "\t<string>sidewell-0.1.2</string>\n"
      "\t<key>DeviceID</key>\n"
      "\t<integer>7</integer>\n"
      "\t<key>PortNumber</key>\n"
      "\t<integer>48314</integer>\n"  // 47804 = 0xBABC sent as 0xBCBA
      "</dict>\n"
      "</plist>\n";
  const std::string want_header =
      "cb010000"    // length 459 = 16 + 443 bytes of XML
      "01000000"    // version 1
      "08000000"    // message type 8: XML property list
      "02000000";   // tag 2
  // This has to hold before the lines below split the bytes at 16. It also ties the size to the
  // XML, so extra bytes at the end would be noticed.
  ASSERT_EQ(bytes->size(), 16 + xml.size());
  EXPECT_EQ(base::to_hex(base::ByteSpan(*bytes).first(16)), want_header);
  EXPECT_EQ(base::as_chars(base::ByteSpan(*bytes).subspan(16)), xml);
}

TEST(Codec, RequestDictionaries) {
  struct Case {
    const char* name;
    Request request;
    std::vector<std::string> keys;
  };
  const Case kCases[] = {
      {"Listen has no extra keys", Request::Listen{}, {"MessageType", "ProgName", "ClientVersionString"}},
      {"ListDevices has no extra keys", Request::ListDevices{}, {"MessageType", "ProgName", "ClientVersionString"}},
      {"Connect adds device and port", Request::Connect{1, 1},
       {"MessageType", "ProgName", "ClientVersionString", "DeviceID", "PortNumber"}},
  };
  for (const auto& c : kCases) {
    auto d = c.request.to_dictionary();
    std::vector<std::string> keys;
    // The keys are gathered in the order of the entries and compared as a list, so a changed order
    // fails just as a missing key does.
    for (const auto& e : d.entries()) keys.push_back(e.key);
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(*d.find("ProgName"), plist::Value("Sidewell")) << c.name;
    EXPECT_EQ(*d.find("ClientVersionString"), plist::Value("sidewell-0.1.2")) << c.name;
  }
  EXPECT_EQ(*Request(Request::Listen{}).to_dictionary().find("MessageType"), plist::Value("Listen"));
  EXPECT_EQ(*Request(Request::ListDevices{}).to_dictionary().find("MessageType"), plist::Value("ListDevices"));
  // The largest 32-bit device number must come through unchanged. Port 1 is 0x0001, and with its
  // bytes exchanged it becomes 0x0100, which is 256.
  auto connect = Request(Request::Connect{4294967295u, 1}).to_dictionary();
  EXPECT_EQ(*connect.find("DeviceID"), plist::Value(plist::Integer::of_unsigned(4294967295u)));
  EXPECT_EQ(*connect.find("PortNumber"), plist::Value(plist::Integer::of_unsigned(256)));
}

TEST(Codec, HeaderIsJudgedBeforeThePayloadArrives) {
  struct Case {
    const char* name;
    base::Bytes header;
    const char* complaint;  // nullptr: accepted, more bytes needed
  };
  // Each row is a bare header with no payload behind it, so a complaint can come from nothing but
  // the 16 bytes. The lengths sit right at the limits, and the row with three bad fields shows
  // that length is judged first.
  const Case kCases[] = {
      {"length 15", header(15, 1, 8, 0), "length 15 outside 16..=262144"},
      {"length 262145", header(262145, 1, 8, 0), "length 262145 outside 16..=262144"},
      {"length 0", header(0, 1, 8, 0), "length 0 outside 16..=262144"},
      {"version 2", header(100, 2, 8, 0), "version 2, message type 8 (only property lists are expected)"},
      {"message type 7", header(100, 1, 7, 0), "version 1, message type 7 (only property lists are expected)"},
      {"bad length before bad version", header(3, 9, 9, 0), "length 3 outside 16..=262144"},
      {"length 262144 waits for its payload", header(262144, 1, 8, 0), nullptr},
      {"length 17 waits for its payload", header(17, 1, 8, 0), nullptr},
  };
  for (const auto& c : kCases) {
    auto got = parse_message(c.header);
    if (c.complaint == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      // A good header without its payload is no error: the result is ok and holds an empty
      // optional, which asks for more bytes.
      EXPECT_FALSE(got->has_value()) << c.name;
      EXPECT_TRUE(message_length(c.header).ok()) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), std::string("malformed usbmux message: ") + c.complaint) << c.name;
      // message_length gives the bare complaint; the prefix expected one line above is added by
      // CodecError::text.
      EXPECT_EQ(message_length(c.header).error(), c.complaint) << c.name;
    }
  }
  // Length 16 is a whole message with an empty payload, which is no plist.
  auto empty = parse_message(header(16, 1, 8, 0));
  ASSERT_FALSE(empty.ok());
  // The complaint is searched for rather than compared whole, so the plist reader may add details
  // after it.
  EXPECT_NE(empty.error().text().find("malformed usbmux message: no <plist> root element"), std::string::npos);
}

TEST(Codec, ReplyTable) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<Reply> want;  // none: complaint expected
    const char* complaint = "";
  };
  // An Attached message with outer DeviceID 3 but no Properties yet. Rows append their own
  // Properties to it, and the number 3 in a result shows that the outer value was used.
  const std::string good = "<key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>3</integer>";
  // Several rows come in pairs around a limit: a serial of 64 characters passes and one of 65 does
  // not, and DeviceID 4294967295 passes while 4294967296 does not. Required values that are
  // unusable lead to a complaint, whereas a bad ProductID or ConnectionType merely leaves its
  // field empty.
  const Case kCases[] = {
      {"Result 0", "<key>MessageType</key><string>Result</string><key>Number</key><integer>0</integer>",
       Reply(Reply::Result{0})},
      {"Result 2^64 - 1",
       "<key>MessageType</key><string>Result</string><key>Number</key><integer>18446744073709551615</integer>",
       Reply(Reply::Result{UINT64_MAX})},
      {"Result -1", "<key>MessageType</key><string>Result</string><key>Number</key><integer>-1</integer>",
       std::nullopt, "Result without a Number"},
      {"Result with a string Number",
       "<key>MessageType</key><string>Result</string><key>Number</key><string>0</string>", std::nullopt,
       "Result without a Number"},
      {"Result without Number", "<key>MessageType</key><string>Result</string>", std::nullopt,
       "Result without a Number"},
      {"no MessageType", "<key>Number</key><integer>0</integer>", std::nullopt, "no MessageType"},
      {"MessageType not a string", "<key>MessageType</key><integer>1</integer>", std::nullopt, "no MessageType"},
      {"Attached with serial trimmed",
       good + props("<key>SerialNumber</key><string>  abc-DEF1 </string><key>ProductID</key>"
                    "<integer>4776</integer><key>ConnectionType</key><string>USB</string>"),
       Reply(Attached{3, "abc-DEF1", 4776, "USB"})},
      {"Attached: serial with an underscore", good + props("<key>SerialNumber</key><string>ab_cd</string>"),
       std::nullopt, "Attached without a device"},
      {"Attached: serial of 65 characters",
       good + props("<key>SerialNumber</key><string>" + std::string(65, 'a') + "</string>"), std::nullopt,
       "Attached without a device"},
      {"Attached: serial of 64 characters",
       good + props("<key>SerialNumber</key><string>" + std::string(64, 'a') + "</string>"),
       Reply(Attached{3, std::string(64, 'a'), std::nullopt, ""})},
      {"Attached: serial empty after trimming", good + props("<key>SerialNumber</key><string>   </string>"),
       std::nullopt, "Attached without a device"},
      {"Attached: serial not a string", good + props("<key>SerialNumber</key><integer>1</integer>"),
       std::nullopt, "Attached without a device"},
      {"Attached without Properties", good, std::nullopt, "Attached without a device"},
      {"Attached: Properties not a dictionary", good + "<key>Properties</key><array/>", std::nullopt,
       "Attached without a device"},
      {"Attached: DeviceID only inside Properties",
       "<key>MessageType</key><string>Attached</string>" +
           props(std::string(kSerial) + "<key>DeviceID</key><integer>9</integer>"),
       Reply(Attached{9, "00008030-001A2B3C4D5E6F70", std::nullopt, ""})},
      {"Attached: outer DeviceID wins",
       good + props(std::string(kSerial) + "<key>DeviceID</key><integer>9</integer>"),
       Reply(Attached{3, "00008030-001A2B3C4D5E6F70", std::nullopt, ""})},
      {"Attached: DeviceID 2^32 in both places",
       "<key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>4294967296</integer>" +
           props(std::string(kSerial) + "<key>DeviceID</key><integer>4294967296</integer>"),
       std::nullopt, "Attached without a device"},
      {"Attached: outer DeviceID too large, inner one good",
       "<key>MessageType</key><string>Attached</string><key>DeviceID</key><integer>4294967296</integer>" +
           props(std::string(kSerial) + "<key>DeviceID</key><integer>4294967295</integer>"),
       Reply(Attached{4294967295u, "00008030-001A2B3C4D5E6F70", std::nullopt, ""})},
      {"Attached: ProductID 70000 is left out",
       good + props(std::string(kSerial) + "<key>ProductID</key><integer>70000</integer>"),
       Reply(Attached{3, "00008030-001A2B3C4D5E6F70", std::nullopt, ""})},
      {"Attached: negative ProductID is left out",
       good + props(std::string(kSerial) + "<key>ProductID</key><integer>-4776</integer>"),
       Reply(Attached{3, "00008030-001A2B3C4D5E6F70", std::nullopt, ""})},
      {"Attached: ConnectionType not a string is empty",
       good + props(std::string(kSerial) + "<key>ConnectionType</key><true/>"),
       Reply(Attached{3, "00008030-001A2B3C4D5E6F70", std::nullopt, ""})},
      {"Detached", "<key>MessageType</key><string>Detached</string><key>DeviceID</key><integer>5</integer>",
       Reply(Reply::Detached{5})},
      {"Detached without DeviceID", "<key>MessageType</key><string>Detached</string>", std::nullopt,
       "Detached without a DeviceID"},
      {"Detached with DeviceID 2^32",
       "<key>MessageType</key><string>Detached</string><key>DeviceID</key><integer>4294967296</integer>",
       std::nullopt, "Detached without a DeviceID"},
      {"other message type", "<key>MessageType</key><string>Paired</string>", Reply(Reply::Other{"Paired"})},
      {"DeviceList keeps good entries only",
       "<key>DeviceList</key><array>"
       "<dict><key>DeviceID</key><integer>1</integer>" + props(kSerial) + "</dict>"
       "<dict><key>DeviceID</key><integer>2</integer></dict>"
       "<string>not a device</string>"
       "</array>",
       Reply(Reply::DeviceList{{Attached{1, "00008030-001A2B3C4D5E6F70", std::nullopt, ""}}})},
      {"DeviceList is looked at before MessageType",
       "<key>MessageType</key><string>Attached</string><key>DeviceList</key><array/>",
       Reply(Reply::DeviceList{})},
      {"DeviceList not an array", "<key>DeviceList</key><dict/>", std::nullopt, "DeviceList is not an array"},
  };
  for (const auto& c : kCases) {
    // The tag is neither 0 nor a value used in the bodies, so finding 77 again shows that it was
    // read from the header.
    auto got = parse_message(message(c.body, 77));
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
      ASSERT_TRUE(got->has_value()) << c.name;
      // Whole replies are compared, so a field that should have been left empty but was filled in
      // fails here too.
      EXPECT_EQ((*got)->reply, *c.want) << c.name << ": " << (*got)->reply;
      EXPECT_EQ((*got)->tag, 77u) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), std::string("malformed usbmux message: ") + c.complaint) << c.name;
    }
  }
}

TEST(Codec, PayloadThatIsNotADictionary) {
  struct Case {
    const char* name;
    std::string xml;
    const char* complaint;
  };
  // The first payload is a valid property list with the wrong root, so the codec itself complains.
  // The second breaks off and already fails in the plist reader.
  const Case kCases[] = {
      {"array root", "<plist><array/></plist>", "malformed usbmux message: not a dictionary"},
      {"reader failure", "<plist><dict>", "malformed usbmux message: XML error at byte"},
  };
  for (const auto& c : kCases) {
    // The message helper wraps its body in a dictionary, which is what these payloads must not
    // have, so the message is put together here.
    base::Bytes bytes = header(static_cast<std::uint32_t>(16 + c.xml.size()), 1, 8, 0);
    auto body = base::as_bytes(c.xml);
    bytes.insert(bytes.end(), body.begin(), body.end());
    auto got = parse_message(bytes);
    ASSERT_FALSE(got.ok()) << c.name;
    // Searching backwards from position 0 can match nowhere but at the start, which makes this a
    // test for a prefix. The byte position that follows in the reader's text is left open.
    EXPECT_EQ(got.error().text().rfind(c.complaint, 0), 0u) << c.name << ": " << got.error();
  }
}

TEST(Codec, OneAndAHalfMessagesInABuffer) {
  // Tags 1 and 2 tell the two messages apart.
  base::Bytes first = message("<key>MessageType</key><string>Result</string><key>Number</key><integer>0</integer>", 1);
  base::Bytes second = message("<key>MessageType</key><string>Detached</string><key>DeviceID</key><integer>4</integer>", 2);
  base::Bytes buffer = first;
  // Half of the second message is well over 16 bytes, so its header is complete and the part still
  // awaited is payload.
  buffer.insert(buffer.end(), second.begin(), second.begin() + static_cast<std::ptrdiff_t>(second.size() / 2));

  auto got = parse_message(buffer);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->reply, Reply(Reply::Result{0}));
  EXPECT_EQ((*got)->tag, 1u);
  // The length is that of the first message and not of the buffer, although more bytes follow.
  EXPECT_EQ((*got)->length, first.size());

  // Dropping the message is the caller's task. Without this step the next call would return the
  // first message again.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>((*got)->length));
  auto rest = parse_message(buffer);
  ASSERT_TRUE(rest.ok());
  EXPECT_FALSE(rest->has_value());

  // With the missing half appended, parsing begins again at the header, since nothing was
  // remembered from the call before.
  buffer.insert(buffer.end(), second.begin() + static_cast<std::ptrdiff_t>(second.size() / 2), second.end());
  auto whole = parse_message(buffer);
  ASSERT_TRUE(whole.ok() && whole->has_value());
  EXPECT_EQ((*whole)->reply, Reply(Reply::Detached{4}));
}

// Feeds its bytes in the chunks it was given, then reports end of stream.
class ChunkReader : public transport::stream::Reader {
 public:
  // The chunks must not be empty: an empty one would make read return 0, which means the end of
  // the stream.
  explicit ChunkReader(std::deque<base::Bytes> chunks) : chunks_(std::move(chunks)) {}
  base::Result<std::size_t, base::IoError> read(base::MutableByteSpan out) override {
    // Calls alternate between an interruption and real work. The interruption leaves the chunks
    // untouched, so a caller that simply tries again loses nothing.
    if (interrupt_next_) {
      interrupt_next_ = false;
      return base::Err{base::IoError{base::IoKind::Interrupted, "interrupted"}};
    }
    interrupt_next_ = true;
    if (chunks_.empty()) return std::size_t{0};
    auto& front = chunks_.front();
    // One call stays within one chunk, even when `out` has room for more, which forces short reads
    // on the caller.
    std::size_t n = std::min(out.size(), front.size());
    std::copy_n(front.begin(), n, out.begin());
    // What did not fit stays for the next call. With chunks of 7, a 16-byte header takes 7, 7 and
    // 2 bytes, and the other 5 are left for the payload.
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::deque<base::Bytes> chunks_;
  // Starts as true, so even the very first read is interrupted.
  bool interrupt_next_ = true;
};

class BufferWriter : public transport::stream::Writer {
 public:
  base::Result<std::size_t, base::IoError> write(base::ByteSpan bytes) override {
    // Takes at most 100 bytes a call, so write_request must loop.
    std::size_t n = std::min<std::size_t>(bytes.size(), 100);
    // The bytes beyond the first 100 are not kept, so the caller has to offer them again, starting
    // after the returned count.
    written.insert(written.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  base::Bytes written;
};

TEST(Codec, ReadReplyAcrossChunksAndInterruptions) {
  base::Bytes m = message("<key>MessageType</key><string>Result</string><key>Number</key><integer>3</integer>", 9);
  std::deque<base::Bytes> chunks;
  // 7 does not divide 16, so the third chunk spans header and payload. The min below keeps the
  // last chunk from running past the end of the message.
  for (std::size_t i = 0; i < m.size(); i += 7) {
    chunks.emplace_back(m.begin() + static_cast<std::ptrdiff_t>(i),
                        m.begin() + static_cast<std::ptrdiff_t>(std::min(m.size(), i + 7)));
  }
  ChunkReader reader(std::move(chunks));
  auto got = read_reply(reader);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->reply, Reply(Reply::Result{3}));
  EXPECT_EQ(got->tag, 9u);
}

TEST(Codec, ReadReplyFailures) {
  base::Bytes m = message("<key>MessageType</key><string>Result</string><key>Number</key><integer>3</integer>");
  struct Case {
    const char* name;
    base::Bytes bytes;
    bool io;
  };
  // The first two rows cut a valid message at 10 bytes and one byte before its end. Both must
  // count as a stream that ended early and not as a malformed message. The last row delivers a
  // complete header that breaks the format.
  const Case kCases[] = {
      {"ends inside the header", base::Bytes(m.begin(), m.begin() + 10), true},
      {"ends inside the payload", base::Bytes(m.begin(), m.end() - 1), true},
      {"bad header", header(15, 1, 8, 0), false},
  };
  for (const auto& c : kCases) {
    // The bytes arrive as a single chunk here, so the failure comes from where they end and not
    // from how they are split.
    ChunkReader reader({c.bytes});
    auto got = read_reply(reader);
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.io) {
      ASSERT_NE(got.error().io(), nullptr) << c.name;
      EXPECT_EQ(got.error().io()->kind, base::IoKind::UnexpectedEof) << c.name;
    } else {
      EXPECT_EQ(got.error().text(), "malformed usbmux message: length 15 outside 16..=262144") << c.name;
    }
  }
}

TEST(Codec, WrittenRequestReadsBackThroughThePlistReader) {
  BufferWriter writer;
  ASSERT_TRUE(write_request(writer, Request::Listen{}, 1).ok());
  // The writer accepts 100 bytes a call, so a larger total proves that writing went on after the
  // first short write.
  ASSERT_GT(writer.written.size(), 100u);
  auto length = message_length(writer.written);
  ASSERT_TRUE(length.ok());
  // The announced length matches what arrived, so the repeated writes neither lost nor doubled
  // bytes.
  EXPECT_EQ(*length, writer.written.size());
  // The plist starts right after the 16 header bytes. Reading it back shows that the pieces were
  // joined in the right order.
  auto value = plist::read(base::as_chars(base::ByteSpan(writer.written).subspan(16)));
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value->get<plist::Dictionary>()->find("MessageType"), plist::Value("Listen"));
}

TEST(Codec, DebugText) {
  EXPECT_EQ(debug_text(Reply(Reply::Result{1})), "Result(1)");
  EXPECT_EQ(debug_text(Reply(Reply::Detached{5})), "Detached(5)");
  EXPECT_EQ(debug_text(Reply(Reply::Other{"Paired"})), "Other(\"Paired\")");
  // A present product is printed as Some(...). The name Attached appears twice, once for the
  // variant and once for the device inside it.
  EXPECT_EQ(debug_text(Reply(Attached{1, "ab", 4776, "USB"})),
            "Attached(Attached { device_id: 1, udid: \"ab\", product_id: Some(4776), connection: \"USB\" })");
  EXPECT_EQ(debug_text(Reply(Reply::DeviceList{})), "DeviceList([])");
  // Service text cannot break or fake a status line, nor flood it.
  EXPECT_EQ(debug_text(Reply(Reply::Other{"a\"\\\n\x1b" + std::string(100, 'x')})),
            "Other(\"a\\\"\\\\\\n\\u{1b}" + std::string(59, 'x') + "...\")");
}

}  // namespace
}  // namespace usbmux::codec
