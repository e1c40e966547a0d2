/*
 * Reads the Basic and Digest challenges of an RTSP answer and builds the credentials that reply to
 * them. parseAuthChallenges gathers what the server offers; basicAuthorization or
 * digestAuthorization then forms the header value for one request. No digest state is kept between
 * calls: the caller supplies the client nonce and the nonce count each time.
 */
#include "rtsp/Authentication.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "rtsp/RtspUtil.h"

namespace corvane::rtsp {

namespace {

std::string md5Hex(const std::string &s) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), digest, &len, EVP_md5(), nullptr);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace

// Reads a list of key=value pairs into a map with lower-case keys; a repeated key keeps its last
// value. From realm="a, b", nonce=x it takes "a, b" and "x", since a comma ends only an unquoted
// value. Text with no further '=' ends the parse.
std::map<std::string, std::string> parseAuthParams(std::string_view s) {
    std::map<std::string, std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\t')) ++i;
        size_t eq = s.find('=', i);
        if (eq == std::string_view::npos) break;
        std::string key = toLower(trim(s.substr(i, eq - i)));
        i = eq + 1;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            ++i;
            while (i < s.size() && s[i] != '"') {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value.
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i++];
            }
            // Steps over the closing quote. If it was missing, i ends up past the size, and the
            // outer loop stops.
            ++i;
        } else {
            size_t end = s.find(',', i);
            value = std::string(
                trim(s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
            i = end == std::string_view::npos ? s.size() : end;
        }
        out[key] = value;
    }
    return out;
}

AuthChallenges parseAuthChallenges(const RtspMessage &answer) {
    AuthChallenges out;
    bool haveDigest = false;
    std::map<std::string, std::string> digest;
    for (const auto &h : answer.headers) {
        if (!iequals(h.first, "WWW-Authenticate")) continue;
        std::string_view v = trim(h.second);
        if (istartsWith(v, "Digest")) {
            haveDigest = true;
            // The 6 skips the word "Digest". A later Digest header replaces the whole map of an
            // earlier one.
            digest = parseAuthParams(v.substr(6));
        } else if (istartsWith(v, "Basic")) {
            out.basic = true;
        }
    }
    // The nonce goes into every digest response, so a Digest offer without one is not reported.
    // Other absent parameters become empty strings.
    if (haveDigest && !digest["nonce"].empty()) {
        DigestChallenge c;
        c.realm = digest["realm"];
        c.nonce = digest["nonce"];
        c.opaque = digest["opaque"];
        c.qop = digest["qop"];
        c.algorithm = digest["algorithm"];
        c.stale = iequals(digest["stale"], "true");
        out.digest = std::move(c);
    }
    return out;
}

std::string basicAuthorization(const std::string &user, const std::string &password) {
    std::string cred = user + ":" + password;
    std::string v = "Basic " + base64Encode(reinterpret_cast<const uint8_t *>(cred.data()), cred.size());
    // Wipes the joined user name and password before the string's memory is released; a plain
    // memset there could be optimised away.
    OPENSSL_cleanse(cred.data(), cred.size());
    return v;
}

// The server may offer a list, and whole items are compared: "auth-int, auth" gives true,
// "auth-int" alone or an empty list false.
bool digestUsesQopAuth(const DigestChallenge &c) {
    bool qopAuth = false;
    for (auto q : split(c.qop, ',')) qopAuth = qopAuth || iequals(trim(q), "auth");
    return qopAuth;
}

bool digestUsesSessionKey(const DigestChallenge &c) { return iequals(c.algorithm, "MD5-sess"); }

std::string makeClientNonce() {
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        // One generator per thread, so the fallback needs no lock.
        static thread_local std::mt19937_64 rng{std::random_device{}()};
        uint64_t r = rng();
        std::memcpy(raw, &r, sizeof raw);
    }
    static const char *hex = "0123456789abcdef";
    std::string cnonce;
    for (unsigned char c : raw) {
        cnonce += hex[c >> 4];
        cnonce += hex[c & 15];
    }
    return cnonce;
}

// The method and uri must be those of the request being sent, because ha2 hashes them and the
// server computes the same value.
std::string digestAuthorization(const DigestChallenge &c, const std::string &user, const std::string &password,
                                const std::string &method, const std::string &uri, uint32_t nonceCount,
                                const std::string &cnonce) {
    bool qopAuth = digestUsesQopAuth(c);
    bool sess = digestUsesSessionKey(c);
    std::string ha1 = md5Hex(user + ":" + c.realm + ":" + password);
    // The session key mixes in both nonces, so it stays the same across requests only while the
    // caller passes the same cnonce.
    if (sess) {
        std::string key = md5Hex(ha1 + ":" + c.nonce + ":" + cnonce);
        OPENSSL_cleanse(ha1.data(), ha1.size());
        ha1 = key;
    }
    std::string ha2 = md5Hex(method + ":" + uri);
    std::string v = "Digest username=\"" + user + "\", realm=\"" + c.realm + "\", nonce=\"" + c.nonce +
                    "\", uri=\"" + uri + "\"";
    if (qopAuth) {
        char nc[9];
        // Eight hex digits and the terminator fill the 9 bytes; a count of 10 becomes "0000000a".
        // The same text is hashed and sent, as the two must agree.
        std::snprintf(nc, sizeof nc, "%08x", nonceCount);
        std::string resp = md5Hex(ha1 + ":" + c.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
        v += ", qop=auth, nc=" + std::string(nc) + ", cnonce=\"" + cnonce + "\", response=\"" + resp + "\"";
    } else {
        // MD5-sess without qop: the server needs the client nonce of the
        // session key all the same.
        if (sess) v += ", cnonce=\"" + cnonce + "\"";
        v += ", response=\"" + md5Hex(ha1 + ":" + c.nonce + ":" + ha2) + "\"";
    }
    if (!c.opaque.empty()) v += ", opaque=\"" + c.opaque + "\"";
    if (!c.algorithm.empty()) v += ", algorithm=" + c.algorithm;
    OPENSSL_cleanse(ha1.data(), ha1.size());
    return v;
}

}  // namespace corvane::rtsp
