// Pictures and devices of the simulator: snapshots whose stripe follows
// the PTZ head, the PTZ command path, SOAP object management, the plain
// banner, presence and logo downloads, and motion JPEG read by ffmpeg.
#include "Jpeg.h"
#include "sim_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvane::test {
namespace {

using corvane::sim::decodeStripeFromJpeg;
using corvane::sim::SceneInfo;

// Yields -1 when the body has no numeric "code" member, so a reply of the wrong shape shows up as
// a failed comparison with a readable value instead of a null dereference.
int jsonCode(const HttpResult &r) {
    auto json = parseJson(r.body);
    const cJSON *c = cJSON_GetObjectItemCaseSensitive(json.get(), "code");
    return cJSON_IsNumber(c) ? c->valueint : -1;
}

// The whole command travels as the single query value "data". Its inner ampersands are therefore
// written as %26; a plain one would end the value and turn mode and command into separate
// parameters. For example, 102, step and move=up decode to
// <PTZ_Command>do.ptz?dev=102&mode=step&move=up</PTZ_Command>. The arguments are inserted
// unescaped, so callers pass text that is already fit for a URL.
std::string ptzPath(const std::string &dev, const std::string &mode, const std::string &command) {
    return "/ptz/cgi-bin/send_message.pl?data=%3CPTZ_Command%3Edo.ptz?dev=" + dev + "%26mode=" + mode +
           "%26" + command + "%3C/PTZ_Command%3E";
}

// Shares an admin login between the device tests. The token is fetched anew for each test, and a
// failed login is fatal in SetUp, so GoogleTest then skips the test body.
class Devices : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        auto t = login("admin", "admin");
        ASSERT_TRUE(t);
        token = *t;
    }
    // Fetches a picture and reads the camera, time and head position back out of its pixels. Since
    // it returns a value it can't use the fatal ASSERT macros; on failure it records the error and
    // hands back a default SceneInfo, so later comparisons in the caller may fail as well.
    SceneInfo snapshotInfo(const std::string &query) {
        HttpResult r = call("/api/snapshot?" + query, token);
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        EXPECT_EQ(r.contentType, "image/jpeg");
        auto info = decodeStripeFromJpeg(r.body);
        EXPECT_TRUE(info.has_value()) << query;
        return info.value_or(SceneInfo{});
    }
    std::string token;
};

