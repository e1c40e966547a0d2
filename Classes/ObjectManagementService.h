// The server's SOAP object-management service as the camera grid uses it:
// which actions ("methods") an external device offers, and invoking one.
// SOAP 1.1 envelopes are fixed templates with XML-escaped values; answers
// are read with libxml2 with network access and entity expansion off, and
// documents with a DTD are refused. The builders and the parser are pure;
// postEnvelope does the blocking exchange (call it off the main thread).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "media/ResultStatus.h"

namespace soap {

constexpr const char *kServicePath = "/axis2/services/ObjectManagementService";
// The namespace of the object-management types, bound to the prefix q0.
constexpr const char *kTypesNamespace = "urn:corvane:object-management:types";
// The largest answer read, status line and headers included.
constexpr size_t kMaxAnswerBytes = 1024 * 1024;

struct Method {
    std::string name;
    std::string displayName;  // empty when the answer gave none
};

// The object number of an identifier: decimal digits only, no sign, no
// blanks; nothing otherwise (such an object gets no request).
std::optional<unsigned long long> objectNumber(const std::string &objid);

std::string xmlEscape(const std::string &text);
std::string methodsRequest(unsigned long long object);
std::string invokeRequest(unsigned long long object, const std::string &method);

// The "ns1:Method" elements of a methods answer, in document order, that
// have a "name"; with `why` set and nothing returned when the answer is not
// well-formed XML, carries a DTD, or has no "ns1:Method" element at all.
// `log`, when given, receives one "name"/"displayname" line pair per
// element, as the answer had them.
std::optional<std::vector<Method>> parseMethods(const std::string &answer, std::string *why,
                                                std::vector<std::string> *log = nullptr);

struct Endpoint {
    std::string host;
    unsigned port = 0;
    bool tls = false;    // the server record's "SSL" is "YES"
    std::string caFile;  // empty: the system's trust store
};

// POSTs an envelope to the service over HTTP/1.0 (TLS when the endpoint
// says so; the peer is verified) and stores the answer's body. Only "200"
// succeeds (code 10100 otherwise, with the body still stored). An answer
// larger than kMaxAnswerBytes, or one cut off by a read error, fails with
// code 10100 and no body. Blocks up to the socket helpers' 20-second limits
// for each read.
void postEnvelope(corvane::media::ResultStatus *status, const Endpoint &endpoint, const std::string &envelope,
                  std::string *body);

}  // namespace soap
