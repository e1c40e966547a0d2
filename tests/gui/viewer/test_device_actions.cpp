// External devices' actions: the SOAP envelopes and the answer parser, and a
// device cell against corvane-sim (buttons from the methods answer, a click
// invoking the method on the server, TLS when the record says so).
#include <QPushButton>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "Classes/ObjectManagementService.h"
#include "GridTestSupport.h"
#include "client/qn_client.h"

using namespace viewer_test;
namespace media = corvane::media;
namespace platform = corvane::platform;

namespace {

// Only plain digits count as an object number: leading zeros are dropped, while signs, blanks and
// a 20-digit value too large for 64 bits give no number.
TEST(SoapEnvelopes, ObjectNumbersAreDecimalAndValuesEscaped) {
    EXPECT_EQ(soap::objectNumber("201"), 201u);
    EXPECT_EQ(soap::objectNumber("007"), 7u);
    for (const char *bad : {"", "12a", "-1", " 1", "1 ", "+5", "99999999999999999999"})
        EXPECT_FALSE(soap::objectNumber(bad).has_value()) << bad;

    const std::string methods = soap::methodsRequest(201);
    EXPECT_NE(methods.find("<soapenv:Header/><soapenv:Body><q0:ObjectsRequest><q0:Filter>"
                           "<q0:ObjectFilter objid=\"201\"/></q0:Filter><q0:OutputOptions methods=\"true\"/>"
                           "</q0:ObjectsRequest></soapenv:Body></soapenv:Envelope>"),
              std::string::npos)
        << methods;
    // The name lands inside a quoted attribute, so all five characters special to XML must be
    // escaped, or the envelope would break or change its meaning.
    const std::string invoke = soap::invokeRequest(201, "a\"b<c>&'");
    EXPECT_NE(invoke.find("<q0:InvokeMethodRequest objid=\"201\" invocationid=\"333\">"
                          "<q0:Method name=\"a&quot;b&lt;c&gt;&amp;&apos;\"/></q0:InvokeMethodRequest>"),
              std::string::npos)
        << invoke;
}

// A Method element without a name yields no method but is still logged, and an answer that yields
// no methods counts as a failure with a reason, not as an empty list.
TEST(SoapAnswers, MethodsInOrderAndBadAnswersGiveNone) {
    std::string why;
    std::vector<std::string> log;
    auto methods = soap::parseMethods(
        "<?xml version='1.0'?><e:Envelope xmlns:e='urn:e' xmlns:ns1='urn:t'><e:Body><ns1:ObjectsResponse>"
        "<ns1:Object objid='5'><ns1:Method name='open' displayname='Open &amp; hold'/>"
        "<ns1:Method displayname='no name'/><ns1:Method name='lock'/></ns1:Object>"
        "</ns1:ObjectsResponse></e:Body></e:Envelope>",
        &why, &log);
    ASSERT_TRUE(methods.has_value()) << why;
    ASSERT_EQ(methods->size(), 2u);
    EXPECT_EQ((*methods)[0].name, "open");
    EXPECT_EQ((*methods)[0].displayName, "Open & hold");
    EXPECT_EQ((*methods)[1].name, "lock");
    EXPECT_EQ((*methods)[1].displayName, "");
    // Each Method element logs its name and then its display name, with (null) for an absent one.
    // Three elements therefore give six entries although only two methods are returned.
    EXPECT_EQ(log, (std::vector<std::string>{"open", "Open & hold", "(null)", "no name", "lock", "(null)"}));

    const struct {
        const char *name;
        const char *answer;
    } bad[] = {
        {"not XML", "Internal error"},
        {"cut off", "<a xmlns:ns1='urn:t'><ns1:Method name='x'/>"},
        {"DTD",
         "<?xml version='1.0'?><!DOCTYPE a [<!ENTITY e 'x'>]><a xmlns:ns1='urn:t'>"
         "<ns1:Method name='&e;'/></a>"},
        {"no methods", "<a xmlns:ns1='urn:t'><ns1:Object/></a>"},
        {"empty", ""},
    };
    for (const auto &k : bad) {
        // Cleared for each case, so that a reason left by the previous answer cannot satisfy the
        // check below.
        why.clear();
        EXPECT_FALSE(soap::parseMethods(k.answer, &why).has_value()) << k.name;
        EXPECT_FALSE(why.empty()) << k.name;
    }
}

// A one-answer HTTP server on loopback: reads the request, then sends
// `head`, then `bodyBytes` of an XML answer with one method (padded with a
// comment), stopping early when the client hangs up.
class OneAnswerServer {
  public:
    // Binding with port 0 lets the system pick a free port, which getsockname reads back. The
    // socket listens before the thread starts, so a client may connect as soon as the constructor
    // returns: its connection waits in the queue until accept4 takes it.
    OneAnswerServer(std::string head, size_t bodyBytes) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &len) != 0)
            return;
        port = ntohs(at.sin_port);
        thread_ = std::thread([this, head = std::move(head), bodyBytes] { serve(head, bodyBytes); });
    }
    // Shutting the listener down wakes a thread still blocked in accept4, so the join does not
    // hang when no client ever connected. The descriptor is closed only after the join, because
    // the thread uses it until then.
    ~OneAnswerServer() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    // Stays 0 when the socket could not be set up; the test checks for that before it connects.
    unsigned port = 0;

  private:
    // The whole request is read before answering: closing a socket with unread input can reset the
    // connection, and the client could then lose the end of the answer.
    void serve(const std::string &head, size_t bodyBytes) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string request;
        char buf[4096];
        // The request's head, then its body by Content-Length.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        const size_t length = request.find("Content-Length: ");
        const size_t bodyAt = request.find("\r\n\r\n");
        if (length != std::string::npos && bodyAt != std::string::npos) {
            // The 16 skips the text "Content-Length: " and the 4 skips the blank line that ends
            // the head. With the head's end found at 150 and a length of 300, reading goes on
            // until 454 bytes are in.
            const size_t want = bodyAt + 4 + std::stoul(request.substr(length + 16));
            while (request.size() < want) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
        }
        const std::string start = "<a xmlns:ns1='urn:t'><ns1:Method name='big'/><!--";
        const std::string end = "--></a>";
        bool open = send(fd, head) && send(fd, start);
        const std::string padding(8192, 'x');
        // Counting starts at the 56 bytes of the opening and closing text, so the body comes to
        // exactly bodyBytes. For 10000 the loop sends 8192 and then 1752 bytes of padding: 49 +
        // 8192 + 1752 + 7 = 10000. A size below 56 still sends those 56 bytes.
        for (size_t sent = start.size() + end.size(); open && sent < bodyBytes; sent += padding.size())
            open = send(fd, padding.substr(0, std::min(padding.size(), bodyBytes - sent)));
        if (open) send(fd, end);
        ::close(fd);
    }
    // MSG_NOSIGNAL turns a client's hang-up into a failed send; without it SIGPIPE would end the
    // whole test program. The client does hang up early when it refuses an oversized answer.
    static bool send(int fd, const std::string &bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    int listener_ = -1;
    std::thread thread_;
};

