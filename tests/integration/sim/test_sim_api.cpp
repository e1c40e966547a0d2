// The simulator's request interface and alert log, exercised with libcurl
// and an independent digest computation.
#include "sim_fixture.h"

#include <set>
#include <vector>

namespace corvane::test {
namespace {

// A missing or non-string member gives a visible marker instead of a null pointer, so a failed
// comparison prints something readable. The result is a copy and outlives the parsed tree.
std::string text(const cJSON *parent, const char *name) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(parent, name);
    return cJSON_IsString(item) ? item->valuestring : "<missing>";
}

// Reads the code inside the JSON body, which the tests check separately from the HTTP status. A
// body that is not JSON, or has no numeric code, gives -1.
int code(const HttpResult &r) {
    auto json = parseJson(r.body);
    const cJSON *c = cJSON_GetObjectItemCaseSensitive(json.get(), "code");
    return cJSON_IsNumber(c) ? c->valueint : -1;
}

// The order of the reply is kept, so comparing against a vector checks the order as well as the
// content. A reply without a list gives an empty vector.
std::vector<std::string> listIds(const HttpResult &r) {
    std::vector<std::string> ids;
    auto json = parseJson(r.body);
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(json.get(), "list"))
        ids.push_back(text(item, "obj"));
    return ids;
}

using Login = SimFixture;

// Logs in as both users in one simulator and checks the role each session starts with, then that
// the token works by query and by cookie.
TEST_F(Login, DigestOfTheRightPasswordOpensASessionWithTheDefaultRole) {
    auto admin = login("admin", "admin");
    ASSERT_TRUE(admin) << lastAnswer.body;
    auto json = parseJson(lastAnswer.body);
    EXPECT_EQ(text(cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "info"), "role"), "obj"), "21");
    EXPECT_EQ(call("/api/call/getObjectList?type=role", *admin).status, 200);

    auto op = login("operator", "operator");
    ASSERT_TRUE(op);
    // Assigning a new root frees the administrator's tree, so no pointer into it may be kept past
    // this line.
    json = parseJson(lastAnswer.body);
    EXPECT_EQ(text(cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "info"), "role"), "obj"), "22");

    // The session token is also accepted from the cookie alone.
    HttpCall byCookie;
    // The request is built by hand because call() would add the token to the query, and the cookie
    // would then not be tested alone.
    byCookie.url = https("/api/call/getObjectList?type=role");
    byCookie.caFile = sim->caFile();
    byCookie.cookie = "token=" + *op;
    HttpResult r = perform(byCookie);
    EXPECT_EQ(r.status, 200);
    // The operator sees just its own role, although role 21 exists too.
    EXPECT_EQ(listIds(r), std::vector<std::string>{"22"});

    // Every key is fresh and comes with its own token.
    auto [key1, token1] = loginInfo();
    auto [key2, token2] = loginInfo();
    EXPECT_EQ(key1.size(), 64u);
    EXPECT_NE(key1, key2);
    EXPECT_NE(token1, token2);
}

// Each refusal changes one element of a correct login: the password's case, the user, the token,
// the freshness of the key or the shape of the digest.
TEST_F(Login, WrongCredentialsUnknownUsersAndReplayedKeysAreRefused) {
    EXPECT_FALSE(login("admin", "Admin"));
    EXPECT_EQ(lastAnswer.status, 401);
    EXPECT_EQ(code(lastAnswer), 401);
    EXPECT_FALSE(login("nobody", "admin"));
    EXPECT_EQ(code(lastAnswer), 401);

    // A digest built for one key proves nothing twice, and a key is bound to
    // the token it came with.
    auto [key, token] = loginInfo();
    // The form is built here rather than by login(), which fetches a new key on each call and so
    // could not send one digest several times.
    const std::string credentials = "name=admin&credentials=" + sha512Hex(key + sha512Hex("admin") + key);
    auto [otherKey, otherToken] = loginInfo();
    // The order of these three posts matters. The first uses a foreign token and must fail; the
    // second shows that this failure did not use up the key; the third repeats the accepted
    // request and must fail because the key is now spent.
    EXPECT_EQ(code(post("/api/call/login", credentials, otherToken)), 401);
    EXPECT_EQ(code(post("/api/call/login", credentials, token)), 200);
    EXPECT_EQ(code(post("/api/call/login", credentials, token)), 401);

    // Key only before the password digest, not around it.
    auto [key3, token3] = loginInfo();
    EXPECT_EQ(code(post("/api/call/login", "name=admin&credentials=" + sha512Hex(key3 + sha512Hex("admin")),
                        token3)),
              401);
    // A login sent without its form (as a GET without a token) is a bad request.
    EXPECT_EQ(get(https("/api/call/login"), sim->caFile()).status, 400);

    auto counters = parseJson(sim->control("GET", "/_control/counters"));
    // The simulator is started afresh for this test, so its one accepted login is the whole count.
    // Five digests were refused above; the check asks for at least four.
    EXPECT_EQ(cJSON_GetObjectItem(counters.get(), "logins")->valueint, 1);
    EXPECT_GE(cJSON_GetObjectItem(counters.get(), "failed_logins")->valueint, 4);
}

