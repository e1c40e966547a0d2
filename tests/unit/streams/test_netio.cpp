// Socket helpers: line readers, connect with every address, the GET helper.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>

#include "StreamsTestSupport.h"
#include "media/NetIO.h"

using namespace corvane::media;
using namespace corvane::media::test;

namespace {

struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~SocketPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
};

in_addr addr(const std::string &text) {
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return a;
}

}  // namespace

TEST(LineReaders, LinesLimitsAndEnd) {
    for (bool useRecv : {false, true}) {
        SocketPair sp;
        ASSERT_GE(sp.a, 0);
        std::string data = "first\nsecondline\nx";
        ASSERT_TRUE(sendAllBytes(sp.b, data));
        shutdown(sp.b, SHUT_WR);
        auto rd = [&](char *buf, int len) {
            return useRecv ? recvline(sp.a, buf, len) : readline(sp.a, buf, len);
        };
        char buf[64];
        EXPECT_EQ(rd(buf, sizeof buf), 6);
        EXPECT_STREQ(buf, "first\n");
        EXPECT_EQ(rd(buf, 6), 4);  // len - 2 bytes at most
        EXPECT_STREQ(buf, "seco");
        EXPECT_EQ(rd(buf, 2), 1);  // too small for anything: empty text
        EXPECT_STREQ(buf, "");
        EXPECT_EQ(rd(buf, sizeof buf), 7);
        EXPECT_STREQ(buf, "ndline\n");
        EXPECT_EQ(rd(buf, sizeof buf), 1);  // the end after some bytes
        EXPECT_STREQ(buf, "x");
        EXPECT_EQ(rd(buf, sizeof buf), 0);  // the end before any byte
        EXPECT_EQ(rd(buf, sizeof buf), 0);
    }
    char buf[8];
    EXPECT_EQ(readline(-1, buf, sizeof buf), -1);
    EXPECT_EQ(recvline(-1, buf, sizeof buf), -1);
}

TEST(ConnectSocket, FirstAddressRefusesSecondConnects) {
    ScriptedServer server([](int, const std::string &) {});
    // Nothing listens on the server's port at another loopback address.
    std::string refusing = corvane::test::uniqueLoopback();
    ResultStatus st;
    int s = connect_socket_to(&st, "cam.test", server.port(), {addr(refusing), addr(server.address())});
    ASSERT_GE(s, 0) << st.message;
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(st.message, "");
    close(s);

    s = connect_socket_to(&st, "cam.test", server.port(), {addr(refusing)});
    EXPECT_EQ(s, -1);
    EXPECT_EQ(st.code, ECONNREFUSED);
    EXPECT_EQ(st.message, "Could not connect to 'cam.test:" + std::to_string(server.port()) +
                              "': " + std::strerror(ECONNREFUSED));
}

TEST(ConnectSocket, NamesThatDoNotResolveAndLiteralAddresses) {
    ResultStatus st;
    EXPECT_EQ(connect_socket(&st, "no-such-host.invalid", 80), -1);
    EXPECT_NE(st.code, 0);
    EXPECT_EQ(st.message.rfind("Could not resolve host 'no-such-host.invalid': ", 0), 0u) << st.message;

    ScriptedServer server([](int, const std::string &) {});
    int s = connect_socket(&st, server.address(), server.port());
    ASSERT_GE(s, 0) << st.message;
    EXPECT_EQ(st.code, 0);
    close(s);
}

TEST(HttpGet, RequestBytesCookieAndBody) {
    ScriptedServer server([](int fd, const std::string &) {
        sendAllBytes(fd,
                     "HTTP/1.1 200 OK\r\nX: 1\r\nSet-Cookie: PHPSESSID=abc123; path=/\r\n\r\nhello\r\nworld");
    });
    std::map<std::string, std::string> headers = {{"SOAPAction", "x"}, {"Accept", "*/*"}};
    std::string sid = "old";
    std::string body = "stale";
    ResultStatus st;
    performHTTPGET(&st, server.address(), server.port(), "/usr/banner-small.txt", &headers, &sid, &body);
    EXPECT_EQ(st.code, 0) << st.message;
    EXPECT_EQ(body, "hello\r\nworld");
    EXPECT_EQ(sid, "abc123");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "GET /usr/banner-small.txt HTTP/1.0\r\nHost: " + server.address() +
                  "\r\nCookie: PHPSESSID=old; path=/\r\nAccept: */*\r\nSOAPAction: x\r\n\r\n");

    // An empty identifier sends no cookie; a null body leaves the body unread.
    std::string none;
    performHTTPGET(&st, server.address(), server.port(), "/p", nullptr, &none, nullptr);
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(server.requests()[1], "GET /p HTTP/1.0\r\nHost: " + server.address() + "\r\n\r\n");
}

