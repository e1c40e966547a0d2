// Authentication of RTSP requests (RFC 2617): the challenges of a 401
// answer and the Authorization values that answer them. Pure functions of
// their arguments, apart from makeClientNonce() which draws random bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rtsp/RtspMessage.h"

namespace corvane::rtsp {

struct DigestChallenge {
    std::string realm, nonce, opaque, qop, algorithm;
    bool stale = false;  // the server says only the nonce has expired
};

struct AuthChallenges {
    bool basic = false;
    // The last Digest challenge, present only when it carries a nonce.
    std::optional<DigestChallenge> digest;
};

// key=value or key="value" pairs separated by commas; keys in lower case,
// backslash escapes inside quotes resolved.
std::map<std::string, std::string> parseAuthParams(std::string_view s);

// The WWW-Authenticate headers of an answer.
AuthChallenges parseAuthChallenges(const RtspMessage &answer);

// "Basic " and the Base64 of user:password.
std::string basicAuthorization(const std::string &user, const std::string &password);

// The challenge offers qop "auth" (maybe in a list such as "auth,auth-int"):
// the answer uses it, with a nonce count and a client nonce.
bool digestUsesQopAuth(const DigestChallenge &c);
// MD5-sess: the session key includes a client nonce.
bool digestUsesSessionKey(const DigestChallenge &c);
// 16 random hexadecimal digits.
std::string makeClientNonce();

// The Digest answer for one request. nonceCount is this request's count
// (sent only with qop "auth"); cnonce is the client nonce, needed with qop
// "auth" or MD5-sess and ignored otherwise. The same cnonce goes into the
// session key, the response and the header (RFC 2617 3.2.2.2).
std::string digestAuthorization(const DigestChallenge &c, const std::string &user, const std::string &password,
                                const std::string &method, const std::string &uri, uint32_t nonceCount,
                                const std::string &cnonce);

}  // namespace corvane::rtsp
