// Answer parsing: every result kind, the server's error answers, and answers
// of the wrong shape.
#include "client/qn_client.h"
#include "client/qn_client_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

using corvane::client::parseResponse;

// Stands before each path given to parse(), so the parser is handed a whole URL, as after a real
// request. No connection is made to it.
const std::string kBase = "http://127.0.0.1:8080";
// The charset parameter is part of the test: the answer must be taken as JSON although the header
// is longer than the bare media type.
const char *kJson = "application/json; charset=utf-8";

// Owns one result record and copies its code and message. The destructor frees the record along
// with the lists hanging from `data`, so pointers taken through str() or list() are good only
// while this object lives. It is handed round in a unique_ptr because a plain copy would destroy
// the same record twice.
struct Parsed {
    int32_t code = 0;
    std::string message;
    qn_result_t *record = nullptr;
    ~Parsed() {
        if (record != nullptr) qn_result_destroy(record);
    }
};

// Runs one body through parseResponse as if the server had just sent it. The record starts as a
// success with "No error", so a code of 10100 seen by a test was put there by the parser.
std::unique_ptr<Parsed> parse(const std::string &path, const std::string &body,
                              const char *contentType = kJson, long status = 200) {
    auto p = std::make_unique<Parsed>();
    p->record = qn_result_create(0, "No error");
    std::string url = kBase + path;
    parseResponse(p->record, url.c_str(), contentType, status, body);
    p->code = p->record->code;
    p->message = p->record->message;
    return p;
}

const char *str(const void *p) {
    return static_cast<const char *>(p);
}
// Keys and values are untyped pointers, so the caller has to know from the kind of answer which of
// them is a nested list. The const_cast only takes off the const that the parameter type added.
qn_kv_t **list(const void *p) {
    return static_cast<qn_kv_t **>(const_cast<void *>(p));
}

// Walks up to the null pointer that ends a list, and gives an empty vector for a null list. An
// absent key or value turns into "(null)", which keeps it apart from an empty string. The order is
// kept, so comparing with a Pairs value checks the order too.
std::vector<std::pair<std::string, std::string>> textPairs(qn_kv_t **l) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; l != nullptr && l[i] != nullptr; ++i)
        out.emplace_back(l[i]->key ? str(l[i]->key) : "(null)", l[i]->value ? str(l[i]->value) : "(null)");
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The HTTP status is 200 here, so the failure is found in the body alone. Each path belongs to
// another kind of request, yet the outcome is the same: the server's 401 is replaced by the
// library's 10100 and its "error" text becomes the message.
TEST(Parse, ServerErrorAnswersWhateverTheRequest) {
    for (const char *path : {"/api/call/getObjectList?type=role&token=t", "/api/snapshot?objid=1",
                             "/api/call/logout?token=x", "/elog-restful/api/v2/alertlog/eventList?"}) {
        auto p = parse(path, R"({"code":401,"error":"Unauthorized access"})");
        EXPECT_EQ(p->code, 10100) << path;
        EXPECT_EQ(p->message, "Unauthorized access") << path;
        EXPECT_EQ(p->record->data, nullptr);
    }
    // Without an "error" member the message is emptied. The "No error" that parse() put in must
    // not survive next to a failure code.
    auto noError = parse("/api/call/getObjectList?type=role", R"({"code":500})");
    EXPECT_EQ(noError->code, 10100);
    EXPECT_EQ(noError->message, "");
}

TEST(Parse, LoginPair) {
    auto info = parse("/api/call/getLoginInfo", R"({"loginInfo":{"encryptionKey":"K123"}})");
    ASSERT_EQ(info->code, 0);
    EXPECT_EQ(textPairs(info->record->data), (Pairs{{"encryptionKey", "K123"}}));

    // The role comes from info.role.obj or from a top-level DEFAULT_ROLE. When neither is there,
    // the pair is still delivered with an empty value, so a caller finds DEFAULT_ROLE in each of
    // these answers.
    struct Case {
        const char *body;
        const char *contentType;
        const char *role;
    } cases[] = {
        {R"({"code":200,"info":{"role":{"obj":"77"}}})", kJson, "77"},
        {R"({"DEFAULT_ROLE":"12"})", kJson, "12"},  // no "code" member is accepted
        {R"({"info":{}})", kJson, ""},
        {"not json at all", "text/html", ""},  // the login without JSON has an empty role
    };
    for (const auto &c : cases) {
        auto p = parse("/api/call/login", c.body, c.contentType);
        ASSERT_EQ(p->code, 0) << c.body;
        EXPECT_EQ(textPairs(p->record->data), (Pairs{{"DEFAULT_ROLE", c.role}})) << c.body;
    }
}