// Covers three ways of not being logged in: an invented token, a token from getLoginInfo that
// never completed a login, and no token at all.
TEST_F(Login, EverySessionCallNeedsALoggedInToken) {
    auto [key, pendingToken] = loginInfo();
    // The paths are a mix of those with and without a query, and one ends in a bare "?". call()
    // joins the token with "?" or "&" accordingly. A new session endpoint should be added to this
    // list.
    const char *paths[] = {
        "/api/call/getObjectList?type=role",
        "/api/call/getResourceTree",
        "/api/call/getVersionControlInformation?section=info",
        "/api/call/authorizationManager?return=mediastreamauth&streamtype=live&objid=101",
        "/api/call/logout",
        "/api/snapshot?objid=101",
        "/ptz/cgi-bin/send_message.pl?data=x",
        "/elog-restful/api/v2/alertlog/eventList?",
    };
    for (const char *path : paths) {
        // The pending token is one the simulator itself issued, so the check must look at the
        // login state and not just at whether the token is known.
        for (const std::string &token : {std::string("nonsense"), pendingToken}) {
            HttpResult r = call(path, token);
            EXPECT_EQ(r.status, 401) << path;
            EXPECT_EQ(code(r), 401) << path;
            EXPECT_EQ(r.contentType, "application/json") << path;
            auto json = parseJson(r.body);
            EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(json.get(), "error"))) << path;
        }
        // Sent through get(), which adds neither a token nor a cookie.
        EXPECT_EQ(get(https(path), sim->caFile()).status, 401) << path;
    }

    auto token = login("admin", "admin");
    ASSERT_TRUE(token);
    EXPECT_EQ(call("/api/call/logout", *token).status, 200);
    // The same token that was accepted for the logout must be refused right after it.
    EXPECT_EQ(call("/api/call/getObjectList?type=role", *token).status, 401);
}

using Catalogue = SimFixture;

// Both sessions are open at once, so the differing answers come from the token and not from
// whoever logged in last.
TEST_F(Catalogue, RolesSetsUsersAndObjectsFollowTheUsersRoles) {
    auto admin = login("admin", "admin");
    auto op = login("operator", "operator");
    ASSERT_TRUE(admin && op);
    EXPECT_EQ(listIds(call("/api/call/getObjectList?type=role", *admin)),
              (std::vector<std::string>{"21", "22"}));
    EXPECT_EQ(listIds(call("/api/call/getObjectList?type=set&roleid=22", *op)),
              (std::vector<std::string>{"31", "33"}));
    // The three errors are kept apart: 403 for a role that exists but is not the operator's, 404
    // for a role that does not exist, and 400 for an unknown list type.
    EXPECT_EQ(call("/api/call/getObjectList?type=set&roleid=21", *op).status, 403);
    EXPECT_EQ(call("/api/call/getObjectList?type=set&roleid=99", *op).status, 404);
    EXPECT_EQ(call("/api/call/getObjectList?type=nothing", *op).status, 400);

    HttpResult users = call("/api/call/getObjectList?type=user", *admin);
    EXPECT_EQ(listIds(users), (std::vector<std::string>{"11", "12"}));
    // Searches the raw body, so the word may not appear at any depth, neither as a member name nor
    // as a value.
    EXPECT_EQ(users.body.find("password"), std::string::npos);

    HttpResult objects = call("/api/call/getObjectList?withAttributes=true&setid=31", *op);
    EXPECT_EQ(listIds(objects), (std::vector<std::string>{"101", "102", "201"}));
    auto json = parseJson(objects.body);
    // Index 2 is object 201, which relies on the order checked just above.
    const cJSON *door = cJSON_GetArrayItem(cJSON_GetObjectItem(json.get(), "list"), 2);
    EXPECT_EQ(text(door, "otype"), "X");
    EXPECT_EQ(text(door, "subtype"), "D");
    EXPECT_EQ(text(cJSON_GetObjectItem(door, "attributes"), "NAME"), "Lobby Door");
    EXPECT_EQ(text(cJSON_GetObjectItem(door, "attributes"), "OBJID"), "201");
    EXPECT_EQ(call("/api/call/getObjectList?withAttributes=true&setid=32", *op).status, 403);
}

