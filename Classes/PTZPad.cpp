/*
 * Turns the pad's XML into an opacity and a list of named rectangles. parsePTZPad hands libxml2 a
 * single callback, startElement, which fills the description as elements arrive; rectangle text
 * goes through a small cursor parser in which each helper skips blanks and moves the shared
 * pointer on.
 */
#include "Classes/PTZPad.h"

#include "Classes/SaxParse.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using corvane::xml::attributeText;

bool parseNumber(const char *&p, double *out) {
    while (*p == ' ' || *p == '\t') ++p;
    char *end = nullptr;
    *out = std::strtod(p, &end);
    // No digits leaves end at p; strtod also accepts "inf" and "nan" and overflows to infinity,
    // which the finite check refuses.
    if (end == p || !std::isfinite(*out)) return false;
    p = end;
    while (*p == ' ' || *p == '\t') ++p;
    return true;
}

bool expect(const char *&p, char c) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != c) return false;
    ++p;
    return true;
}

void startElement(void *user, const xmlChar *name, const xmlChar **attributes) {
    auto *pad = static_cast<PTZPadDescription *>(user);
    const char *element = reinterpret_cast<const char *>(name);
    // attributes: name, value, name, value, ..., null.
    auto value = [&](int index) -> const char * {
        if (attributes == nullptr) return nullptr;
        // The list ends at its first null name, so each earlier name is checked before going
        // further: index 1 tests slots 0 and 2, then returns slot 3.
        for (int i = 0; i <= index; ++i) {
            if (attributes[2 * i] == nullptr) return nullptr;
        }
        return reinterpret_cast<const char *>(attributes[2 * index + 1]);
    };
    if (std::strcmp(element, "alpha") == 0) {
        if (const char *v = value(0)) pad->alpha = std::strtod(v, nullptr);
    } else if (std::strcmp(element, "button") == 0) {
        const char *buttonName = value(0);
        const char *rectText = buttonName != nullptr ? value(1) : nullptr;
        if (buttonName == nullptr || rectText == nullptr) return;
        // A button whose rectangle does not parse is left out without setting errorCode.
        if (auto rect = parseRectText(rectText)) pad->buttons.push_back({attributeText(buttonName), *rect});
    }
}

}  // namespace

std::optional<QRectF> parseRectText(const std::string &text) {
    const char *p = text.c_str();
    double x = 0, y = 0, w = 0, h = 0;
    // The chain stops at the first mismatch; "{{4, 8}, {44, 40}}" yields x 4, y 8, w 44, h 40.
    if (!expect(p, '{') || !expect(p, '{') || !parseNumber(p, &x) || !expect(p, ',') || !parseNumber(p, &y) ||
        !expect(p, '}') || !expect(p, ',') || !expect(p, '{') || !parseNumber(p, &w) || !expect(p, ',') ||
        !parseNumber(p, &h) || !expect(p, '}') || !expect(p, '}'))
        return std::nullopt;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0') return std::nullopt;
    return QRectF(x, y, w, h);
}

PTZPadDescription parsePTZPad(const std::string &xml) {
    PTZPadDescription pad;
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    // An element-start callback only: no entity or DTD handlers, so nothing
    // is declared, fetched or expanded.
    sax.startElement = startElement;
    // A malformed document without a code of its own still gets a nonzero one, so 0 keeps meaning
    // well formed.
    const corvane::xml::SaxOutcome outcome = corvane::xml::parseWithSax(sax, &pad, xml, "ptz_control.xml");
    if (!outcome.started)
        pad.errorCode = XML_ERR_NO_MEMORY;
    else if (!outcome.wellFormed)
        pad.errorCode = outcome.errorCode != 0 ? outcome.errorCode : XML_ERR_DOCUMENT_END;
    return pad;
}