// The steps build on one another: each expected position depends on the commands sent before it,
// so reordering or removing a command changes the numbers further down.
TEST_F(Devices, PtzMovesChangeTheDecodedStripeOfTheNextSnapshot) {
    SceneInfo before = snapshotInfo("objid=102&downscale");
    EXPECT_EQ(before.camera, 2);
    EXPECT_DOUBLE_EQ(before.ptz.pan, 0.0);
    EXPECT_DOUBLE_EQ(before.ptz.zoom, 1.0);

    // The expected values amount to 5 per step in pan and tilt and 0.5 in zoom. Right and upright
    // both add to pan, giving 0 + 5 + 5 = 10; only upright adds to tilt, giving 5; one zoom step
    // takes 1.0 to 1.5.
    EXPECT_EQ(jsonCode(call(ptzPath("102", "step", "move=right"), token)), 200);
    EXPECT_EQ(jsonCode(call(ptzPath("102", "step", "move=upright"), token)), 200);
    EXPECT_EQ(jsonCode(call(ptzPath("102", "step", "zoom=in"), token)), 200);
    SceneInfo moved = snapshotInfo("objid=102");
    EXPECT_DOUBLE_EQ(moved.ptz.pan, 10.0);
    EXPECT_DOUBLE_EQ(moved.ptz.tilt, 5.0);
    EXPECT_DOUBLE_EQ(moved.ptz.zoom, 1.5);
    // Equality is allowed because both pictures may carry the same millisecond.
    EXPECT_GE(moved.timeMs, before.timeMs);

    // Presets: save here, wander off, come back.
    EXPECT_EQ(jsonCode(call(ptzPath("102", "preset", "save=3"), token)), 200);
    EXPECT_EQ(jsonCode(call(ptzPath("102", "step", "move=downleft"), token)), 200);
    EXPECT_EQ(jsonCode(call(ptzPath("102", "step", "zoom=out"), token)), 200);
    // The diagonal step took pan from 10 back to 5, which proves the head really left the saved
    // position before the preset is recalled.
    EXPECT_DOUBLE_EQ(snapshotInfo("objid=102").ptz.pan, 5.0);
    EXPECT_EQ(jsonCode(call(ptzPath("102", "preset", "goto=3"), token)), 200);
    SceneInfo back = snapshotInfo("objid=102");
    EXPECT_DOUBLE_EQ(back.ptz.pan, 10.0);
    EXPECT_DOUBLE_EQ(back.ptz.tilt, 5.0);
    EXPECT_DOUBLE_EQ(back.ptz.zoom, 1.5);

    // The head stops at its limits (pan 170 in the default scenario).
    sim->control("POST", "/_control/ptz", R"({"objid":"102","pan":168})");
    // A full step from 168 would end at 173, so a result of 170 shows the move being cut short at
    // the limit.
    call(ptzPath("102", "step", "move=right"), token);
    EXPECT_DOUBLE_EQ(snapshotInfo("objid=102").ptz.pan, 170.0);
    // The counters report the live head position too, which checks the same value without going
    // through the picture.
    auto counters = parseJson(sim->control("GET", "/_control/counters"));
    EXPECT_EQ(
        cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(counters.get(), "ptz"), "102"), "pan")
            ->valuedouble,
        170.0);

    // A picture of the past shows that time and the head where it was then.
    SceneInfo past = snapshotInfo("objid=102&ts=1765768800");
    // The query takes seconds while the stripe carries milliseconds, hence the factor of 1000. The
    // live head stands at pan 170 at this point, so a pan of 0 can't come from the current
    // position.
    EXPECT_EQ(past.timeMs, 1765768800000);
    EXPECT_DOUBLE_EQ(past.ptz.pan, 0.0);
}

// The downscale flag halves both sides, 320x240 to 160x120. Flags such as downscale and metadata
// are given without a value.
TEST_F(Devices, SnapshotSizesAndErrors) {
    HttpResult full = call("/api/snapshot?objid=101", token);
    HttpResult half = call("/api/snapshot?objid=101&downscale&metadata", token);
    auto fullPicture = corvane::sim::decodeJpeg(full.body);
    auto halfPicture = corvane::sim::decodeJpeg(half.body);
    // Fatal, because the size checks below dereference both results.
    ASSERT_TRUE(fullPicture && halfPicture);
    EXPECT_EQ(fullPicture->width, 320u);
    EXPECT_EQ(fullPicture->height, 240u);
    EXPECT_EQ(halfPicture->width, 160u);
    EXPECT_EQ(halfPicture->height, 120u);

    // Missing or unparsable parameters give 400; well-formed requests for which there is no
    // picture give 404. Object 201 is the door used by the SOAP test, so it exists but has no
    // picture. The last two timestamps lie far in the future, and the larger one would overflow a
    // signed 64-bit integer if multiplied by 1000 for milliseconds, yet must still end in an
    // ordinary 404.
    const std::pair<std::string, long> cases[] = {
        {"objid=999", 404},
        {"objid=201", 404},
        {"ts=1", 400},
        {"objid=101&ts=abc", 400},
        {"objid=101&ts=99999999999", 404},
        {"objid=101&ts=999999999999999999", 404},
    };
    for (const auto &[query, status] : cases) {
        HttpResult r = call("/api/snapshot?" + query, token);
        EXPECT_EQ(r.status, status) << query;
        // Error replies repeat the HTTP status in the JSON body, and both have to agree.
        EXPECT_EQ(jsonCode(r), status) << query;
    }
    auto op = login("operator", "operator");
    ASSERT_TRUE(op);
    // A user without rights to a camera gets 403, distinct from the 404 for an unknown object.
    EXPECT_EQ(call("/api/snapshot?objid=103", *op).status, 403);
}