// Roles and sets become flat lists with the id as key and the name as value, in the order the
// server sent them.
TEST(Parse, RolesSetsAndServerInfo) {
    auto roles = parse("/api/call/getObjectList?type=role&token=abc",
                       R"({"list":[{"obj":"1","name":"Operators"},{"obj":"2","name":"Admins"}]})");
    ASSERT_EQ(roles->code, 0);
    EXPECT_EQ(textPairs(roles->record->data), (Pairs{{"1", "Operators"}, {"2", "Admins"}}));

    auto sets =
        parse("/api/call/getObjectList?type=set&roleid=1", R"({"LIST":[{"OBJ":"9","Name":"Lobby"}]})");
    ASSERT_EQ(sets->code, 0);  // member lookups ignore letter case
    EXPECT_EQ(textPairs(sets->record->data), (Pairs{{"9", "Lobby"}}));

    // The number 42 is not text, so "build" keeps its pair but has an empty value. A role's id is
    // stricter: a numeric "obj" there makes the whole answer an error, as the table of wrong
    // shapes shows.
    auto info = parse("/api/call/getVersionControlInformation?section=info",
                      R"({"section":{"info":{"version":"3.1","build":42}}})");
    ASSERT_EQ(info->code, 0);
    EXPECT_EQ(textPairs(info->record->data), (Pairs{{"version", "3.1"}, {"build", ""}}));
}

// An object is keyed by its id and its value is a nested list: first the attributes as sent, then
// the five fixed pairs. Here two attributes and five fixed pairs make seven. Only "otype" is in
// the answer, so the other four are filled with empty strings.
TEST(Parse, ObjectsAlwaysHaveTheFiveFixedAttributes) {
    auto p = parse("/api/call/getObjectList?withAttributes=true&setid=9",
                   R"({"list":[{"obj":"101","otype":"D","attributes":{"NAME":"Gate","POSITIONCTL":"1"}}]})");
    ASSERT_EQ(p->code, 0);
    // ASSERT rather than EXPECT, because the next lines index the first element and must not run
    // on an empty list.
    ASSERT_EQ(qn_kv_list_size(p->record->data), 1u);
    EXPECT_STREQ(str(p->record->data[0]->key), "101");
    EXPECT_EQ(textPairs(list(p->record->data[0]->value)), (Pairs{{"NAME", "Gate"},
                                                                 {"POSITIONCTL", "1"},
                                                                 {"otype", "D"},
                                                                 {"subtype", ""},
                                                                 {"protected", ""},
                                                                 {"permission", ""},
                                                                 {"credentials", ""}}));
}