// The answer is held to 1 MiB, headers included: a larger one fails with no
// body instead of filling the memory; one just below passes whole.
TEST(SoapExchange, AnswersOverOneMebibyteFailAndKeepNothing) {
    // No Content-Length is given, so the body ends where the connection closes, and the client can
    // only find out the size by counting what arrives.
    const std::string plainHead = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n";
    std::string endlessHead = "HTTP/1.0 200 OK\r\n";
    // Each line is 11 + 100 + 2 = 113 bytes, so the headers alone come to about 4.5 million bytes,
    // well past the limit before any body is sent.
    for (int i = 0; i < 40000; ++i) endlessHead += "X-Padding: " + std::string(100, 'h') + "\r\n";
    endlessHead += "\r\n";
    // The limit covers head and body together. The plain head has 43 bytes, so the first case
    // stays under by 957, while in the second the head's size cancels out and the total is the
    // limit plus one.
    const struct {
        const char *name;
        std::string head;
        size_t bodyBytes;
        bool ok;
    } cases[] = {
        {"just below", plainHead, soap::kMaxAnswerBytes - 1000, true},
        {"one byte over", plainHead, soap::kMaxAnswerBytes - plainHead.size() + 1, false},
        {"sixteen times over", plainHead, 16 * soap::kMaxAnswerBytes, false},
        {"headers without end", endlessHead, 100, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        OneAnswerServer server(k.head, k.bodyBytes);
        ASSERT_NE(server.port, 0u);
        media::ResultStatus status;
        std::string body;
        soap::postEnvelope(&status, {"127.0.0.1", server.port, false, ""}, soap::methodsRequest(201), &body);
        if (k.ok) {
            EXPECT_EQ(status.code, 0) << status.message;
            EXPECT_EQ(body.size(), k.bodyBytes);
            std::string why;
            EXPECT_TRUE(soap::parseMethods(body, &why).has_value()) << why;
        } else {
            EXPECT_EQ(status.code, 10100);
            EXPECT_NE(status.message.find("larger than 1 MiB"), std::string::npos) << status.message;
            EXPECT_TRUE(body.empty()) << body.size() << " bytes kept";
        }
    }
}

// The helpers ask the simulator what it received and did, so the tests check the effect on the
// server and not only what the viewer shows.
class DeviceActions : public GridTest {
  protected:
    // Call this before showGrid: the cell sends its SOAP requests to the selected server, so the
    // record must be in place when the cell appears. A failed assertion here leaves only this
    // helper, not the calling test.
    void storeServer(LaunchedViewer &v, bool tls) {
        platform::ServerEdit edit;
        edit.address = sim.address();
        edit.user = "admin";
        edit.password = "admin";
        edit.port = std::to_string(tls ? sim.httpsPort() : sim.httpPort());
        edit.ssl = tls;
        edit.caFile = sim.caFile();
        ASSERT_TRUE(v.settings->servers().storeServer(std::nullopt, edit).ok());
        ASSERT_TRUE(v.settings->servers().selectServer(sim.address()).ok());
    }
    static media::MediaObject door(const std::string &id) {
        return object(id, {{"otype", "X"}, {"subtype", "D"}, {"DESCR", "Door " + id}, {"OBJID", id}});
    }
    // An absent counter reads as -1 before and after the click, so a wait for one more than before
    // fails instead of passing by accident.
    int soapInvocations() {
        return static_cast<int>(jsonNumber(sim.control("GET", "/_control/counters"), "soap_invocations").value_or(-1));
    }
    int doorEvents() { return countOf(sim.control("GET", "/_control/events"), "\"objId\":\"201\""); }
    // Reads the state through the media client's own session, apart from the SOAP exchange under
    // test. A question mark means that the listing failed or lacks the object; an empty string
    // means that the object has no STATE.
    std::string doorState(const std::string &id) {
        media::ResultStatus status;
        std::map<std::string, media::Role> roles;
        std::map<std::string, media::MediaObjectsSet> sets;
        std::map<std::string, media::MediaObject> objects;
        media::MediaClient::instance()->getMediaObjects(&status, &roles, &sets, &objects);
        auto it = objects.find(id);
        if (status.code != 0 || it == objects.end()) return "?";
        auto state = it->second.attributes.find("STATE");
        return state != it->second.attributes.end() ? state->second : "";
    }
};

TEST_F(DeviceActions, MethodsBecomeButtonsAndAClickInvokesTheMethod) {
    // Door 201 offers "open" (Open door), "lock" (Lock door) and "pulse"
    // (no display name).
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        if (tls) {
            // The session too goes to the TLS port, as after a login there.
            ASSERT_EQ(qn_client_set_ca_file(sim.caFile().c_str()), 0);
            media::ResultStatus status;
            media::MediaClient::instance()->login(&status, sim.address(), sim.httpsPort(), "admin", "admin",
                                                  true, 20);
            ASSERT_EQ(status.code, 0) << status.message;
        }
        sim.control("POST", "/_control/reset", "{}");
        // Generated events are turned off so that the click accounts for the one extra door event
        // counted at the end.
        sim.control("POST", "/_control/events/generation", R"({"per_minute": 0})");
        LaunchedViewer v(dir.path());
        storeServer(v, tls);
        showGrid(v, {"201"}, {{"201", door("201")}});
        ASSERT_EQ(v.main->cameraCells().size(), 1);
        SingleCameraView *cell = v.main->cameraCells()[0];
        ASSERT_TRUE(waitFor([&] { return cell->methodsAnswers() == 1; }, 30000));
        const QList<QPushButton *> buttons = cell->actionButtons();
        ASSERT_EQ(buttons.size(), 3);
        // The third title is the method's own name, the fallback when no display name is given.
        const char *titles[] = {"Open door", "Lock door", "pulse"};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(buttons[i]->text(), QString::fromLatin1(titles[i]));
            EXPECT_EQ(buttons[i]->geometry(), QRect(0, 30 + 30 * i, 128, 28));
        }
        EXPECT_EQ(cell->functionsName(), (std::vector<std::string>{"open", "lock", "pulse"}));
        // The buttons start at 30, 60 and 90, each 28 high with a gap of 2; the next free position
        // is 30 + 3 * 30 = 120.
        EXPECT_EQ(cell->coordY(), 120);

        const int before = soapInvocations();
        const int eventsBefore = doorEvents();
        QTest::mouseClick(buttons[2], Qt::LeftButton);
        // The click returns before the server has handled the call, so the state and the log are
        // read only once the counter has moved.
        ASSERT_TRUE(waitFor([&] { return soapInvocations() == before + 1; }, 30000));
        EXPECT_EQ(doorState("201"), "pulse");
        const std::string log = sim.control("GET", "/_control/requests");
        // The request log is JSON, so the quotes inside the envelope appear with a backslash
        // before them, and the searched text has to carry it too.
        EXPECT_NE(log.find("InvokeMethodRequest objid=\\\"201\\\" invocationid=\\\"333\\\""),
                  std::string::npos);
        EXPECT_NE(log.find("q0:Method name=\\\"pulse\\\""), std::string::npos);
        // The invocation raised an event for the door.
        EXPECT_EQ(doorEvents(), eventsBefore + 1);
    }
}