// The administrator asks for role 22 while its default is 21, so the reply has to follow the
// parameter rather than the session.
TEST_F(Catalogue, ResourceTreeNamesTheAskedRoleWithItsSetsAndObjects) {
    auto admin = login("admin", "admin");
    ASSERT_TRUE(admin);
    HttpResult r = call("/api/call/getResourceTree?roleid=22", *admin);
    ASSERT_EQ(r.status, 200);
    auto json = parseJson(r.body);
    EXPECT_EQ(text(cJSON_GetObjectItem(json.get(), "role"), "obj"), "22");
    // The list of roles still covers both of the administrator's roles, even though sets and
    // objects are narrowed to the one asked for.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(json.get(), "roles")), 2);
    const cJSON *sets = cJSON_GetObjectItem(json.get(), "sets");
    ASSERT_EQ(cJSON_GetArraySize(sets), 2);
    // Sets and objects are JSON objects keyed by identifier, not arrays, so they are looked up by
    // name. cJSON_GetArraySize counts the members of an object as well.
    const cJSON *lobby = cJSON_GetObjectItem(sets, "31");
    EXPECT_EQ(text(lobby, "name"), "Lobby");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(lobby, "objects")), 3);
    const cJSON *objects = cJSON_GetObjectItem(json.get(), "objects");
    EXPECT_EQ(text(cJSON_GetObjectItem(objects, "102"), "name"), "Lobby PTZ");
    EXPECT_EQ(text(cJSON_GetObjectItem(cJSON_GetObjectItem(objects, "102"), "attributes"), "POSITIONCTL"),
              "ptz");
    EXPECT_EQ(cJSON_GetObjectItem(objects, "103"), nullptr);  // only objects of the role's sets

    HttpResult info = call("/api/call/getVersionControlInformation?section=info", *admin);
    // This frees the tree that sets, lobby and objects point into; they must not be used below.
    json = parseJson(info.body);
    EXPECT_EQ(text(cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), "section"), "info"), "version"),
              "3.4.1");
}

