// Runs libxml2's event-driven (SAX) parser over a whole document held in
// memory, the one way the viewer reads XML: no network access, nothing
// printed, and the parser's context freed together with the document libxml2
// builds on its own to hold a DTD's declarations when the handler keeps none
// (the context does not own it). The caller's handler decides what is read;
// with no entity or DTD callbacks set, nothing is declared, fetched or
// expanded.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>
#include <string>

namespace corvane::xml {

struct SaxOutcome {
    bool started = false;  // false: no memory for a parser
    bool wellFormed = false;
    int errorCode = 0;  // libxml2's error number when not well-formed
};

// libxml2's warning and error reports, which the caller reads from the
// outcome instead.
inline void ignoreMessage(void *, const char *, ...) {}

// `sax` holds only the callbacks the caller sets (zero the rest); warnings
// and errors are silenced here. While the parse runs, `*running` (when given)
// is the context, so a callback can stop the parse with xmlStopParser.
inline SaxOutcome parseWithSax(xmlSAXHandler sax, void *user, const std::string &text, const char *name,
                               xmlParserCtxtPtr *running = nullptr) {
    struct ContextFree {
        void operator()(xmlParserCtxtPtr c) const {
            if (c->myDoc != nullptr) xmlFreeDoc(c->myDoc);
            xmlFreeParserCtxt(c);
        }
    };
    sax.warning = ignoreMessage;
    sax.error = ignoreMessage;
    SaxOutcome outcome;
    std::unique_ptr<xmlParserCtxt, ContextFree> ctxt(xmlCreatePushParserCtxt(&sax, user, nullptr, 0, name));
    if (!ctxt) return outcome;
    outcome.started = true;
    if (running != nullptr) *running = ctxt.get();
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlParseChunk(ctxt.get(), text.data(), static_cast<int>(text.size()), 1);
    if (running != nullptr) *running = nullptr;
    outcome.wellFormed = ctxt->wellFormed != 0;
    outcome.errorCode = ctxt->errNo;
    return outcome;
}

// Without entity substitution libxml2 hands "&amp;" in an attribute value
// over as the character reference "&#38;" (the other predefined entities
// arrive as their characters); this gives the text the document meant.
inline std::string attributeText(const char *value) {
    std::string out;
    for (const char *p = value; *p != '\0'; ++p) {
        out += *p;
        if (std::strncmp(p, "&#38;", 5) == 0) p += 4;
    }
    return out;
}

}  // namespace corvane::xml
