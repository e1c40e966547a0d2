/*
 * Writes a dictionary of property values as an XML property list and reads one back. Writing
 * recurses between writeDictionary() and writeValue(), which append to one string; for reading,
 * libxml2 builds a tree that readDictionary() and readValue() walk in the same way.
 * isStorableText() checks texts and keys on the way out, and the base64 pair carries raw bytes
 * through <data>. Failures travel up as a Status. serialize() and parse() build into a local and
 * move it to the caller's output at the end, so a failed call leaves that output as it was.
 */
#include "platform/PropertyList.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

namespace corvane::platform {

const char *kindName(PropertyValue::Kind kind) {
    switch (kind) {
        case PropertyValue::Kind::text:
            return "text";
        case PropertyValue::Kind::bytes:
            return "bytes";
        case PropertyValue::Kind::dictionary:
            return "dictionary";
        case PropertyValue::Kind::array:
            return "array";
    }
    return "unknown";
}

}  // namespace corvane::platform

namespace corvane::platform::plist {
namespace {

// Deeper nesting than this is no settings file of ours; the bound also keeps
// the recursive reader's stack use small whatever the input.
constexpr int kMaxDepth = 64;

// The gaps between the ranges drop most control characters, the surrogates and 0xFFFE/0xFFFF. The
// upper bound matters too, since four UTF-8 bytes can decode to more than 0x10FFFF.
bool isXmlChar(std::uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Works byte by byte without decoding: the bytes of a multi-byte UTF-8 sequence are all 0x80 or
// above, so none can be mistaken for one of these ASCII characters.
void escapeInto(std::string &out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            // XML forbids a literal "]]>" in character data; escaping each '>' rules it out.
            case '>':
                out += "&gt;";
                break;
            // A reader turns a raw CR into LF; the reference keeps it.
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
}

void indentInto(std::string &out, int depth) {
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

Status writeValue(std::string &out, const PropertyValue &value, int depth);

// `depth` is the dictionary's own level. The caller has already written any indentation in front
// of the opening tag, so only the lines after it are indented here, keys and values one level
// deeper.
Status writeDictionary(std::string &out, const PropertyDictionary &dict, int depth) {
    if (dict.empty()) {
        out += "<dict/>\n";
        return {};
    }
    out += "<dict>\n";
    for (const auto &[key, value] : dict) {
        if (!isStorableText(key)) {
            return {Errc::invalidValue,
                    "a dictionary key is not storable text (invalid UTF-8 or a control character)"};
        }
        indentInto(out, depth + 1);
        out += "<key>";
        escapeInto(out, key);
        out += "</key>\n";
        indentInto(out, depth + 1);
        Status st = writeValue(out, value, depth + 1);
        if (!st.ok()) {
            // Names the innermost key only. If `logo` fails inside `allServers`, the inner call
            // adds the prefix for `logo`, and the outer call finds it there and passes the message
            // on unchanged.
            if (st.message.rfind("under key", 0) != 0)
                st.message = "under key \"" + key + "\": " + st.message;
            return st;
        }
    }
    indentInto(out, depth);
    out += "</dict>\n";
    return {};
}

// On failure `out` keeps whatever was appended so far, so it should be a scratch string such as
// the one in serialize().
Status writeValue(std::string &out, const PropertyValue &value, int depth) {
    if (depth > kMaxDepth) return {Errc::invalidValue, "values are nested too deeply"};
    if (const std::string *text = value.text()) {
        if (!isStorableText(*text)) {
            return {Errc::invalidValue, "text is not storable (invalid UTF-8 or a control character)"};
        }
        out += "<string>";
        escapeInto(out, *text);
        out += "</string>\n";
    } else if (const Bytes *bytes = value.bytes()) {
        out += "<data>";
        out += base64Encode(*bytes);
        out += "</data>\n";
    } else if (const PropertyDictionary *dict = value.dictionary()) {
        return writeDictionary(out, *dict, depth);
    } else if (const PropertyArray *array = value.array()) {
        if (array->empty()) {
            out += "<array/>\n";
            return {};
        }
        out += "<array>\n";
        for (const PropertyValue &item : *array) {
            indentInto(out, depth + 1);
            Status st = writeValue(out, item, depth + 1);
            if (!st.ok()) return st;
        }
        indentInto(out, depth);
        out += "</array>\n";
    }
    return {};
}

// ---- reading ----

struct DocFree {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
struct CtxtFree {
    void operator()(xmlParserCtxt *ctxt) const { xmlFreeParserCtxt(ctxt); }
};

const char *nameOf(const xmlNode *node) {
    return reinterpret_cast<const char *>(node->name);
}

bool isBlank(const xmlChar *s) {
    if (s == nullptr) return true;
    for (; *s != 0; ++s) {
        if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
    }
    return true;
}

Status fault(const xmlNode *node, const std::string &what) {
    return {Errc::invalidFile, "line " + std::to_string(xmlGetLineNo(node)) + ": " + what};
}

// Finds the next element among `node` and its following siblings, skipping
// comments, processing instructions and blank text. Anything else between
// elements (text, entity references) makes the file invalid.
Status nextElement(const xmlNode *node, const xmlNode *&element) {
    for (; node != nullptr; node = node->next) {
        switch (node->type) {
            case XML_ELEMENT_NODE:
                element = node;
                return {};
            case XML_COMMENT_NODE:
            case XML_PI_NODE:
                break;
            case XML_TEXT_NODE:
                if (!isBlank(node->content)) return fault(node, "unexpected text between elements");
                break;
            case XML_ENTITY_REF_NODE:
                return fault(node, "entity references are not allowed");
            default:
                return fault(node, "unexpected content between elements");
        }
    }
    // Running out of siblings is a success with a null `element`, which callers take as the end of
    // the list. On a fault `element` keeps its old value.
    element = nullptr;
    return {};
}

// The character data of a leaf element (<key>, <string>, <data>).
Status textOf(const xmlNode *element, std::string &out) {
    out.clear();
    // The pieces are joined because a comment or CDATA section splits the text into several nodes:
    // ab, a comment, then cd gives "abcd". Predefined entities and character references arrive as
    // plain text, so they do not reach the entity case.
    for (const xmlNode *child = element->children; child != nullptr; child = child->next) {
        switch (child->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                if (child->content != nullptr) out += reinterpret_cast<const char *>(child->content);
                break;
            case XML_COMMENT_NODE:
            case XML_PI_NODE:
                break;
            case XML_ENTITY_REF_NODE:
                return fault(child, "entity references are not allowed");
            default:
                return fault(child, std::string("unexpected element inside <") + nameOf(element) + ">");
        }
    }
    return {};
}

Status readValue(const xmlNode *element, int depth, PropertyValue &out);

// Each round takes one key element and the next element after it as its value, so pairs are formed
// by position alone. Two <key> elements in a row therefore fail in readValue(), as the unsupported
// element <key>.
Status readDictionary(const xmlNode *element, int depth, PropertyDictionary &out) {
    out.clear();
    const xmlNode *keyNode = nullptr;
    Status st = nextElement(element->children, keyNode);
    while (st.ok() && keyNode != nullptr) {
        if (std::strcmp(nameOf(keyNode), "key") != 0) {
            return fault(keyNode, std::string("expected <key> in <dict>, found <") + nameOf(keyNode) + ">");
        }
        std::string key;
        if (st = textOf(keyNode, key); !st.ok()) return st;
        const xmlNode *valueNode = nullptr;
        if (st = nextElement(keyNode->next, valueNode); !st.ok()) return st;
        if (valueNode == nullptr) return fault(keyNode, "key \"" + key + "\" has no value");
        PropertyValue value;
        if (st = readValue(valueNode, depth + 1, value); !st.ok()) return st;
        // `key` is copied, not moved, since the message below still needs it. A repeated key is
        // refused, so neither the first nor the last value silently wins.
        if (!out.emplace(key, std::move(value)).second)
            return fault(keyNode, "duplicate key \"" + key + "\"");
        st = nextElement(valueNode->next, keyNode);
    }
    return st;
}

// `out` is assigned only after the whole element has been read, so on failure it keeps its former
// value. Element names must match exactly; attributes are not looked at.
Status readValue(const xmlNode *element, int depth, PropertyValue &out) {
    if (depth > kMaxDepth) return fault(element, "values are nested too deeply");
    const std::string name = nameOf(element);
    if (name == "string") {
        std::string text;
        Status st = textOf(element, text);
        if (st.ok()) out = PropertyValue(std::move(text));
        return st;
    }
    if (name == "data") {
        std::string text;
        Status st = textOf(element, text);
        if (!st.ok()) return st;
        Bytes bytes;
        if (!base64Decode(text, bytes)) return fault(element, "<data> is not valid base64");
        out = PropertyValue(std::move(bytes));
        return {};
    }
    if (name == "dict") {
        PropertyDictionary dict;
        Status st = readDictionary(element, depth, dict);
        if (st.ok()) out = PropertyValue(std::move(dict));
        return st;
    }
    if (name == "array") {
        PropertyArray array;
        const xmlNode *item = nullptr;
        Status st = nextElement(element->children, item);
        while (st.ok() && item != nullptr) {
            PropertyValue value;
            if (st = readValue(item, depth + 1, value); !st.ok()) return st;
            array.push_back(std::move(value));
            // `item` can be both start and result because `item->next` is read before the call
            // writes to `item`.
            st = nextElement(item->next, item);
        }
        if (st.ok()) out = PropertyValue(std::move(array));
        return st;
    }
    return fault(element, "unsupported element <" + name + ">");
}

std::once_flag xmlInitOnce;

}  // namespace

// The lead byte gives the length and the first bits, and each continuation byte adds six more.
// 0xC3 0xA9 starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, which passes. Empty text is
// storable.
bool isStorableText(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = 0;
        size_t len = 0;
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
        } else if ((b0 & 0xE0) == 0xC0) {
            cp = b0 & 0x1F;
            len = 2;
        } else if ((b0 & 0xF0) == 0xE0) {
            cp = b0 & 0x0F;
            len = 3;
        } else if ((b0 & 0xF8) == 0xF0) {
            cp = b0 & 0x07;
            len = 4;
        } else {
            return false;
        }
        // Must come before the loop below, which would otherwise read past the end when a sequence
        // is cut short, as with a lone 0xC3.
        if (i + len > text.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms and UTF-16 surrogates are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        // Values above 0x10FFFF are refused here: 0xF4 0x90 0x80 0x80 is well shaped but decodes
        // to 0x110000.
        if (!isXmlChar(cp)) return false;
        i += len;
    }
    return true;
}

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet value of each byte; -1 outside the alphabet, -2 for blanks.
struct Base64Table {
    std::int8_t value[256];
    Base64Table() {
        for (auto &v : value) v = -1;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
        for (unsigned char c : {' ', '\t', '\n', '\r'}) value[c] = -2;
    }
};
const Base64Table kBase64Table;

}  // namespace

std::string base64Encode(const Bytes &bytes) {
    // Each started group of three bytes takes four characters, so 4 bytes give (4 + 2) / 3 * 4 =
    // 8. Because the string is prefilled with '=', the tail below writes only real sextets and the
    // padding is already in place.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char *o = out.data();
    const std::uint8_t *in = bytes.data();
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *o++ = kBase64Alphabet[(n >> 18) & 63];
        *o++ = kBase64Alphabet[(n >> 12) & 63];
        *o++ = kBase64Alphabet[(n >> 6) & 63];
        *o++ = kBase64Alphabet[n & 63];
    }
    if (const size_t rest = bytes.size() - i; rest > 0) {
        // A lone 0x41 makes n 0x410000, whose top two sextets are 16 and 16, giving "QQ==". With
        // two bytes left a third sextet is written and one '=' remains.
        std::uint32_t n = in[i] << 16;
        if (rest == 2) n |= in[i + 1] << 8;
        *o++ = kBase64Alphabet[(n >> 18) & 63];
        *o++ = kBase64Alphabet[(n >> 12) & 63];
        if (rest == 2) *o = kBase64Alphabet[(n >> 6) & 63];
    }
    return out;
}

bool base64Decode(std::string_view text, Bytes &out) {
    // Large enough for whatever the loop writes: three bytes are stored only after four characters
    // were consumed, and a padded group only once its four are complete. The resize at the end
    // trims the space that blanks and padding did not need. A refused text leaves `out` partly
    // filled.
    out.assign(text.size() / 4 * 3, 0);
    std::uint8_t *o = out.data();
    std::uint32_t acc = 0;
    int have = 0;     // sextets in the current quantum
    int padding = 0;  // '=' seen; only more '=' and blanks may follow
    for (char ch : text) {
        const int v = kBase64Table.value[static_cast<unsigned char>(ch)];
        if (v >= 0) {
            if (padding > 0) return false;
            acc = (acc << 6) | static_cast<std::uint32_t>(v);
            if (++have == 4) {
                *o++ = static_cast<std::uint8_t>(acc >> 16);
                *o++ = static_cast<std::uint8_t>(acc >> 8);
                *o++ = static_cast<std::uint8_t>(acc);
                acc = 0;
                have = 0;
            }
        } else if (v == -2) {
            continue;
        } else if (ch == '=') {
            // Padding completes a quantum that holds two or three sextets.
            if (have + padding < 2) return false;
            ++padding;
            if (have + padding > 4) return false;
        } else {
            return false;
        }
    }
    if (padding == 0) {
        if (have != 0) return false;
    } else {
        if (have + padding != 4) return false;
        // Two sextets are 12 bits, of which the top 8 are the byte: "QQ==" gives acc = 16 * 64 +
        // 16 = 1040, and 1040 >> 4 = 65. Three sextets are 18 bits and give two bytes. The
        // leftover low bits are dropped.
        if (have == 2) {
            *o++ = static_cast<std::uint8_t>(acc >> 4);
        } else {  // three sextets
            *o++ = static_cast<std::uint8_t>(acc >> 10);
            *o++ = static_cast<std::uint8_t>(acc >> 2);
        }
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return true;
}

Status serialize(const PropertyDictionary &root, std::string &out) {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    Status st = writeDictionary(doc, root, 0);
    if (!st.ok()) return st;
    doc += "</plist>\n";
    out = std::move(doc);
    return {};
}

Status parse(std::string_view document, PropertyDictionary &out) {
    // xmlInitParser() sets up libxml2's global state; call_once makes concurrent first calls wait
    // until that is done.
    std::call_once(xmlInitOnce, [] { xmlInitParser(); });
    // xmlCtxtReadMemory() takes the length as an int, so the cast below needs this bound.
    if (document.size() > static_cast<size_t>(INT_MAX)) return {Errc::invalidFile, "the file is too large"};
    if (document.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return {Errc::invalidFile, "the file is empty"};
    }
    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) return {Errc::invalidFile, "out of memory while reading"};
    // No network, no external DTD, no entity substitution: a settings file
    // has no business pulling in anything outside itself.
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlCtxtReadMemory(ctxt.get(), document.data(), static_cast<int>(document.size()), nullptr, nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        const xmlError *e = xmlCtxtGetLastError(ctxt.get());
        std::string what = "not well-formed XML";
        int line = 0;
        if (e != nullptr) {
            line = e->line;
            if (e->message != nullptr) {
                // Copied because the error belongs to the context. libxml2 ends its messages with
                // a newline, which is trimmed to keep ours on one line.
                what = e->message;
                while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
            }
        }
        return {Errc::invalidFile, "line " + std::to_string(line) + ": " + what};
    }
    const xmlNode *root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || std::strcmp(nameOf(root), "plist") != 0) {
        return {Errc::invalidFile, "line 1: the document is not a property list"};
    }
    const xmlNode *dict = nullptr;
    Status st = nextElement(root->children, dict);
    if (!st.ok()) return st;
    if (dict == nullptr || std::strcmp(nameOf(dict), "dict") != 0) {
        return fault(dict != nullptr ? dict : root, "the property list does not hold a dictionary");
    }
    const xmlNode *extra = nullptr;
    if (st = nextElement(dict->next, extra); !st.ok()) return st;
    // A second element after the dictionary, whatever its name, is refused, not ignored.
    if (extra != nullptr) return fault(extra, "more than one value at the top level");
    PropertyDictionary result;
    if (st = readDictionary(dict, 1, result); !st.ok()) return st;
    out = std::move(result);
    return {};
}

}  // namespace corvane::platform::plist