// Changes the catalogue through the session interface and reads it back with a separate request,
// so the checks see stored state and not just an accepting reply.
TEST_F(Catalogue, SetAttributesAndAddObjectChangeTheCatalogue) {
    auto admin = login("admin", "admin");
    ASSERT_TRUE(admin);
    // The ampersand in the name is deliberate test data: encoded as "%26" it stays inside the
    // attributes field, while a raw one would end the field there.
    const std::string attrs = urlEncode(R"({"NAME":"Lobby & Hall","ARCHSTATE":"off"})");
    EXPECT_EQ(code(post("/api/call/setAttributes", "obj=101&attributes=" + attrs, *admin)), 200);
    auto json = parseJson(call("/api/call/getObjectList?withAttributes=true&setid=31", *admin).body);
    const cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItem(json.get(), "list"), 0);
    EXPECT_EQ(text(cJSON_GetObjectItem(first, "attributes"), "NAME"), "Lobby & Hall");
    EXPECT_EQ(text(cJSON_GetObjectItem(first, "attributes"), "ARCHSTATE"), "off");

    // In order: attributes that are not JSON, an empty attribute object, no attributes field, and
    // an object that does not exist. The last one uses valid attributes, so the 404 can only come
    // from the identifier.
    const std::pair<std::string, unsigned> bad[] = {
        {"obj=101&attributes=" + urlEncode("{broken"), 400},
        {"obj=101&attributes=" + urlEncode("{}"), 400},
        {"obj=101", 400},
        {"obj=999&attributes=" + attrs, 404},
    };
    for (const auto &[body, status] : bad)
        EXPECT_EQ(post("/api/call/setAttributes", body, *admin).status, status) << body;

    const std::string device =
        urlEncode(R"({"MEDIA_FORMAT":"h264","NAME":"Phone","HWID":"hw-1","FRAMERATE":"30"})");
    HttpResult added = post("/api/call/addObject", "type=camera&attributes=" + device, *admin);
    ASSERT_EQ(code(added), 200) << added.body;
    // The parsed tree is a temporary that dies at the end of this statement; text() returns a
    // copy, so the identifier stays valid.
    const std::string obj = text(parseJson(added.body).get(), "obj");
    // Passes when no character is a non-digit. The "<missing>" marker fails here, so an absent
    // identifier is caught too.
    EXPECT_EQ(obj.find_first_not_of("0123456789"), std::string::npos);
    // Registering the same hardware again keeps the object.
    EXPECT_EQ(
        text(parseJson(post("/api/call/addObject", "type=camera&attributes=" + device, *admin).body).get(),
             "obj"),
        obj);
    // Matches the raw text, so it depends on the reply being written without a space after the
    // colon. Quoting the identifier keeps 20 from matching 201.
    EXPECT_NE(
        call("/api/call/getObjectList?withAttributes=true", *admin).body.find("\"obj\":\"" + obj + "\""),
        std::string::npos);
    // The attributes are the ones accepted above, so the refusal is due to the type.
    EXPECT_EQ(post("/api/call/addObject", "type=door&attributes=" + device, *admin).status, 400);
}

// Clients tell live from archive by the text "start" in the URL, so the test looks for it in
// archive URLs and for its absence in live ones.
TEST_F(Catalogue, AuthorizationManagerHandsOutLiveAndArchiveUrls) {
    auto op = login("operator", "operator");
    ASSERT_TRUE(op);
    // Returns either the URL or a text such as "status 403", so that one string comparison covers
    // success and failure. The authid is written only when the caller passes a pointer.
    auto url = [&](const std::string &query, std::string *authid = nullptr) {
        HttpResult r = call("/api/call/authorizationManager?return=mediastreamauth&" + query, *op);
        auto json = parseJson(r.body);
        const cJSON *result = cJSON_GetObjectItem(json.get(), "result");
        if (authid != nullptr) *authid = text(result, "authid");
        return r.status == 200 ? text(result, "url") : "status " + std::to_string(r.status);
    };
    std::string liveId, archiveId;
    const std::string live = url("streamtype=live&objid=101&audioobjid=301&transcode=low", &liveId);
    // rfind with position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(live.rfind("rtsp://" + sim->address(), 0), 0u) << live;
    EXPECT_NE(live.find('?'), std::string::npos);
    EXPECT_EQ(live.find("start"), std::string::npos);
    EXPECT_NE(live.find("transcode"), std::string::npos) << "clients read the transcoding from the URL";
    EXPECT_FALSE(liveId.empty());

    // Texts of the caller must not make a live URL look like an archive one.
    for (const char *query :
         {"transcode=restart", "dimensions=start", "transcode=%26start%3D1&dimensions=1x1"}) {
        const std::string other = url(std::string("streamtype=live&objid=102&") + query);
        EXPECT_EQ(other.rfind("rtsp://", 0), 0u) << query << ": " << other;
        EXPECT_EQ(other.find("start"), std::string::npos) << query << ": " << other;
    }

    const std::string archive =
        url("streamtype=archive&objid=101&time_start=2026-01-02_03-04-05&time_end=2026-01-02_03-14-05",
            &archiveId);
    EXPECT_NE(archive.find("start"), std::string::npos) << archive;
    EXPECT_NE(archive.find('?'), std::string::npos);
    // The two grants are for the same camera, so the identifier has to differ per grant and not
    // per object.
    EXPECT_NE(liveId, archiveId);

    // Covers missing, unknown and unsuitable objects, then archive ranges that lack an end, are
    // not in the date format, or end a day before they start, and last an unknown stream type.
    const std::pair<std::string, std::string> bad[] = {
        {"streamtype=live", "status 400"},
        {"streamtype=live&objid=999", "status 404"},
        {"streamtype=live&objid=201", "status 404"},  // a door has no video
        {"streamtype=live&objid=103", "status 403"},  // not in the operator's sets
        {"streamtype=archive&objid=101&time_start=2026-01-02_03-04-05", "status 400"},
        {"streamtype=archive&objid=101&time_start=yesterday&time_end=today", "status 400"},
        {"streamtype=archive&objid=101&time_start=2026-01-02_03-04-05&time_end=2026-01-01_03-04-05",
         "status 400"},
        {"streamtype=other&objid=101", "status 400"},
    };
    for (const auto &[query, want] : bad) EXPECT_EQ(url(query), want) << query;
}

