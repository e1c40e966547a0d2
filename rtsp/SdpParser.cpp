/*
 * Turns the text of a session description into a SessionDescription with one SdpMedia per m= line.
 * parseSdp walks the lines once: up to the first m= they fill session fields, afterwards the
 * latest media. The rtpmap and fmtp lines of a media are only collected, in two tables keyed by
 * payload type, and finishMedia evaluates them when the next m= or the end of the text closes the
 * media. A malformed m= line ends the parse with nullopt, whereas an unusable codec only sets that
 * media's error.
 */
#include "rtsp/SdpParser.h"

#include "rtsp/RtspUtil.h"

namespace corvane::rtsp {

namespace {

// A row of the fallback table: when a payload type has no rtpmap line, finishMedia finds the row
// by pt and copies name, rate (in Hz) and channels into the media.
struct StaticType {
    int pt;
    const char *name;
    const char *medium;
    uint32_t rate;
    unsigned channels;
};

// RFC 3551, section 6: payload types that need no "a=rtpmap:".
constexpr StaticType kStaticTypes[] = {
    {0, "PCMU", "audio", 8000, 1},   {3, "GSM", "audio", 8000, 1},    {4, "G723", "audio", 8000, 1},
    {5, "DVI4", "audio", 8000, 1},   {6, "DVI4", "audio", 16000, 1},  {7, "LPC", "audio", 8000, 1},
    {8, "PCMA", "audio", 8000, 1},   {9, "G722", "audio", 8000, 1},   {10, "L16", "audio", 44100, 2},
    {11, "L16", "audio", 44100, 1},  {12, "QCELP", "audio", 8000, 1}, {13, "CN", "audio", 8000, 1},
    {14, "MPA", "audio", 90000, 1},  {15, "G728", "audio", 8000, 1},  {16, "DVI4", "audio", 11025, 1},
    {17, "DVI4", "audio", 22050, 1}, {18, "G729", "audio", 8000, 1},  {25, "CELB", "video", 90000, 1},
    {26, "JPEG", "video", 90000, 1}, {28, "NV", "video", 90000, 1},   {31, "H261", "video", 90000, 1},
    {32, "MPV", "video", 90000, 1},  {33, "MP2T", "video", 90000, 1}, {34, "H263", "video", 90000, 1},
};

// Cuts each piece at its first '=', so "Packetization-Mode=1; x" stores "1" under
// packetization-mode and an empty string under x. The lower-case keys are what lets fmtpValue
// ignore case; a repeated key keeps its last value.
void parseFmtp(std::string_view params, std::map<std::string, std::string> &out) {
    for (std::string_view piece : split(params, ';')) {
        piece = trim(piece);
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        std::string key = toLower(trim(piece.substr(0, eq)));
        if (key.empty()) continue;
        // Values may contain '=' themselves (Base64 padding).
        out[key] = eq == std::string_view::npos ? std::string() : std::string(trim(piece.substr(eq + 1)));
    }
}

// Picks the codec from the first listed format alone, and must run after the media's last a= line,
// once both tables are complete. A first format that is no number from 0 to 127 leaves payloadType
// at -1 and skips the rest without setting error.
void finishMedia(SdpMedia &m, const std::map<int, std::string> &rtpmaps,
                 const std::map<int, std::string> &fmtps) {
    if (!m.formats.empty()) {
        auto pt = parseUnsigned(m.formats.front());
        if (pt && *pt <= 127) m.payloadType = static_cast<int>(*pt);
    }
    if (m.payloadType >= 0) {
        auto it = rtpmaps.find(m.payloadType);
        if (it != rtpmaps.end()) {
            // "<encoding name>/<clock rate>[/<channels>]"
            auto parts = split(trim(it->second), '/');
            // "mpeg4-generic/48000/2" ends as MPEG4-GENERIC, 48000 Hz and 2 channels; "h264/90000"
            // has no third part and keeps the default of 1 channel.
            std::string name(trim(parts[0]));
            for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            m.codecName = name;
            if (parts.size() > 1) {
                auto rate = parseUnsigned(parts[1]);
                // A rate that is no number or exceeds 32 bits becomes 0, so the check below
                // reports it like a missing one.
                m.clockRate_hz = rate && *rate <= UINT32_MAX ? static_cast<uint32_t>(*rate) : 0;
            }
            if (parts.size() > 2) {
                auto ch = parseUnsigned(parts[2]);
                if (ch && *ch > 0 && *ch < 256) m.channels = static_cast<unsigned>(*ch);
            }
            if (m.clockRate_hz == 0) m.error = "clock rate 0 or missing in a=rtpmap";
        } else {
            for (const auto &st : kStaticTypes) {
                if (st.pt == m.payloadType) {
                    m.codecName = st.name;
                    m.clockRate_hz = st.rate;
                    m.channels = st.channels;
                }
            }
            // No row matched, for example 96 or 19. parseSdp still succeeds and the other media
            // are unaffected.
            if (m.codecName.empty()) m.error = "dynamic payload type without a=rtpmap";
        }
        auto f = fmtps.find(m.payloadType);
        // With the single format 96 and a lone "a=fmtp:97 ...", the line for 97 is used. With
        // several formats or several fmtp entries the owner would be ambiguous, so nothing is
        // borrowed.
        if (f == fmtps.end() && fmtps.size() == 1 && m.formats.size() == 1) {
            // Some cameras number the fmtp line differently from the only
            // format they offer.
            f = fmtps.begin();
        }
        if (f != fmtps.end()) parseFmtp(f->second, m.fmtp);
    }
}

}  // namespace

std::optional<SessionDescription> parseSdp(std::string_view text, std::string *error) {
    SessionDescription sd;
    SdpMedia *current = nullptr;
    std::map<int, std::string> rtpmaps, fmtps;
    bool sawAnything = false;
    auto fail = [&](std::string msg) -> std::optional<SessionDescription> {
        if (error != nullptr) *error = std::move(msg);
        return std::nullopt;
    };

    for (std::string_view line : split(text, '\n')) {
        line = trim(line);
        if (line.size() < 2 || line[1] != '=') continue;  // blank or garbage lines are skipped
        char type = line[0];
        std::string_view value = line.substr(2);
        sawAnything = true;
        switch (type) {
            case 'm': {
                // The tables belong to one media, as the next may give the same number another
                // meaning: 96 can be video in one and audio in the other. Finishing has to come
                // before clearing.
                if (current != nullptr) finishMedia(*current, rtpmaps, fmtps);
                rtpmaps.clear();
                fmtps.clear();
                // m=<media> <port>[/<number of ports>] <proto> <fmt> ...
                std::vector<std::string_view> words;
                // Repeated blanks leave empty pieces, which would shift the word positions used
                // below.
                for (auto w : split(value, ' '))
                    if (!trim(w).empty()) words.push_back(trim(w));
                if (words.size() < 4) return fail("malformed m= line: \"" + std::string(line) + "\"");
                SdpMedia m;
                m.medium = std::string(words[0]);
                auto port = parseUnsigned(split(words[1], '/')[0]);
                if (!port || *port > 65535)
                    return fail("malformed port in m= line: \"" + std::string(line) + "\"");
                m.port = static_cast<uint16_t>(*port);
                m.protocol = std::string(words[2]);
                for (size_t i = 3; i < words.size(); ++i) m.formats.emplace_back(words[i]);
                // Starts from the session's address; a c= line inside the media replaces it later.
                m.connectionAddress = sd.connectionAddress;
                sd.media.push_back(std::move(m));
                // Taken again for each media because push_back may move the vector's elements and
                // leave an earlier pointer dangling.
                current = &sd.media.back();
                break;
            }
            case 's':
                sd.sessionName = std::string(value);
                break;
            case 'i':
                if (current == nullptr) sd.info = std::string(value);
                break;
            case 'c': {
                // c=IN IP4 <address>[/ttl]
                auto words = split(value, ' ');
                std::string addr = words.size() >= 3 ? std::string(split(words[2], '/')[0]) : std::string();
                if (current != nullptr)
                    current->connectionAddress = addr;
                else
                    sd.connectionAddress = addr;
                break;
            }
            case 'a': {
                size_t colon = value.find(':');
                std::string name(trim(value.substr(0, colon)));
                std::string attrValue = colon == std::string_view::npos
                                            ? std::string()
                                            : std::string(trim(value.substr(colon + 1)));
                if (current == nullptr) {
                    sd.attributes.emplace(name, attrValue);
                    if (name == "tool")
                        sd.tool = attrValue;
                    else if (name == "control")
                        sd.control = attrValue;
                    else if (name == "range")
                        sd.range = attrValue;
                    break;
                }
                current->attributes.emplace(name, attrValue);
                if (name == "control") {
                    current->control = attrValue;
                } else if (name == "rtpmap" || name == "fmtp") {
                    std::string_view v = attrValue;
                    size_t sp = v.find_first_of(" \t");
                    auto pt = parseUnsigned(v.substr(0, sp));
                    if (!pt || *pt > 127) break;  // unusable line: ignore
                    std::string rest =
                        sp == std::string_view::npos ? std::string() : std::string(trim(v.substr(sp)));
                    auto &table = name == "rtpmap" ? rtpmaps : fmtps;
                    // The first line for a payload type wins, since emplace does not replace an
                    // entry.
                    table.emplace(static_cast<int>(*pt), rest);
                }
                break;
            }
            default:
                break;
        }
    }
    if (current != nullptr) finishMedia(*current, rtpmaps, fmtps);
    if (!sawAnything) return fail("empty session description");
    return sd;
}

// Lower-cases key to match how parseFmtp stored it. A parameter without a value and an absent one
// both give an empty string; look in m.fmtp to tell them apart.
std::string fmtpValue(const SdpMedia &m, std::string_view key) {
    auto it = m.fmtp.find(toLower(key));
    return it == m.fmtp.end() ? std::string() : it->second;
}

}  // namespace corvane::rtsp
