/*
 * Builds SOAP envelopes, posts them over a plain or TLS socket and picks the method list out of an
 * answer. The request builders return complete XML text, postEnvelope() sends such text as an HTTP
 * request and hands back the body, and parseMethods() runs a body through a SAX parser with a
 * MethodsParse as the callbacks' shared state. Failures are reported through the status in the one
 * and through an empty result with a reason in the other. Nothing is kept between calls.
 */
#include "Classes/ObjectManagementService.h"

#include "Classes/SaxParse.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "media/NetIO.h"

namespace media = corvane::media;

namespace soap {

namespace {

using corvane::xml::attributeText;

std::string envelope(const std::string &body) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<soapenv:Envelope xmlns:q0=\"") +
           kTypesNamespace +
           "\" xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
           "<soapenv:Header/><soapenv:Body>" +
           body + "</soapenv:Body></soapenv:Envelope>";
}

struct MethodsParse {
    std::vector<Method> methods;
    std::vector<std::string> *log = nullptr;
    // Counts elements without a name too, so that an answer holding only those is told apart from
    // one with no method element at all.
    int methodElements = 0;
    bool dtd = false;
    xmlParserCtxtPtr ctxt = nullptr;
};

// Called by the parser at each element start. The comparison is on the literal text, prefix
// included, not on the namespace the prefix is bound to.
void startElement(void *user, const xmlChar *name, const xmlChar **attributes) {
    auto *parse = static_cast<MethodsParse *>(user);
    // The qualified name as written in the answer.
    if (std::strcmp(reinterpret_cast<const char *>(name), "ns1:Method") != 0) return;
    ++parse->methodElements;
    const char *methodName = nullptr;
    const char *displayName = nullptr;
    // SAX hands over names and values in turn, ended by a null name; the whole array is null for
    // an element without attributes.
    for (int i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2) {
        const char *key = reinterpret_cast<const char *>(attributes[i]);
        const char *value = reinterpret_cast<const char *>(attributes[i + 1]);
        if (std::strcmp(key, "name") == 0) methodName = value;
        if (std::strcmp(key, "displayname") == 0) displayName = value;
    }
    const std::string nameText = methodName != nullptr ? attributeText(methodName) : "";
    const std::string displayText = displayName != nullptr ? attributeText(displayName) : "";
    if (parse->log != nullptr) {
        // Each method element adds exactly two log entries, name then display name, so the log can
        // be read in pairs.
        parse->log->push_back(methodName != nullptr ? nameText : "(null)");
        parse->log->push_back(displayName != nullptr ? displayText : "(null)");
    }
    // An element without a name is counted and logged but not returned; a missing display name
    // becomes an empty text.
    if (methodName != nullptr) parse->methods.push_back({nameText, displayText});
}

// Called when the parser meets a document type declaration. It stops the parse there, and the flag
// lets parseMethods() name the cause. The context must already be stored in the parse state by
// then.
void internalSubset(void *user, const xmlChar *, const xmlChar *, const xmlChar *) {
    auto *parse = static_cast<MethodsParse *>(user);
    parse->dtd = true;
    xmlStopParser(parse->ctxt);
}

}  // namespace