using AlertLog = SimFixture;

// The event list is a bare array at the top level, unlike the object lists. The loop also walks
// the members of an error object, each giving "<missing>", so such a reply does not pass for an
// empty page.
std::vector<std::string> eventIds(const HttpResult &r) {
    std::vector<std::string> ids;
    auto json = parseJson(r.body);
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, json.get()) ids.push_back(text(item, "eventId"));
    return ids;
}

// Builds the whole filter, already encoded for a query. objids is pasted in unchanged, so the
// caller supplies the quotes, as in "101","103"; sortAsc is likewise pasted as a bare JSON true or
// false.
std::string filterFor(const std::string &objids, int pageSize, int page, const char *sortAsc = "false") {
    return urlEncode(
        R"({"filter":{"objid":[)" + objids +
        R"(]},"output":{"properties":false,"witnesses":false,"useractions":false,"history":false,)"
        R"("objinfo":false,"mediasize":false},"pagebreak":{"pagesize":)" +
        std::to_string(pageSize) + ",\"page\":" + std::to_string(page) + R"(,"sort":"EVENTID","sortasc":)" +
        sortAsc + "}}");
}

// Twelve events alternate between two cameras, so lobby holds the six of camera 101 in the order
// they were added, lobby[5] being the newest.
TEST_F(AlertLog, FilterPagesThroughTheObjectsEventsNewestFirst) {
    std::vector<std::string> lobby;
    for (int i = 0; i < 12; ++i) {
        // Every event gets the same times, so the expected order can only come from the event
        // identifiers.
        const char *obj = i % 2 == 0 ? "101" : "103";
        auto added =
            parseJson(sim->control("POST", "/_control/events",
                                   std::string(R"({"objid":")") + obj +
                                       R"(","when_ms":1765768800000,"from_ms":1765768710000,"tags":[3,7]})"));
        if (i % 2 == 0) lobby.push_back(text(added.get(), "eventId"));
    }
    auto admin = login("admin", "admin");
    ASSERT_TRUE(admin);
    const std::string path = "/elog-restful/api/v2/alertlog/eventList?role_id=21&filter=";
    HttpResult page0 = call(path + filterFor(R"("101")", 4, 0), *admin);
    ASSERT_EQ(page0.status, 200) << page0.body;
    // Six events at four per page: page 0 holds lobby 5 to 2, page 1 the remaining two, and page 2
    // is empty but still a valid request.
    EXPECT_EQ(eventIds(page0), (std::vector<std::string>{lobby[5], lobby[4], lobby[3], lobby[2]}));
    EXPECT_EQ(eventIds(call(path + filterFor(R"("101")", 4, 1), *admin)),
              (std::vector<std::string>{lobby[1], lobby[0]}));
    EXPECT_TRUE(eventIds(call(path + filterFor(R"("101")", 4, 2), *admin)).empty());
    // Ascending order has to apply before the page is cut: the result is the two oldest events,
    // not the newest page reversed.
    EXPECT_EQ(eventIds(call(path + filterFor(R"("101")", 2, 0, "true"), *admin)),
              (std::vector<std::string>{lobby[0], lobby[1]}));
    EXPECT_EQ(eventIds(call(path + filterFor(R"("101","103")", 20, 0), *admin)).size(), 12u);

    auto json = parseJson(page0.body);
    const cJSON *event = cJSON_GetArrayItem(json.get(), 0);
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(event, "eventId")));
    // Millisecond times do not fit in an int, so valuedouble is compared; valueint would be
    // clamped. A double holds these values exactly.
    EXPECT_EQ(cJSON_GetObjectItem(event, "when")->valuedouble, 1765768800000.0);
    EXPECT_EQ(cJSON_GetObjectItem(event, "from")->valuedouble, 1765768710000.0);
    EXPECT_TRUE(cJSON_IsNumber(cJSON_GetObjectItem(event, "to")));
    EXPECT_EQ(text(cJSON_GetObjectItem(event, "object"), "objId"), "101");
    const cJSON *tags = cJSON_GetObjectItem(event, "tagList");
    ASSERT_EQ(cJSON_GetArraySize(tags), 2);
    EXPECT_EQ(cJSON_GetArrayItem(tags, 0)->valueint, 3);
    EXPECT_EQ(text(event, "bgColor").front(), '#');

    // The operator's role does not reach camera 103, whatever the filter says.
    auto op = login("operator", "operator");
    // The query is cut off to drop role_id=21, which the operator may not name, as the last check
    // shows. Without a role the filter is narrowed silently: of the twelve events only the six of
    // camera 101 remain.
    EXPECT_EQ(
        eventIds(call(path.substr(0, path.find('?')) + "?filter=" + filterFor(R"("101","103")", 20, 0), *op))
            .size(),
        6u);
    EXPECT_EQ(call("/elog-restful/api/v2/alertlog/eventList?role_id=21", *op).status, 403);
}