TEST_F(DeviceActions, AFailingOrUnreadableAnswerGivesNoButtons) {
    const struct {
        const char *name;
        const char *script;
    } cases[] = {
        {"server fault", R"({"path": "/axis2/", "status": 500, "body": "<fault/>", "times": 0})"},
        {"not XML", R"({"path": "/axis2/", "status": 200, "body": "Welcome!", "times": 0})"},
        {"DTD",
         R"({"path": "/axis2/", "status": 200, "body": "<!DOCTYPE a [<!ENTITY e 'x'>]><a xmlns:ns1='u'><ns1:Method name='&e;'/></a>", "times": 0})"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        sim.control("POST", "/_control/reset", "{}");
        // The scripted answer is set before the viewer starts, so that the cell's first request
        // already meets it.
        sim.control("POST", "/_control/script", k.script);
        LaunchedViewer v(dir.path());
        storeServer(v, false);
        // Capture begins before the grid is shown, or the message about the failed answer could be
        // written too early to be seen.
        StderrCapture log;
        showGrid(v, {"201"}, {{"201", door("201")}});
        // On an empty list value(0) gives a null pointer, which the next check reports, where
        // indexing would be invalid.
        SingleCameraView *cell = v.main->cameraCells().value(0);
        ASSERT_NE(cell, nullptr);
        // Failed answers are counted too. Without this wait the absence of buttons would prove
        // nothing, since there are none before an answer either.
        ASSERT_TRUE(waitFor([&] { return cell->methodsAnswers() == 1; }, 30000));
        EXPECT_TRUE(cell->actionButtons().isEmpty());
        EXPECT_EQ(cell->countButtons(), 0);
        const std::string text = log.text();
        // Either wording will do, since a failed exchange and an answer without usable methods
        // need not be reported alike.
        EXPECT_TRUE(text.find("failed:") != std::string::npos ||
                    text.find("no actions for object") != std::string::npos)
            << text;
    }

    // An identifier that is no decimal number asks nothing.
    sim.control("POST", "/_control/reset", "{}");
    LaunchedViewer v(dir.path());
    storeServer(v, false);
    showGrid(v, {"2x1"}, {{"2x1", door("2x1")}});
    // A request that must not happen gives nothing to wait for, so the test allows a fixed second
    // before it reads the log. The reset above matters here: the earlier cases did send requests
    // to this path.
    QTest::qWait(1000);
    EXPECT_EQ(sim.control("GET", "/_control/requests").find("/axis2/"), std::string::npos);
}

}  // namespace