// The tree nests role, then sets and objects, then their members. "role" in the body and roleid in
// the URL both say 2, so role 2 has four pairs (name, description, sets, objects) and roles 1 and
// 3 have only the first two.
TEST(Parse, ResourceTreeExpandsOnlyTheRequestedRole) {
    const char *body = R"({
      "role": {"obj": "2"},
      "roles": {"1": {"obj": "1", "name": "A", "description": "first"},
                "2": {"obj": "2", "name": "B", "description": "second"},
                "3": {"obj": "3", "name": "C", "description": "third"}},
      "sets": {"10": {"obj": "10", "name": "Lobby", "objects": ["101", "102"]}},
      "objects": {"101": {"obj": "101", "name": "Door", "attributes": {"NAME": "Door"}},
                  "102": {"obj": "102", "name": "Hall", "attributes": {}}}})";
    auto p = parse("/api/call/getResourceTree?roleid=2", body);
    ASSERT_EQ(p->code, 0) << p->message;
    qn_kv_t **tree = p->record->data;
    ASSERT_EQ(qn_kv_list_size(tree), 3u);
    for (size_t i = 0; i < 3; ++i) {
        qn_kv_t **role = list(tree[i]->value);
        bool asked = std::strcmp(str(tree[i]->key), "2") == 0;
        ASSERT_EQ(qn_kv_list_size(role), asked ? 4u : 2u) << str(tree[i]->key);
        EXPECT_STREQ(str(role[0]->key), "name");
        EXPECT_STREQ(str(role[1]->key), "description");
    }
    // Role 2 is the second entry both in the order sent and in key order.
    qn_kv_t **b = list(tree[1]->value);
    EXPECT_STREQ(str(b[2]->key), "sets");
    qn_kv_t **sets = list(b[2]->value);
    ASSERT_EQ(qn_kv_list_size(sets), 1u);
    EXPECT_STREQ(str(sets[0]->key), "10");
    qn_kv_t **set = list(sets[0]->value);
    EXPECT_EQ(textPairs(set).front(), (std::pair<std::string, std::string>{"name", "Lobby"}));
    // Inside a set the pairs run from name to id, the other way round from the role list. The set
    // itself holds only the ids 101 and 102; the names are looked up in the answer's "objects"
    // member.
    EXPECT_EQ(textPairs(list(set[1]->value)), (Pairs{{"Door", "101"}, {"Hall", "102"}}));
    // Besides the short name and id pairs within each set, the role carries its objects once more
    // with their full attribute lists.
    EXPECT_STREQ(str(b[3]->key), "objects");
    qn_kv_t **objects = list(b[3]->value);
    ASSERT_EQ(qn_kv_list_size(objects), 2u);
    EXPECT_EQ(qn_kv_list_size(list(objects[1]->value)), 5u);  // no attributes, still the five fixed pairs
}

// Pins the process's time zone, so the expected local times are the same on every machine. TZ is
// shared by the whole process, so TearDown has to put back what it found or later tests would run
// in this zone.
class LocalZone : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value is copied into a string before setenv runs, since the pointer from getenv may
        // refer to storage that setenv changes.
        const char *old = std::getenv("TZ");
        saved_ = old ? old : "";
        // Tells an unset TZ from one set to an empty string. The two can mean different zones, so
        // TearDown must restore the right one.
        hadZone_ = old != nullptr;
        setenv("TZ", "XST-05:30", 1);  // five and a half hours east of UTC, no tzdata needed
        // Functions such as localtime_r need not reread TZ by themselves. Without tzset the change
        // might not take effect, here or in TearDown.
        tzset();
    }
    void TearDown() override {
        if (hadZone_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool hadZone_ = false;
};

// Times arrive in milliseconds and leave as local text: 1767323045000 ms is 03:04:05 UTC, and 5 h
// 30 min more gives 08:34:05. "to" lies 90 s after "from", hence the length 00:01:30. The objId is
// lifted out of the nested "object", and the tags 3 and 4 are joined by a comma.
TEST_F(LocalZone, EventsInTheDeviceTimeZone) {
    // 2026-01-02 03:04:05 UTC = 1767323045 s.
    const char *body = R"([
      {"eventId":"4000000001","message":"Door forced","note":"n","bgColor":"#FF0000",
       "from":1767323045000,"when":1767323050000,"to":1767323135000,
       "object":{"objId":"101"},"tagList":[3,4]},
      {"EVENTID":"7","tagList":[]}])";
    auto p = parse("/elog-restful/api/v2/alertlog/eventList?role_id=1&filter=%7B%7D", body);
    ASSERT_EQ(p->code, 0) << p->message;
    qn_kv_t **events = p->record->data;
    ASSERT_EQ(qn_kv_list_size(events), 2u);
    // 4000000001 is above the signed 32-bit limit of 2147483647 but below 4294967295, so reading
    // the id as a signed number would fail here.
    EXPECT_EQ(*static_cast<uint32_t *>(events[0]->key), 4000000001u);  // an integer key, not text
    EXPECT_EQ(textPairs(list(events[0]->value)), (Pairs{{"eventId", "4000000001"},
                                                        {"message", "Door forced"},
                                                        {"note", "n"},
                                                        {"bgColor", "#FF0000"},
                                                        {"from", "2026-01-02 08:34:05"},
                                                        {"when", "2026-01-02 08:34:10"},
                                                        {"to", "2026-01-02 08:35:35"},
                                                        {"objId", "101"},
                                                        {"length", "00:01:30"},
                                                        {"tagList", "3,4"}}));
    // This event gives little more than its id, in another letter case. All ten pairs are still
    // present under their usual names and in their usual order; the missing ones are empty, except
    // the length, which is 00:00:00.
    EXPECT_EQ(*static_cast<uint32_t *>(events[1]->key), 7u);
    EXPECT_EQ(textPairs(list(events[1]->value)), (Pairs{{"eventId", "7"},
                                                        {"message", ""},
                                                        {"note", ""},
                                                        {"bgColor", ""},
                                                        {"from", ""},
                                                        {"when", ""},
                                                        {"to", ""},
                                                        {"objId", ""},
                                                        {"length", "00:00:00"},
                                                        {"tagList", ""}}));
}