// A bad filter must give a JSON error object with a matching code, and must not be ignored in
// favour of an unfiltered list.
TEST_F(AlertLog, MalformedFiltersGetAJsonError) {
    auto admin = login("admin", "admin");
    ASSERT_TRUE(admin);
    // After the text that is not JSON, each entry is well-formed JSON with a single wrong member:
    // a wrong type, a value out of range, or an unknown sort key.
    const std::string filters[] = {
        "not json",
        R"({"filter":{"objid":"101"}})",
        R"({"filter":{"objid":[{}]}})",
        R"({"pagebreak":{"pagesize":0}})",
        R"({"pagebreak":{"pagesize":"5"}})",
        R"({"pagebreak":{"pagesize":5,"page":-1}})",
        R"({"pagebreak":{"sort":"WHEN"}})",
        R"({"pagebreak":{"sortasc":"no"}})",
    };
    for (const auto &filter : filters) {
        HttpResult r = call("/elog-restful/api/v2/alertlog/eventList?filter=" + urlEncode(filter), *admin);
        EXPECT_EQ(r.status, 400) << filter;
        auto json = parseJson(r.body);
        // Rules out an array, which is what a successful list would be.
        EXPECT_TRUE(cJSON_IsObject(json.get())) << filter;
        EXPECT_EQ(code(r), 400) << filter;
        EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(json.get(), "error"))) << filter;
    }
}