TEST_F(Devices, MalformedPtzCommandsAreRefused) {
    // The first three cases break the wrapping: no data at all, no PTZ_Command element, and an
    // element that doesn't hold do.ptz. Then come bad values, modes and preset numbers. Presets 0
    // and 10 are out of range and give 400, whereas 7 is a valid number with nothing stored, hence
    // 404.
    const std::pair<std::string, long> cases[] = {
        {"/ptz/cgi-bin/send_message.pl?", 400},
        {"/ptz/cgi-bin/send_message.pl?data=do.ptz?dev=102%26mode=step%26move=up", 400},
        {"/ptz/cgi-bin/send_message.pl?data=%3CPTZ_Command%3Eother?dev=102%3C/PTZ_Command%3E", 400},
        {ptzPath("102", "step", "move=sideways"), 400},
        {ptzPath("102", "step", "zoom=far"), 400},
        {ptzPath("102", "spin", "move=up"), 400},
        {ptzPath("102", "preset", "save=0"), 400},
        {ptzPath("102", "preset", "goto=10"), 400},
        {ptzPath("102", "preset", "goto=7"), 404},  // never saved
        {ptzPath("101", "step", "move=up"), 400},   // a fixed camera
        {ptzPath("999", "step", "move=up"), 404},
    };
    for (const auto &[path, status] : cases) {
        HttpResult r = call(path, token);
        EXPECT_EQ(r.status, status) << path;
        EXPECT_EQ(jsonCode(r), status) << path;
    }
    // Several refused commands asked camera 102 to move up, so a tilt of 0 shows that a refusal
    // leaves the head where it was.
    EXPECT_DOUBLE_EQ(snapshotInfo("objid=102").ptz.tilt, 0.0);
}

// Wraps a body in a SOAP envelope and binds the q0 prefix the request bodies rely on. The body is
// inserted as raw XML, which lets callers pass an empty or unknown element. The default namespace
// is that of SOAP 1.1; passing another one provokes a version mismatch.
std::string envelope(const std::string &body,
                     const std::string &ns = "http://schemas.xmlsoap.org/soap/envelope/") {
    return R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:q0="urn:example:types" xmlns:soapenv=")" +
           ns +
           R"(" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
           R"(<soapenv:Header/><soapenv:Body>)" +
           body + "</soapenv:Body></soapenv:Envelope>";
}