// Accepts decimal digits only, with no sign or spaces. The limit of 19 digits rules out overflow:
// the largest such number, 9999999999999999999, is below the 64-bit maximum of
// 18446744073709551615. Leading zeros are dropped, so "007" gives 7.
std::optional<unsigned long long> objectNumber(const std::string &objid) {
    if (objid.empty() || objid.size() > 19) return std::nullopt;
    unsigned long long n = 0;
    for (char c : objid) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// Each input character is looked at once, so the ampersand of an inserted entity is not escaped
// again. Both kinds of quote are replaced, which lets the result stand inside an attribute value.
std::string xmlEscape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string methodsRequest(unsigned long long object) {
    return envelope("<q0:ObjectsRequest><q0:Filter><q0:ObjectFilter objid=\"" + std::to_string(object) +
                    "\"/></q0:Filter><q0:OutputOptions methods=\"true\"/></q0:ObjectsRequest>");
}

// The object is a number and can go in as it is; the method name is free text and must be escaped
// to stay within its attribute.
std::string invokeRequest(unsigned long long object, const std::string &method) {
    return envelope("<q0:InvokeMethodRequest objid=\"" + std::to_string(object) +
                    "\" invocationid=\"333\"><q0:Method name=\"" + xmlEscape(method) +
                    "\"/></q0:InvokeMethodRequest>");
}

// On failure the result is empty and the reason is written to `why`, which must not be null; `log`
// may be null.
std::optional<std::vector<Method>> parseMethods(const std::string &answer, std::string *why,
                                                std::vector<std::string> *log) {
    MethodsParse parse;
    parse.log = log;
    xmlSAXHandler sax;
    // Callbacks left null are skipped. The zeroed structure also lacks the SAX2 mark, so libxml2
    // calls startElement with the prefixed name, which the comparison there relies on.
    std::memset(&sax, 0, sizeof sax);
    // Element starts and the DTD's presence only: nothing is declared,
    // fetched or expanded.
    sax.startElement = startElement;
    sax.internalSubset = internalSubset;
    const corvane::xml::SaxOutcome outcome =
        corvane::xml::parseWithSax(sax, &parse, answer, "soap-answer.xml", &parse.ctxt);
    if (!outcome.started) {
        *why = "no memory for the XML parser";
        return std::nullopt;
    }
    // Tested before well-formedness, because a parse stopped at the declaration could otherwise be
    // reported as malformed XML.
    if (parse.dtd) {
        *why = "the answer carries a document type declaration";
        return std::nullopt;
    }
    if (!outcome.wellFormed) {
        *why = "the answer is not well-formed XML (error " + std::to_string(outcome.errorCode) + ")";
        return std::nullopt;
    }
    if (parse.methodElements == 0) {
        *why = "the answer has no ns1:Method element";
        return std::nullopt;
    }
    // The move is spelled out because a member of a local object is not moved from implicitly on
    // return.
    return std::move(parse.methods);
}

// Success is a status code still at 0 on return. Status and body are cleared first, so nothing
// from an earlier call remains.
void postEnvelope(media::ResultStatus *status, const Endpoint &endpoint, const std::string &envelopeText,
                  std::string *body) {
    status->code = 0;
    status->message.clear();
    body->clear();
    const int fd = media::connect_socket(status, endpoint.host, static_cast<int>(endpoint.port));
    if (fd < 0) return;
    SSL *ssl = nullptr;
    if (endpoint.tls) {
        // The reader that will own the socket does not exist yet, so a failed handshake has to
        // close it here.
        std::string why;
        ssl = media::startClientTls(fd, endpoint.host, endpoint.caFile, &why);
        if (ssl == nullptr) {
            ::close(fd);
            *status = media::ResultStatus(10100, "TLS with " + endpoint.host + " failed: " + why);
            return;
        }
    }
    media::StreamReader reader(fd, ssl);  // owns the socket and the TLS session
    // HTTP/1.0 keeps a server from answering in chunks, which the reading below does not decode.
    // The length is counted in bytes of the envelope.
    const std::string request = std::string("POST ") + kServicePath +
                                " HTTP/1.0\r\n"
                                "Host: " +
                                endpoint.host + ":" + std::to_string(endpoint.port) +
                                "\r\n"
                                "Content-Type: text/xml; charset=UTF-8\r\n"
                                "SOAPAction: \"\"\r\n"
                                "Content-Length: " +
                                std::to_string(envelopeText.size()) + "\r\n\r\n" + envelopeText;
    if (!media::sendAllBytes(fd, ssl, request)) {
        *status =
            media::ResultStatus(10100, std::string("sending the request failed: ") + std::strerror(errno));
        return;
    }
    // The whole answer, headers included, is held to kMaxAnswerBytes: a
    // server that never stops sending must not fill the memory.
    size_t received = 0;
    auto tooLarge = [&] {
        body->clear();
        *status = media::ResultStatus(
            10100, "the answer is larger than " + std::to_string(kMaxAnswerBytes / (1024 * 1024)) + " MiB");
    };
    char line[4096];
    size_t n = reader.readLine(line, sizeof line);
    if (n == 0) {
        *status = media::ResultStatus(10100, "the server closed the connection without an answer");
        return;
    }
    received += n;
    const std::string statusLine(line);
    const size_t space = statusLine.find(' ');
    // For "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give "200". A
    // line without a space gives an empty code, which is refused at the end.
    const std::string code = space == std::string::npos ? "" : statusLine.substr(space + 1, 3);
    // Headers up to the blank line; the body runs to the end of the stream.
    for (;;) {
        n = reader.readLine(line, sizeof line);
        received += n;
        if (received > kMaxAnswerBytes) return tooLarge();
        if (n == 0 || std::strcmp(line, "\r\n") == 0 || std::strcmp(line, "\n") == 0) break;
    }
    char chunk[8192];
    while ((n = reader.read(chunk, sizeof chunk)) > 0) {
        received += n;
        // Checked before appending, so the body never grows past the limit.
        if (received > kMaxAnswerBytes) return tooLarge();
        body->append(chunk, n);
        if (n < sizeof chunk) break;
    }
    // A read error ends the loop just as the end of the stream does; without this test a cut-off
    // body would pass as a whole one.
    if (reader.failed()) {
        body->clear();
        *status = media::ResultStatus(
            10100, std::string("reading the answer failed: ") + std::strerror(reader.error()));
        return;
    }
    // Only the status tells of a refusal: the body received with it is left in place.
    if (code != "200") {
        std::string shown = statusLine;
        while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n')) shown.pop_back();
        *status = media::ResultStatus(10100, "the service answered " + shown);
    }
}

}  // namespace soap