// Acknowledging appends tag 4 and clearing appends tag 8; the tags already there keep their place.
// Refused actions are followed by a fresh read of the tags to show that nothing changed.
TEST_F(AlertLog, AckAndClearChangeTheTagList) {
    // Adds an event on camera 101 and returns its identifier; tags is pasted in as a JSON array.
    auto add = [&](const char *tags) {
        return text(parseJson(sim->control("POST", "/_control/events",
                                           std::string(R"({"objid":"101","tags":)") + tags + "}"))
                        .get(),
                    "eventId");
    };
    const std::string both = add("[3,7]");
    const std::string plain = add("[]");
    auto admin = login("admin", "admin");
    ASSERT_TRUE(admin);
    // Fetches the list anew on each call, so it shows the state after the latest action. An
    // identifier that is not in the list gives an empty vector, as an untagged event does.
    auto tagsOf = [&](const std::string &id) {
        auto json = parseJson(call("/elog-restful/api/v2/alertlog/eventList?", *admin).body);
        std::vector<int> tags;
        const cJSON *event = nullptr;
        cJSON_ArrayForEach(event, json.get()) {
            if (text(event, "eventId") != id) continue;
            const cJSON *tag = nullptr;
            cJSON_ArrayForEach(tag, cJSON_GetObjectItem(event, "tagList")) tags.push_back(tag->valueint);
        }
        return tags;
    };
    const std::string base = "/elog-restful/api/v2/alertlog/event/";
    // The action and the role are in the URL, so the form body carries nothing but the token.
    EXPECT_EQ(code(post(base + both + "/do-action/ack?roleid=21", "", *admin)), 200);
    EXPECT_EQ(tagsOf(both), (std::vector<int>{3, 7, 4}));
    EXPECT_EQ(code(post(base + both + "/do-action/clear?roleid=21", "", *admin)), 200);
    EXPECT_EQ(tagsOf(both), (std::vector<int>{3, 7, 4, 8}));

    // An event without the needed tags, an unknown action and an identifier that is not a number
    // are bad requests; a well-formed identifier that matches no event is 404.
    EXPECT_EQ(post(base + plain + "/do-action/ack?roleid=21", "", *admin).status, 400);
    EXPECT_EQ(post(base + plain + "/do-action/clear?roleid=21", "", *admin).status, 400);
    EXPECT_EQ(post(base + both + "/do-action/explode?roleid=21", "", *admin).status, 400);
    EXPECT_EQ(post(base + "99999/do-action/ack?roleid=21", "", *admin).status, 404);
    EXPECT_EQ(post(base + "12x/do-action/ack?roleid=21", "", *admin).status, 400);
    EXPECT_TRUE(tagsOf(plain).empty());

    // The event view's action request reaches the same log. Its form comes
    // declared as text; declared as anything else it is refused unread.
    const std::string again = add("[3]");
    const std::string textType = "application/text;charset=UTF-8";
    // The identifier is sent as "eventid" in lower case here, inside a JSON text that is itself a
    // form field, so it is encoded once more for the form.
    const std::string ackAgain = "name=ack&parameters=" + urlEncode(R"({"eventid":")" + again + "\"}") +
                                 "&properties=" + urlEncode("{}");
    // The last type begins with the accepted "application/text", so comparing just a prefix would
    // let it through.
    for (const char *refused : {"application/x-www-form-urlencoded", "text/plain", "application/textual"})
        EXPECT_EQ(post("/api/call/submitAction", ackAgain, *admin, refused).status, 415) << refused;
    EXPECT_EQ(tagsOf(again), (std::vector<int>{3}));
    // Differs from textType in case and in the space after the semicolon; both spellings name the
    // same media type.
    HttpResult submitted =
        post("/api/call/submitAction", ackAgain, *admin, "Application/Text; charset=UTF-8");
    EXPECT_EQ(code(submitted), 200) << submitted.body;
    EXPECT_EQ(tagsOf(again), (std::vector<int>{3, 4}));
    // The declared type is accepted, so this 400 is about the missing event identifier and not
    // about the form's type.
    EXPECT_EQ(
        post("/api/call/submitAction", "name=ack&parameters=" + urlEncode("{}"), *admin, textType).status,
        400);

    // Actions on the events of an object the role does not reach are refused
    // and change nothing, whichever way they come.
    const std::string parking =
        text(parseJson(sim->control("POST", "/_control/events", R"({"objid":"103","tags":[3,7]})")).get(),
             "eventId");
    auto op = login("operator", "operator");
    ASSERT_TRUE(op);
    // The first part is appended to the URL, role query included. A role that does not exist gives
    // 404, while one that exists but does not help gives 403.
    const std::pair<std::string, unsigned> refused[] = {
        {"ack?roleid=22", 403},    // the operator's role lacks camera 103
        {"ack", 403},              // and so do all the operator's roles
        {"clear?roleid=21", 403},  // not the operator's role
        {"ack?roleid=99", 404},
    };
    for (const auto &[action, status] : refused)
        EXPECT_EQ(post(base + parking + "/do-action/" + action, "", *op).status, status) << action;
    // This form names no role, so the refusal has to come from the operator's roles taken
    // together.
    EXPECT_EQ(post("/api/call/submitAction",
                   "name=ack&parameters=" + urlEncode(R"({"eventid":")" + parking + "\"}"), *op, textType)
                  .status,
              403);
    // The administrator reaches it through role 21, not through role 22.
    EXPECT_EQ(post(base + parking + "/do-action/ack?roleid=22", "", *admin).status, 403);
    // Read as the administrator, since the operator could not see this event and would get an
    // empty result.
    EXPECT_EQ(tagsOf(parking), (std::vector<int>{3, 7}));
    EXPECT_EQ(code(post(base + parking + "/do-action/ack?roleid=21", "", *admin)), 200);
    EXPECT_EQ(tagsOf(parking), (std::vector<int>{3, 7, 4}));
}