TEST_F(Devices, SoapListsMethodsAndInvokingOneRaisesAnEvent) {
    // Posts over HTTP/1.0 without a login token, and with a Content-Type that names only a charset
    // and no media type.
    auto soap = [&](const std::string &xml) {
        HttpCall c;
        c.url = http("/axis2/services/ObjectManagementService");
        c.method = "POST";
        c.body = xml;
        c.http10 = true;
        c.headers = {"Content-Type: charset=UTF-8"};
        return perform(c);
    };
    HttpResult methods = soap(envelope(
        R"(<q0:ObjectsRequest><q0:Filter><q0:ObjectFilter objid="201"/></q0:Filter><q0:OutputOptions methods="true"/></q0:ObjectsRequest>)"));
    ASSERT_EQ(methods.status, 200) << methods.body;
    // Matching only the start leaves room for a charset parameter after the media type.
    EXPECT_EQ(methods.contentType.rfind("text/xml", 0), 0u);
    EXPECT_NE(methods.body.find(R"(<ns1:Method name="open" displayname="Open door"/>)"), std::string::npos);
    EXPECT_NE(methods.body.find(R"(<ns1:Method name="lock" displayname="Lock door"/>)"), std::string::npos);
    // A method without a display name is listed with the attribute left out, not empty.
    EXPECT_NE(methods.body.find(R"(<ns1:Method name="pulse"/>)"), std::string::npos);
    // Comparing the positions checks that open is listed ahead of lock.
    EXPECT_LT(methods.body.find("\"open\""), methods.body.find("\"lock\""));

    HttpResult invoked = soap(envelope(
        R"(<q0:InvokeMethodRequest objid="201" invocationid="333"><q0:Method name="open"/></q0:InvokeMethodRequest>)"));
    ASSERT_EQ(invoked.status, 200) << invoked.body;
    EXPECT_NE(invoked.body.find("InvokeMethodResponse"), std::string::npos);
    EXPECT_NE(invoked.body.find(R"(invocationid="333")"), std::string::npos);

    auto events = parseJson(call("/elog-restful/api/v2/alertlog/eventList?", token).body);
    // Fatal, since the first entry is dereferenced next. The count of one also shows that listing
    // the methods raised no event.
    ASSERT_EQ(cJSON_GetArraySize(events.get()), 1);
    const cJSON *event = cJSON_GetArrayItem(events.get(), 0);
    EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(event, "object"), "objId")->valuestring, "201");
    // The message uses the method's display name, "Open door", not the name "open" sent in the
    // request.
    EXPECT_STREQ(cJSON_GetObjectItem(event, "message")->valuestring, "Open door: Lobby Door");
    auto counters = parseJson(sim->control("GET", "/_control/counters"));
    EXPECT_EQ(cJSON_GetObjectItem(counters.get(), "soap_invocations")->valueint, 1);

    // Each case fails at a different depth: no XML, broken XML, a document type with an external
    // entity, the SOAP 1.2 namespace, an empty body, an unknown request, a non-numeric object id,
    // then an unknown method and an unknown object. Only the wrong namespace gets its own fault
    // code.
    const std::pair<std::string, std::string> faults[] = {
        {"", "soapenv:Client"},
        {"<not-xml", "soapenv:Client"},
        {R"(<?xml version="1.0"?><!DOCTYPE e [<!ENTITY x SYSTEM "file:///etc/passwd">]><e>&x;</e>)",
         "soapenv:Client"},
        {envelope("<q0:ObjectsRequest/>", "http://www.w3.org/2003/05/soap-envelope"),
         "soapenv:VersionMismatch"},
        {envelope(""), "soapenv:Client"},
        {envelope("<q0:DeleteEverything/>"), "soapenv:Client"},
        {envelope(
             R"(<q0:ObjectsRequest><q0:Filter><q0:ObjectFilter objid="door"/></q0:Filter></q0:ObjectsRequest>)"),
         "soapenv:Client"},
        {envelope(
             R"(<q0:InvokeMethodRequest objid="201" invocationid="333"><q0:Method name="explode"/></q0:InvokeMethodRequest>)"),
         "soapenv:Client"},
        {envelope(
             R"(<q0:InvokeMethodRequest objid="999" invocationid="333"><q0:Method name="open"/></q0:InvokeMethodRequest>)"),
         "soapenv:Client"},
    };
    for (const auto &[xml, faultCode] : faults) {
        HttpResult r = soap(xml);
        // SOAP 1.1 over HTTP delivers faults with status 500, so the fault code in the body is
        // what tells the cases apart.
        EXPECT_EQ(r.status, 500) << xml;
        EXPECT_NE(r.body.find("<faultcode>" + faultCode + "</faultcode>"), std::string::npos) << xml << "\n"
                                                                                              << r.body;
        EXPECT_EQ(r.body.find("root:"), std::string::npos);  // no file content leaked
    }
    // Still 1 from the successful call above: the refused invocations of an unknown method and an
    // unknown object were not counted.
    EXPECT_EQ(
        cJSON_GetObjectItem(parseJson(sim->control("GET", "/_control/counters")).get(), "soap_invocations")
            ->valueint,
        1);
}

