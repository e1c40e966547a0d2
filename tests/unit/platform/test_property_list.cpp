/*
 * Checks the property list code from both sides: what plist::serialize writes must come back equal
 * through plist::parse, hand-edited XML must load, and broken input must be refused with an error
 * code and a message that names the problem. Both functions return a Status and fill an output
 * argument, which must stay as it was when they fail. The Base64 functions behind the data
 * elements are also tested on their own, with valid and malformed text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/PropertyList.h"

namespace corvane::platform {
namespace {

Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(PropertyList, RoundTripKeepsEveryValueExactly) {
    Bytes allBytes;
    // Covers each byte value once. 256 is 85 groups of three plus one byte, so the encoded form
    // also ends in padding.
    for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<std::uint8_t>(i));

    PropertyDictionary nested{{"inner", PropertyArray{"a", Bytes{}, PropertyDictionary{}}}};
    // Several texts would change if written raw: an XML reader turns "\r\n" and a lone "\r" into
    // "\n", and "]]>" is not allowed in character data. The byte values of length zero to three
    // cover each Base64 padding.
    PropertyDictionary root{
        {"empty", ""},
        {"markup", "a & b < c > d ]]> </string>"},
        {"line ends", "one\r\ntwo\rthree\nfour\t"},
        {"blanks", "  padded  "},
        {"unicode", "Zo\xc3\xab \xe2\x80\x99 \xf0\x9f\x93\xb7"},
        {"key with <markup> & \r", "v"},
        {"no bytes", Bytes{}},
        {"one byte", bytesOf("a")},
        {"two bytes", bytesOf("ab")},
        {"three bytes", bytesOf("abc")},
        {"all bytes", allBytes},
        {"empty array", PropertyArray{}},
        {"empty dict", PropertyDictionary{}},
        {"nested", nested},
    };
    std::string doc;
    ASSERT_TRUE(plist::serialize(root, doc).ok());
    PropertyDictionary back;
    Status st = plist::parse(doc, back);
    ASSERT_TRUE(st.ok()) << st.message << "\n" << doc;
    EXPECT_EQ(back, root);
}

TEST(PropertyList, ReadsHandWrittenFilesWithCommentsAndCdata) {
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!-- edited by hand -->\n"
        "<plist version=\"1.0\"><dict>\n"
        "  <key>currentServer</key> <!-- the one in use --> <string>10.0.0.5</string>\n"
        "  <key>logo</key><data>\n  aGVs\n  bG8=\n</data>\n"
        "  <key>raw</key><string><![CDATA[<not markup>]]></string>\n"
        "  <key>amp</key><string>&amp;&#x41;</string>\n"
        "</dict></plist>\n";
    PropertyDictionary out;
    Status st = plist::parse(doc, out);
    ASSERT_TRUE(st.ok()) << st.message;
    // The comment and blanks between the key and its value must not break the pairing.
    EXPECT_EQ(out.at("currentServer"), PropertyValue("10.0.0.5"));
    // Line breaks and indentation inside the data element are dropped, so the two pieces join to
    // "aGVsbG8=", which decodes to "hello".
    EXPECT_EQ(out.at("logo"), PropertyValue(bytesOf("hello")));
    EXPECT_EQ(out.at("raw"), PropertyValue("<not markup>"));
    // "&amp;" gives '&' and "&#x41;" is character 0x41, 'A'.
    EXPECT_EQ(out.at("amp"), PropertyValue("&A"));
}

TEST(PropertyList, RejectsDocumentsThatAreNotOurSettings) {
    const std::string head = "<?xml version=\"1.0\"?>\n";
    struct Case {
        const char *name;
        std::string doc;
        const char *messagePart;
    };
    // The predefined and numeric references load in the test above; entities declared by the
    // document itself are refused, whether they carry their text or name a file. Element types
    // that settings do not use, such as integer, are errors and are not skipped.
    const std::vector<Case> cases = {
        {"empty", "", "empty"},
        {"blank", " \n ", "empty"},
        {"not xml", "allServers = {}", "line 1"},
        {"truncated", head + "<plist version=\"1.0\"><dict><key>a</key><string>b</str", "line 2"},
        {"other root", head + "<settings><dict/></settings>", "not a property list"},
        {"array at top", head + "<plist><array/></plist>", "does not hold a dictionary"},
        {"two values at top", head + "<plist><dict/><dict/></plist>", "more than one value"},
        {"number", head + "<plist><dict><key>port</key><integer>443</integer></dict></plist>", "<integer>"},
        {"key without value", head + "<plist><dict><key>a</key></dict></plist>", "has no value"},
        {"value without key", head + "<plist><dict><string>a</string></dict></plist>", "expected <key>"},
        {"duplicate key",
         head + "<plist><dict><key>a</key><string>1</string><key>a</key><string>2</string></dict></plist>",
         "duplicate key"},
        {"stray text", head + "<plist><dict>oops<key>a</key><string>1</string></dict></plist>",
         "unexpected text"},
        {"element in string", head + "<plist><dict><key>a</key><string>x<b/></string></dict></plist>",
         "unexpected element"},
        {"bad base64", head + "<plist><dict><key>a</key><data>ab$c</data></dict></plist>", "base64"},
        {"short base64", head + "<plist><dict><key>a</key><data>abc</data></dict></plist>", "base64"},
        {"internal entity",
         head + "<!DOCTYPE plist [<!ENTITY e "
                "\"x\">]><plist><dict><key>a</key><string>&e;</string></dict></plist>",
         "entity"},
        {"external entity",
         head + "<!DOCTYPE plist [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>"
                "<plist><dict><key>a</key><string>&e;</string></dict></plist>",
         "entity"},
    };
    for (const Case &c : cases) {
        // Some cases hold a valid key before the fault. The prefilled entry shows whether a
        // half-read result reached the caller.
        PropertyDictionary out{{"untouched", "yes"}};
        Status st = plist::parse(c.doc, out);
        EXPECT_EQ(st.code, Errc::invalidFile) << c.name;
        EXPECT_NE(st.message.find(c.messagePart), std::string::npos) << c.name << ": " << st.message;
        EXPECT_EQ(out.size(), 1u) << c.name << ": output changed on failure";
    }
}

TEST(PropertyList, RefusesTextThatCouldNotBeReadBack) {
    const std::vector<std::string> bad = {
        std::string("a\x01z"),   // C0 control character
        std::string("a\0z", 3),  // NUL
        "\xff",                  // not UTF-8
        "\xc0\xaf",              // overlong '/'
        "\xed\xa0\x80",          // UTF-16 surrogate
        "\xe2\x82",              // truncated sequence
        "\xef\xbf\xbe",          // U+FFFE
    };
    for (const std::string &text : bad) {
        std::string doc = "unchanged";
        // Each bad text is tried first as a value and then as a key, since both end up as text in
        // the document.
        EXPECT_EQ(plist::serialize({{"k", text}}, doc).code, Errc::invalidValue)
            << testing::PrintToString(text);
        EXPECT_EQ(plist::serialize({{text, "v"}}, doc).code, Errc::invalidValue)
            << testing::PrintToString(text);
        EXPECT_EQ(doc, "unchanged");
    }
    // Tab, line feed and carriage return are the control characters text may hold.
    EXPECT_TRUE(plist::isStorableText("a\tb\nc\rd"));
}

TEST(PropertyList, Base64MatchesTheStandardVectors) {
    // Lengths zero to six pass twice through the padding cycle: "foob" is one full group, "Zm9v",
    // plus one byte, "Yg==".
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, encoded] : vectors) {
        EXPECT_EQ(plist::base64Encode(bytesOf(plain)), encoded);
        Bytes decoded;
        ASSERT_TRUE(plist::base64Decode(encoded, decoded)) << encoded;
        EXPECT_EQ(decoded, bytesOf(plain));
    }
    Bytes ignored;
    // In order: length not a multiple of four, too much padding, data after padding, padding in
    // front, missing padding, a foreign character, and a letter after '='.
    for (const char *bad : {"Zg=", "Z===", "Zg==Zg==", "=Zg=", "Zm9", "Zm9v!", "Zg=a"}) {
        EXPECT_FALSE(plist::base64Decode(bad, ignored)) << bad;
    }
}

}  // namespace
}  // namespace corvane::platform