TEST(HttpGet, DefaultSessionIdentifierIsSentAndUpdated) {
    ScriptedServer server([](int fd, const std::string &) {
        sendAllBytes(fd, "HTTP/1.0 200 OK\r\nSet-Cookie: PHPSESSID=next\r\n\r\n");
    });
    setDefaultHttpSessionId("first");
    ResultStatus st;
    performHTTPGET(&st, server.address(), server.port(), "/", nullptr, nullptr, nullptr);
    EXPECT_EQ(st.code, 0);
    EXPECT_NE(server.requests()[0].find("Cookie: PHPSESSID=first; path=/\r\n"), std::string::npos);
    EXPECT_EQ(defaultHttpSessionId(), "next");
    setDefaultHttpSessionId("");
}

TEST(HttpGet, FailedAnswers) {
    struct Case {
        std::string answer;
        int code;
        std::string message;
    };
    std::vector<Case> cases = {
        {"HTTP/1.1 206 Partial Content\r\n\r\n", kResultSessionFailed,
         "Request failed. Server response: HTTP/1.1 206 Partial Content\r\n"},
        {"HTTP/1.0 302 Found\r\nLocation: /x\r\n\r\n", kResultSessionFailed,
         "Request failed. Server response: HTTP/1.0 302 Found\r\n"},
        {"HTTP/1.1 2000 OK\r\n\r\n", 0, ""},  // only the prefix is compared
    };
    std::string answer;
    std::mutex m;
    ScriptedServer server([&](int fd, const std::string &) {
        std::lock_guard<std::mutex> g(m);
        sendAllBytes(fd, answer);
    });
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> g(m);
            answer = c.answer;
        }
        ResultStatus st;
        std::string sid;
        performHTTPGET(&st, server.address(), server.port(), "/", nullptr, &sid, nullptr);
        EXPECT_EQ(st.code, c.code) << c.answer;
        EXPECT_EQ(st.message, c.message) << c.answer;
    }
    {
        std::lock_guard<std::mutex> g(m);
        answer = "";
    }
    ResultStatus st;
    std::string sid;
    performHTTPGET(&st, server.address(), server.port(), "/", nullptr, &sid, nullptr);
    EXPECT_EQ(st.code, kResultSessionFailed);
    EXPECT_EQ(st.message.rfind("Request for '" + server.address() + "' failed: ", 0), 0u) << st.message;
}

TEST(HttpGet, LineBreaksInTheRequestAreRefusedBeforeConnecting) {
    ScriptedServer server([](int fd, const std::string &) { sendAllBytes(fd, "HTTP/1.0 200 OK\r\n\r\n"); });
    std::map<std::string, std::string> evil = {{"X", "a\r\nCookie: stolen"}};
    std::string sid;
    ResultStatus st;
    performHTTPGET(&st, server.address(), server.port(), "/", &evil, &sid, nullptr);
    EXPECT_EQ(st.code, kResultSessionFailed);
    performHTTPGET(&st, server.address(), server.port(), "/a\nb", nullptr, &sid, nullptr);
    EXPECT_EQ(st.code, kResultSessionFailed);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpGet, PortZeroTakesTheInstalledDefault) {
    ScriptedServer server([](int fd, const std::string &) { sendAllBytes(fd, "HTTP/1.0 200 OK\r\n\r\nok"); });
    int port = server.port();
    setDefaultHttpPort([port] { return static_cast<unsigned>(port); });
    std::string body, sid;
    ResultStatus st;
    performHTTPGET(&st, server.address(), 0, "/", nullptr, &sid, &body);
    setDefaultHttpPort(nullptr);
    EXPECT_EQ(st.code, 0) << st.message;
    EXPECT_EQ(body, "ok");
}