TEST_F(Devices, BannersPresenceAndLogo) {
    HttpCall banner;
    banner.url = http("/sdi/login/banner-dod-small.htm");
    HttpResult small = perform(banner);
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, "Notice\r\n\r\nAuthorised use only.");
    banner.url = http("/sdi/login/banner-dod-large.htm");
    EXPECT_EQ(perform(banner).body, "Notice\r\n\r\nAuthorised use only. All activity is recorded.");

    HttpCall presence;
    presence.url = http("/usr/banner-small.txt");
    presence.http10 = true;
    presence.headers = {"Content-Type: charset=UTF-8"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(perform(presence).status, 200);
    // Both banner sizes feed one counter, giving 2, while the three presence requests are counted
    // apart even though their path also contains the word banner.
    auto counters = parseJson(sim->control("GET", "/_control/counters"));
    EXPECT_EQ(cJSON_GetObjectItem(counters.get(), "presence")->valueint, 3);
    EXPECT_EQ(cJSON_GetObjectItem(counters.get(), "banner")->valueint, 2) << "one per banner request";

    HttpResult logo = get(https("/sdi/global/img/logo.png"), sim->caFile());
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.contentType, "image/png");
    // These eight bytes are the PNG signature. It includes a carriage return and line feeds, so it
    // also reveals a download altered by line-ending conversion.
    EXPECT_EQ(logo.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// Uses plain TEST because it needs a simulator of its own, started from a minimal scenario. The
// process id in the directory name keeps parallel runs apart.
TEST(SimScenario, AScenarioWithoutBannersOrLogoAnswers404) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("corvane-sim-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "bare.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the simulator is started on it.
    std::ofstream(file) << R"({"name":"bare","users":[{"obj":"1","name":"u","password":"p"}],"objects":[]})";
    SimOptions options;
    options.scenario = file.string();
    SimProcess sim(options);
    const std::string base = "http://" + sim.address() + ":" + std::to_string(sim.httpPort());
    EXPECT_EQ(get(base + "/sdi/login/banner-dod-small.htm").status, 404);
    EXPECT_EQ(get(base + "/sdi/login/banner-dod-large.htm").status, 404);
    EXPECT_EQ(get(base + "/sdi/global/img/logo.png").status, 404);
    std::filesystem::remove_all(dir);

    // A broken scenario stops the start with a message, not a half-working server.
    SimOptions broken;
    broken.scenario = (dir / "missing.json").string();
    // The braces matter: with parentheses, SimProcess(broken) would declare a new variable named
    // broken instead of constructing a process from the options.
    EXPECT_THROW(SimProcess{broken}, std::runtime_error);
}

// Reads from a raw HTTP/1.0 connection until `want` bytes or the stream ends.
std::string readStream(const std::string &address, uint16_t port, const std::string &request, size_t want) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Limits each receive to ten seconds, so a stalled stream ends the loop instead of hanging the
    // test.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    // The address has to be numeric IPv4, as inet_pton does not resolve host names.
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    std::string data;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[16384];
        // The target is checked between reads, so the result can exceed it by up to 16383 bytes.
        // It can also fall short, or be empty if the connection fails; callers must check what
        // they got.
        while (data.size() < want) {
            ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) break;
            data.append(buf, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return data;
}

// The byte target of 60000 bounds the read and has to cover the head and two complete parts. This
// request for camera 101 carries no credentials.
TEST_F(Devices, MotionJpegPartsCarryTheirLengthAndDecode) {
    const std::string stream =
        readStream(sim->address(), sim->httpPort(), "GET /mjpeg/101 HTTP/1.0\r\nHost: x\r\n\r\n", 60000);
    ASSERT_EQ(stream.rfind("HTTP/1.0 200", 0), 0u) << stream.substr(0, 100);
    const size_t headEnd = stream.find("\r\n\r\n");
    const std::string head = stream.substr(0, headEnd);
    EXPECT_NE(head.find("Content-Type: multipart/x-mixed-replace; boundary=corvaneframe"), std::string::npos);
    // Walk two parts by their announced lengths.
    size_t pos = headEnd + 4;
    for (int part = 0; part < 2; ++part) {
        // 14 is the length of the boundary with its two leading dashes.
        ASSERT_EQ(stream.compare(pos, 14, "--corvaneframe"), 0) << part;
        const size_t partHeadEnd = stream.find("\r\n\r\n", pos);
        const std::string partHead = stream.substr(pos, partHeadEnd - pos);
        const size_t lengthAt = partHead.find("Content-Length: ");
        ASSERT_NE(lengthAt, std::string::npos);
        // 16 skips past "Content-Length: " with its colon and space; stoul then stops at the line
        // end or the end of the head.
        const size_t length = std::stoul(partHead.substr(lengthAt + 16));
        const std::string jpeg = stream.substr(partHeadEnd + 4, length);
        // substr shortens silently at the end of the data, so this catches a part that was not
        // fully received.
        ASSERT_EQ(jpeg.size(), length);
        // A JPEG starts with the marker FF D8 and ends with FF D9; finding both at the edges shows
        // that the announced length is exact.
        EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
        EXPECT_EQ(jpeg.substr(length - 2), "\xFF\xD9");
        auto info = decodeStripeFromJpeg(jpeg);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->camera, 1);
        // Steps over the blank line (4), the picture and the CRLF behind it (2). With the part
        // head ending at 100 and a length of 5000, the next boundary is expected at 5106.
        pos = partHeadEnd + 4 + length + 2;
    }
}