// Tags are replaced as a whole here, not appended to as the actions do, and a refused request must
// leave the last accepted set in place.
TEST_F(AlertLog, ControlEndpointReplacesAnEventsTags) {
    const std::string id =
        text(parseJson(sim->control("POST", "/_control/events", R"({"objid":"101","tags":[7]})")).get(),
             "eventId");
    auto admin = login("admin", "admin");
    ASSERT_TRUE(admin);
    // Takes the first event of the list without checking its identifier. This holds because SetUp
    // empties the log and the test adds a single event; a second one would break it.
    auto tagsOf = [&] {
        auto json = parseJson(call("/elog-restful/api/v2/alertlog/eventList?", *admin).body);
        std::vector<int> tags;
        const cJSON *tag = nullptr;
        cJSON_ArrayForEach(tag, cJSON_GetObjectItem(cJSON_GetArrayItem(json.get(), 0), "tagList"))
            tags.push_back(tag->valueint);
        return tags;
    };
    // Goes over plain HTTP with no token, since the control endpoints need no session. It uses
    // perform() directly because the test needs the HTTP status.
    auto setTags = [&](const std::string &body) {
        HttpCall c;
        c.url = http("/_control/events/tags");
        c.method = "POST";
        c.body = body;
        return perform(c).status;
    };
    EXPECT_EQ(setTags(R"({"eventId":")" + id + R"(","tags":[3,4]})"), 200);
    EXPECT_EQ(tagsOf(), (std::vector<int>{3, 4}));
    // Actions follow the new tags: without 7 the event cannot be cleared.
    EXPECT_EQ(post("/elog-restful/api/v2/alertlog/event/" + id + "/do-action/clear", "", *admin).status, 400);

    // An identifier 2^32 above the event's must not wrap onto it.
    const std::string wrapped = std::to_string(std::stoull(id) + 4294967296ull);
    // An event with identifier 5 gives 4294967301 as the wrapped one, whose low 32 bits are 5
    // again, so a 32-bit conversion would hit the real event. Identifiers that are quoted but
    // match nothing give 404; a fractional tag, tags that are not an array, and an unquoted or
    // absent identifier give 400.
    const std::pair<std::string, long> bad[] = {
        {R"({"eventId":")" + wrapped + R"(","tags":[]})", 404},
        {R"({"eventId":"-1","tags":[]})", 404},
        {R"({"eventId":"99999","tags":[]})", 404},
        {R"({"eventId":")" + id + R"(","tags":[3.5]})", 400},
        {R"({"eventId":")" + id + R"(","tags":"3"})", 400},
        {R"({"eventId":)" + id + R"(,"tags":[3]})", 400},
        {R"({"tags":[3]})", 400},
    };
    for (const auto &[body, status] : bad) EXPECT_EQ(setTags(body), status) << body;
    // The first three bodies would have emptied the tags had one reached the event, so an
    // unchanged list shows that none did.
    EXPECT_EQ(tagsOf(), (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace corvane::test
