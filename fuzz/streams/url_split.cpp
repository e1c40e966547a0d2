// The URL split and the request built from it: the parts are pieces of the
// URL, the port is in range, and no request is built from a URL that holds
// a line break.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "producers/HTTPMediaStreamProducerImpl.h"
#include "media/NetIO.h"

using namespace corvane::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string url(reinterpret_cast<const char *>(data), size);
    UrlParts p = url_split(url);
    if (p.port < -1 || p.port > 65535) std::abort();
    for (const std::string *part : {&p.scheme, &p.userInfo, &p.host, &p.path})
        if (!part->empty() && url.find(*part) == std::string::npos) std::abort();
    MjpegRequest r = buildMjpegRequest(url);
    if (!r.request.empty()) {
        if (!isSafeHeaderText(url)) std::abort();
        // Exactly the request line, the host, maybe the authorisation, and the end.
        size_t lines = 0;
        for (size_t i = r.request.find("\r\n"); i != std::string::npos; i = r.request.find("\r\n", i + 2))
            ++lines;
        if (lines != 3 && lines != 4) std::abort();
    }
    return 0;
}
