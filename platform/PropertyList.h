// The on-disk form of the user defaults: an XML property list.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <plist version="1.0">
//   <dict>
//     <key>allServers</key>
//     <dict>
//       <key>10.0.0.5</key>
//       <dict>
//         <key>address</key><string>10.0.0.5</string>
//         <key>logo</key><data>iVBORw0KGgo=</data>
//       </dict>
//     </dict>
//   </dict>
//   </plist>
//
// <string> holds UTF-8 text, <data> holds bytes in base64 (whitespace inside
// is ignored), <dict> holds <key> and value pairs, <array> holds values. The
// top level is one dictionary. Other property-list elements (numbers, dates,
// booleans) are refused: every value this program stores is one of the four
// kinds above, and a file that holds anything else was not written by it.
#pragma once

#include <string>
#include <string_view>

#include "platform/PropertyValue.h"
#include "platform/Status.h"

namespace corvane::platform::plist {

// Writes `root` as a complete document into `out`. Fails with
// Errc::invalidValue when a text or key is not valid UTF-8 or holds a
// character XML 1.0 cannot carry (most C0 control characters), since such a
// file could not be read back.
Status serialize(const PropertyDictionary &root, std::string &out);

// Parses a document written by serialize() or by hand. Fails with
// Errc::invalidFile and a message that names the line of the fault. The
// parser never loads external entities or DTDs and refuses entity references.
Status parse(std::string_view document, PropertyDictionary &out);

// Checks that a text can be stored (the same rule serialize() applies).
bool isStorableText(std::string_view text);

std::string base64Encode(const Bytes &bytes);
// Strict decoding: whitespace is skipped, anything else outside the alphabet,
// a wrong length or misplaced padding fails.
bool base64Decode(std::string_view text, Bytes &out);

}  // namespace corvane::platform::plist