// Needs the timeout, ffmpeg and ffprobe commands on the PATH, and runs them through the shell,
// hence the quotes around the URL and paths.
TEST_F(Devices, MotionJpegIsReadByFfmpegAndHonoursBasicAuthentication) {
    const auto dir = std::filesystem::temp_directory_path() / ("corvane-mjpeg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string out = (dir / "frame.jpg").string();
    const std::string url =
        "http://viewer:viewer@" + sim->address() + ":" + std::to_string(sim->httpPort()) + "/mjpeg/102";
    // Taking one frame ends an otherwise continuing stream, and copying the codec data avoids
    // re-encoding the picture that carries the stripe. If the stream stalls, timeout exits with a
    // non-zero status and the assertion fails.
    const std::string command = "timeout 30 ffmpeg -nostdin -v error -f mpjpeg -i '" + url +
                                "' -frames:v 1 -c copy -f image2 -y '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto info = decodeStripeFromJpeg(bytes.str());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->camera, 2);

    // The p=0 option drops the section name from the CSV output, leaving just codec, width and
    // height on the line.
    const std::string probe =
        "timeout 30 ffprobe -v error -f mpjpeg -show_entries stream=codec_name,width,height "
        "-of csv=p=0 '" +
        url + "' > '" + (dir / "probe.txt").string() + "'";
    ASSERT_EQ(std::system(probe.c_str()), 0);
    std::ifstream probed(dir / "probe.txt");
    std::string line;
    std::getline(probed, line);
    EXPECT_EQ(line, "mjpeg,320,240");
    std::filesystem::remove_all(dir);

    const std::string base = "http://" + sim->address() + ":" + std::to_string(sim->httpPort());
    // Camera 102 answers 401 both without credentials and with a wrong password, while 103 gives
    // 404 even to a request without credentials.
    EXPECT_EQ(get(base + "/mjpeg/102").status, 401);
    HttpCall wrong;
    wrong.url =
        "http://viewer:wrong@" + sim->address() + ":" + std::to_string(sim->httpPort()) + "/mjpeg/102";
    EXPECT_EQ(perform(wrong).status, 401);
    EXPECT_EQ(get(base + "/mjpeg/103").status, 404);  // offers no motion JPEG
}

}  // namespace
}  // namespace corvane::test
