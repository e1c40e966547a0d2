// The PTZ pad description ("ptz_control.xml"): the panel's opacity and the
// pad's touch areas, each named by the command it sends. Read with libxml2's
// event-driven (SAX) interface; only element starts matter:
//   <alpha V/>          the first attribute's value, a decimal number, is
//                       the panel's opacity
//   <button NAME RECT/> the first attribute's value is the button's name,
//                       the second its rectangle as "{{x, y}, {w, h}}"
// Attribute names are not looked at; other elements are ignored. The parser
// is pure: bytes in, description out.
#pragma once

#include <QRectF>
#include <optional>
#include <string>
#include <vector>

struct PTZButton {
    std::string name;  // also the command it sends, e.g. "move=up"
    QRectF rect;       // in the pad's own coordinates
};

struct PTZPadDescription {
    std::optional<double> alpha;
    std::vector<PTZButton> buttons;  // in document order
    int errorCode = 0;               // the parser's error; 0 when the document was well formed
};

// "{{x, y}, {width, height}}" with decimal numbers and any blanks; nothing
// for other text.
std::optional<QRectF> parseRectText(const std::string &text);

// Reads the description; on a parse error the buttons read before it stay.
// The network is never used and entities are not expanded.
PTZPadDescription parsePTZPad(const std::string &xml);