// Lengths are in whole seconds: 1000 to 1999 ms gives 00:00:00. The largest that fits is 359999 s,
// or 99:59:59; one second more gives an empty string, as does a negative span. A "from" of 0 is a
// real time, not a missing one, as the first row shows.
TEST(Parse, EventLengthTable) {
    struct Case {
        long long fromMs, toMs;
        const char *length;
    } cases[] = {
        {0, 90'000, "00:01:30"},
        {1000, 1999, "00:00:00"},
        {0, 99LL * 3600'000 + 59 * 60'000 + 59'000, "99:59:59"},
        {0, 100LL * 3600'000, ""},  // beyond two digits of hours
        {5000, 1000, ""},           // ends before it starts
    };
    for (const auto &c : cases) {
        std::string body = R"([{"eventId":"1","from":)" + std::to_string(c.fromMs) + R"(,"to":)" +
                           std::to_string(c.toMs) + "}]";
        auto p = parse("/elog-restful/api/v2/alertlog/eventList?", body);
        ASSERT_EQ(p->code, 0);
        qn_kv_t **fields = list(p->record->data[0]->value);
        // Index 8 is "length" in the fixed order of event pairs. Only this field is compared, and
        // it does not depend on the zone, so the test can do without the LocalZone fixture.
        EXPECT_STREQ(str(fields[8]->value), c.length) << c.fromMs << ".." << c.toMs;
    }
}

// A good answer is an array of events. An object in its place is an error, with its own "error"
// text as the message or a fixed sentence when it has none.
TEST(Parse, EventsErrors) {
    auto withError = parse("/elog-restful/api/v2/alertlog/eventList?", R"({"error":"no such role"})");
    EXPECT_EQ(withError->code, 10100);
    EXPECT_EQ(withError->message, "no such role");
    auto plain = parse("/elog-restful/api/v2/alertlog/eventList?", R"({"x":1})");
    EXPECT_EQ(plain->message, "Fail to get events");
    // The id is needed for the key. An event without it fails the whole answer and leaves `data`
    // null, while other members may be left out.
    auto noId = parse("/elog-restful/api/v2/alertlog/eventList?", R"([{"message":"m"}])");
    EXPECT_EQ(noId->code, 10100);
    EXPECT_EQ(noId->record->data, nullptr);
}

TEST(Parse, MediaUrlSnapshotAndNewObject) {
    auto url = parse("/api/call/authorizationManager?return=mediastreamauth&streamtype=live&objid=5",
                     R"({"result":{"url":"rtsp://h/live?objid=5","authid":"abc"}})");
    ASSERT_EQ(url->code, 0);
    ASSERT_EQ(qn_kv_list_size(url->record->data), 1u);
    // There is only one thing to deliver, so the pair has no key. The value is the server's url
    // with its authid appended as one more query parameter.
    EXPECT_EQ(url->record->data[0]->key, nullptr);
    EXPECT_STREQ(str(url->record->data[0]->value), "rtsp://h/live?objid=5&authorizationid=abc");

    // The length 6 has to be given: built from the literal alone, the string would stop at the NUL
    // and hold two bytes.
    std::string jpeg("\xFF\xD8\x00\x01\xFF\xD9", 6);  // binary with an embedded NUL
    auto snap = parse("/api/snapshot?objid=5&downscale", jpeg, "image/jpeg");
    ASSERT_EQ(snap->code, 0);
    // For a snapshot the key is the byte count as an int32 and the value is raw data. It must be
    // read by that count, not up to a NUL, so the test uses memcmp.
    EXPECT_EQ(*static_cast<int32_t *>(snap->record->data[0]->key), 6);
    EXPECT_EQ(std::memcmp(snap->record->data[0]->value, jpeg.data(), 6), 0);

    // An empty picture is reported as an error even with status 200 and the right content type, so
    // a successful snapshot here always has bytes.
    auto empty = parse("/api/snapshot?objid=5", "", "image/jpeg");
    EXPECT_EQ(empty->code, 10100);
    EXPECT_EQ(empty->message, "Server return no data");

    // Here a numeric "obj" is accepted and turned into text.
    auto added = parse("/api/call/addObject", R"({"obj":1234})");
    ASSERT_EQ(added->code, 0);
    EXPECT_EQ(textPairs(added->record->data), (Pairs{{"objid", "1234"}}));
    // A body that is not JSON still counts as success for this request, so callers must expect
    // code 0 together with null `data`.
    auto notJson = parse("/api/call/addObject", "ok", "text/plain");
    EXPECT_EQ(notJson->code, 0);
    EXPECT_EQ(notJson->record->data, nullptr);
}

// Collects the library's diagnostic lines while it lives.
class DiagnosticLines {
  public:
    // The handler finds its collector through the user pointer, so the object must stay at the
    // same address from here until the destructor clears the handler.
    DiagnosticLines() {
        qn_client_set_log_handler(
            [](int, const char *line, void *user) {
                static_cast<DiagnosticLines *>(user)->lines_.push_back(line);
            },
            this);
    }
    // Stops further lines from reaching a dead object. The handler is cleared, not set back to an
    // earlier one, so two collectors cannot be nested.
    ~DiagnosticLines() { qn_client_set_log_handler(nullptr, nullptr); }
    // Compares the whole line, including the newline at its end, so the expected strings must
    // carry one too.
    bool has(const std::string &line) const {
        for (const std::string &l : lines_)
            if (l == line) return true;
        return false;
    }
    std::string all() const {
        std::string out;
        for (const std::string &l : lines_) out += l;
        return out;
    }

  private:
    std::vector<std::string> lines_;
};

TEST(Parse, AnswersWithoutDataAreOkAndOnlyLogged) {
    struct Case {
        const char *path;
        const char *body;
        const char *contentType;
        const char *logged;  // the diagnostic line, or null when the body is not written
    } cases[] = {
        {"/api/call/getObjectList?type=user&token=t", R"({"code":200,"list":[{"obj":"5","name":"op"}]})",
         kJson, "Users info: {\"code\":200,\"list\":[{\"obj\":\"5\",\"name\":\"op\"}]}\n"},
        {"/ptz/cgi-bin/send_message.pl?data=%7B%7D&token=t", "OK", "text/plain", "PTZ data: OK\n"},
        {"/elog-restful/api/v2/alertlog/event/12/do-action/ack?roleid=1", R"({"code":200})", kJson,
         "event do-action: {\"code\":200}\n"},
        {"/api/call/logout?token=t", R"({"code":200})", kJson, nullptr},
        {"/api/call/setAttributes", R"({"code":200,"obj":"9"})", kJson, nullptr},
    };
    for (const auto &c : cases) {
        // Made before the parse, because the lines arrive during that call, and made anew for each
        // row, so a line from an earlier row cannot satisfy a later one.
        DiagnosticLines diagnostics;
        auto p = parse(c.path, c.body, c.contentType);
        EXPECT_EQ(p->code, 0) << c.path << ": " << p->message;
        EXPECT_EQ(p->message, "No error") << c.path;
        EXPECT_EQ(p->record->data, nullptr) << c.path;
        if (c.logged != nullptr) {
            EXPECT_TRUE(diagnostics.has(c.logged)) << c.path << " logged:\n" << diagnostics.all();
        }
    }
    // The users list still reads JSON: another answer is an error, not an empty success.
    auto page = parse("/api/call/getObjectList?type=user", "<html>", "text/html");
    EXPECT_EQ(page->code, 10100);
    EXPECT_EQ(page->record->data, nullptr);
}

// Four kinds of failure are told apart: a body labelled JSON that does not parse, a body not
// labelled JSON, valid JSON whose members are missing or of the wrong type, and an HTTP error
// status. Each gives 10100 and null `data`, so a caller never sees a half-built list.
TEST(Parse, WrongShapesAndNonJsonAreErrorsNeverCrashes) {
    struct Case {
        const char *path;
        const char *body;
        const char *contentType;
        const char *messageStart;
    } cases[] = {
        {"/api/call/getObjectList?type=role", "{broken", kJson, "JSON parse failed: {broken"},
        {"/api/call/getObjectList?type=role", "", kJson, "JSON parse failed: "},
        {"/api/call/getObjectList?type=role", "<html>", "text/html",
         "Could not parse returned data. Is it valid JSON?: <html>"},
        {"/api/call/getObjectList?type=role", R"({"list":{"obj":"1"}})", kJson, "Unexpected answer"},
        {"/api/call/getObjectList?type=role", R"({"list":[{"name":"x"}]})", kJson, "Unexpected answer"},
        {"/api/call/getObjectList?type=role", R"({"list":[{"obj":1,"name":"x"}]})", kJson,
         "Unexpected answer"},
        {"/api/call/getObjectList?type=set", R"([1,2,3])", kJson, "Unexpected answer"},
        {"/api/call/getObjectList?withAttributes=true", R"({"list":[{"obj":"1"}]})", kJson,
         "Unexpected answer"},
        {"/api/call/getObjectList?withAttributes=true", R"({"list":[{"obj":"1","attributes":[]}]})", kJson,
         "Unexpected answer"},
        {"/api/call/getResourceTree", R"({"roles":[],"role":{}})", kJson, "Unexpected answer"},
        {"/api/call/getResourceTree",
         R"({"roles":{"1":{"obj":"1"}},"role":{"obj":"1"},"sets":{"9":{"obj":"9"}},"objects":{}})", kJson,
         "Unexpected answer"},
        {"/api/call/getLoginInfo", R"({"loginInfo":{"encryptionKey":5}})", kJson, "Unexpected answer"},
        {"/api/call/getLoginInfo", R"("just a string")", kJson, "Unexpected answer"},
        {"/api/call/authorizationManager?x", R"({"result":"rtsp://x"})", kJson, "Unexpected answer"},
        {"/api/call/getVersionControlInformation?section=info", R"({"section":{}})", kJson,
         "Unexpected answer"},
        {"/api/snapshot?objid=404", "<html>Not Found</html>", "text/html", "HTTP error 404"},
    };
    for (const auto &c : cases) {
        // The expected message picks the status: only the "HTTP error" row is sent with 404. Its
        // body is HTML as well, so the row also shows that the status is reported rather than the
        // wrong content type.
        auto p = parse(c.path, c.body, c.contentType, std::strstr(c.messageStart, "HTTP error") ? 404 : 200);
        EXPECT_EQ(p->code, 10100) << c.path << " " << c.body;
        // rfind with position 0 can match only at the very start, so it returns 0 when the message
        // begins with the expected text and npos otherwise.
        EXPECT_EQ(p->message.rfind(c.messageStart, 0), 0u) << c.path << " " << c.body << " -> " << p->message;
        EXPECT_EQ(p->record->data, nullptr) << c.path << " " << c.body;
    }
}

// The message for a non-JSON answer quotes the body. With 5242880 bytes of it, the quotation has
// to be cut for the message to stay below 4096.
TEST(Parse, HugeBodiesAreQuotedShortAndUnknownPathsGiveNoData) {
    std::string huge(5 * 1024 * 1024, 'x');
    auto p = parse("/api/call/getObjectList?type=role", huge, "text/plain");
    EXPECT_EQ(p->code, 10100);
    EXPECT_LT(p->message.size(), 4096u);

    auto unknown = parse("/some/other/path", R"({"a":1})");
    EXPECT_EQ(unknown->code, 0);
    EXPECT_EQ(unknown->record->data, nullptr);

    // parse() always builds a URL, so the null URL needs a direct call and the record has to be
    // destroyed by hand.
    qn_result_t *r = qn_result_create(0, "No error");
    parseResponse(r, nullptr, kJson, 200, "{}");
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(r->data, nullptr);
    qn_result_destroy(r);
}

}  // namespace
