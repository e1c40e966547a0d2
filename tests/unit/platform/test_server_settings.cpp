/*
 * Runs ServerSettings against a real settings file in a temporary directory and a credential store
 * held in memory. Edits enter through storeServer, which puts the record under "allServers" in the
 * file and the password in the credential store; "currentServer" names the selected record.
 * Results are read back from the file or through settings_, so the tests see both what was saved
 * and what a caller gets. The ServerRecord tests at the end need no file: they build records from
 * plain dictionaries and check the URLs and intervals derived from them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlatformTestUtil.h"
#include "platform/PropertyList.h"
#include "platform/ServerSettings.h"

namespace corvane::platform {
namespace {

using test::readBytes;
using test::TempDir;
using test::writeBytes;

// googletest builds a new fixture object for each test, so each one starts with an empty directory
// and an empty credential store.
class ServerSettingsTest : public testing::Test {
  protected:
    // No settings file exists yet at this point; loading must still succeed, as on a first start.
    void SetUp() override { ASSERT_TRUE(defaults_.load().ok()); }

    // Puts a settings file in place as an older version or a user left it.
    void writeSettings(const PropertyDictionary &values) {
        std::string doc;
        ASSERT_TRUE(plist::serialize(values, doc).ok());
        writeBytes(defaults_.filePath(), doc);
        // The file was written behind the back of defaults_, so it must be loaded again before
        // settings_ can see the new values. A failing ASSERT here leaves only this helper, not the
        // calling test.
        ASSERT_TRUE(defaults_.load().ok());
    }

    // Reads through a second UserDefaults, so the result is what reached the file and not what
    // defaults_ holds in memory. A missing list, a missing key and a record that is not a
    // dictionary all give an empty dictionary, which tests use as the sign that a record is gone.
    PropertyDictionary storedRecord(const std::string &key) {
        UserDefaults fresh(defaults_.directory());
        EXPECT_TRUE(fresh.load().ok());
        const auto servers = fresh.dictionary("allServers");
        if (!servers || servers->count(key) == 0 || servers->at(key).dictionary() == nullptr) return {};
        return *servers->at(key).dictionary();
    }

    // An empty optional means that no password is known, while an empty string is a password
    // stored as empty; the tests rely on the difference. EXPECT is used because ASSERT cannot
    // stand in a function that returns a value.
    std::optional<std::string> passwordOf(const std::string &key) {
        std::optional<std::string> out;
        EXPECT_TRUE(settings_.password(key, out).ok());
        return out;
    }

    // The order of these members matters: defaults_ needs the path of tmp_, and settings_ is built
    // from defaults_ and the credential store. Members are initialised in order of declaration and
    // destroyed in reverse.
    TempDir tmp_;
    UserDefaults defaults_{tmp_.path() / "corvane"};
    std::unique_ptr<CredentialStore> credentials_ = makeMemoryCredentialStore("test");
    ServerSettings settings_{defaults_, *credentials_};
};

TEST_F(ServerSettingsTest, StoringAServerKeepsTheFieldsTheEditDoesNotGive) {
    const Bytes logo = {0x89, 'P', 'N', 'G', 0, 1, 2};
    // The port, TLS, registration, frequency and message values all differ from the defaults
    // checked further down (8080 against 443, "NO" against "YES", and so on), so a field that was
    // reset instead of kept would show.
    const PropertyDictionary stored{
        {"address", "srv.example"}, {"port", "8080"},     {"user", "old"},
        {"password", "old-clear"},  {"SSL", "NO"},        {"Pherix", "YES"},
        {"frequency", "3"},         {"messagemins", "9"}, {"logo", logo},
        {"version", "4.1"},
    };
    // An older record that lacks the fields a store fills in.
    const PropertyDictionary sparse{{"address", "sparse.example"}, {"user", "u"}};
    writeSettings({{"allServers", PropertyDictionary{{"srv.example", stored}, {"sparse.example", sparse}}}});

    // Only the user changes: port, TLS, registration and position marking
    // stay as stored, so the next login still reaches the server.
    ASSERT_TRUE(settings_.storeServer("srv.example", {"srv.example", "operator", "n3w-Secret!"}).ok());
    // Besides the new user, the record loses its clear "password" entry, because the password now
    // lives in the credential store.
    PropertyDictionary expected = stored;
    expected["user"] = "operator";
    expected.erase("password");
    EXPECT_EQ(storedRecord("srv.example"), expected);
    EXPECT_EQ(passwordOf("srv.example"), "n3w-Secret!");

    // Port and TLS given replace the stored ones and nothing else.
    ASSERT_TRUE(settings_.storeServer("srv.example", {"srv.example", "operator", "pw", "9443", true}).ok());
    expected["port"] = "9443";
    expected["SSL"] = "YES";
    EXPECT_EQ(storedRecord("srv.example"), expected);

    // Fields a record lacks, and every field of a new server, get the defaults.
    ASSERT_TRUE(settings_.storeServer("sparse.example", {"sparse.example", "u", "p"}).ok());
    ASSERT_TRUE(settings_.storeServer(std::nullopt, {"new.example", "u", "p"}).ok());
    // One record existed with only an address and a user, the other did not exist at all; both
    // must end up with the same seven fields.
    for (const char *key : {"sparse.example", "new.example"}) {
        const PropertyDictionary defaults{
            {"address", key}, {"port", "443"},      {"user", "u"},      {"SSL", "YES"},
            {"Pherix", "NO"}, {"messagemins", "2"}, {"frequency", "0"},
        };
        EXPECT_EQ(storedRecord(key), defaults) << key;
    }

    // The command line may point at a server elsewhere; unset options keep
    // the defaults.
    ServerEdit edit{"127.0.0.9", "admin", "", "18443", false, "/etc/corvane/ca.pem"};
    ASSERT_TRUE(settings_.storeServer(std::nullopt, edit).ok());
    const PropertyDictionary local = storedRecord("127.0.0.9");
    EXPECT_EQ(local.at("port"), PropertyValue("18443"));
    EXPECT_EQ(local.at("SSL"), PropertyValue("NO"));
    EXPECT_EQ(local.at("Pherix"), PropertyValue("NO"));
    // The defaults above have no "cafile", so the entry appears in a record only when the edit
    // gives one.
    EXPECT_EQ(local.at("cafile"), PropertyValue("/etc/corvane/ca.pem"));
    EXPECT_EQ(passwordOf("127.0.0.9"), "") << "an empty password field is stored as empty text";
}

TEST_F(ServerSettingsTest, NoPasswordReachesTheSettingsFile) {
    // The text has no '&' or '<' that XML would have to escape, so a plain search would find it if
    // it had been written as text. The Base64 search below covers the case of it being written as
    // data.
    const std::string secret = "Zq81-uniq\xc3\xa9-p\xe2\x82\xacss";
    ASSERT_TRUE(settings_.storeServer(std::nullopt, {"10.1.2.3", "alice", secret}).ok());
    // The rename, the logo and the selection follow the first store so that the search covers the
    // file after each kind of change.
    ASSERT_TRUE(settings_.storeServer("10.1.2.3", {"10.1.2.4", "alice", secret}).ok());
    ASSERT_TRUE(settings_.setLogo("10.1.2.4", Bytes{1, 2, 3}).ok());
    ASSERT_TRUE(settings_.selectServer("10.1.2.4").ok());

    const std::string file = readBytes(defaults_.filePath());
    // readBytes returns an empty string for a missing file, and the searches below would then pass
    // for nothing. Finding the user name first proves that the record is there.
    ASSERT_NE(file.find("alice"), std::string::npos);
    EXPECT_EQ(file.find(secret), std::string::npos);
    EXPECT_EQ(file.find(plist::base64Encode(Bytes(secret.begin(), secret.end()))), std::string::npos);
    // Not even the key may appear, so a record with an empty password entry would fail too.
    EXPECT_EQ(file.find("password"), std::string::npos);
    EXPECT_EQ(passwordOf("10.1.2.4"), secret);
}

TEST_F(ServerSettingsTest, AServerWithoutAddressOrUserIsNotStored) {
    ASSERT_TRUE(settings_.storeServer(std::nullopt, {"kept.example", "u", "p"}).ok());
    // The whole file is kept as bytes, so any rewrite that changes it shows up, not just a change
    // to the record being edited.
    const std::string before = readBytes(defaults_.filePath());
    const std::vector<ServerEdit> edits = {{"", "u", "p"}, {"a.example", "", "p"}, {"", "", ""}};
    for (const ServerEdit &edit : edits) {
        // The key names an existing server, so each edit would change or rename a good record if
        // it were accepted.
        EXPECT_EQ(settings_.storeServer("kept.example", edit).code, Errc::missingField);
    }
    // Put into a URL, these would change more than the host: a '/' starts the path, text before
    // '@' is read as user information, and a ':' brings in a port, which has its own field.
    const std::vector<ServerEdit> badAddresses = {
        {"evil.example/x?", "u", "p"},
        {"user@host", "u", "p"},
        {"host:8443", "u", "p"},
        {"two words", "u", "p"},
    };
    for (const ServerEdit &edit : badAddresses) {
        EXPECT_EQ(settings_.storeServer("kept.example", edit).code, Errc::invalidField) << edit.address;
    }
    // Ports end at 65535, so 99999 is refused even though it is a plain number.
    EXPECT_EQ(settings_.storeServer(std::nullopt, {"ok.example", "u", "p", "99999"}).code,
              Errc::invalidField);
    EXPECT_EQ(readBytes(defaults_.filePath()), before);
    // A refused edit must not leave its password behind in the credential store either.
    EXPECT_FALSE(passwordOf("a.example"));
    EXPECT_FALSE(passwordOf("ok.example"));
}

TEST_F(ServerSettingsTest, RenamingTheCurrentServerMovesRecordPasswordAndSelection) {
    ASSERT_TRUE(settings_.storeServer(std::nullopt, {"old.example", "u", "pw-old"}).ok());
    ASSERT_TRUE(settings_.storeServer(std::nullopt, {"other.example", "v", "pw-other"}).ok());
    ASSERT_TRUE(settings_.setLogo("old.example", Bytes{1, 2, 3}).ok());
    ASSERT_TRUE(settings_.selectServer("old.example").ok());

    // The first argument is the key the record has now and the address in the edit becomes the new
    // key; when they differ, the store is a rename.
    ASSERT_TRUE(settings_.storeServer("old.example", {"new.example", "u", "pw-new"}).ok());
    EXPECT_TRUE(storedRecord("old.example").empty());
    // The edit carries no logo, so finding it under the new key shows that the old record was
    // moved and not built afresh.
    EXPECT_EQ(storedRecord("new.example").at("logo"), PropertyValue(Bytes{1, 2, 3}));
    EXPECT_EQ(settings_.currentServerKey(), "new.example");
    // The password must not remain under the old key, where a later server of that name would pick
    // it up.
    EXPECT_FALSE(passwordOf("old.example"));
    EXPECT_EQ(passwordOf("new.example"), "pw-new");

    // Renaming another server leaves the selection alone.
    ASSERT_TRUE(settings_.storeServer("other.example", {"other2.example", "v", "pw-other"}).ok());
    // The current server is now "new.example", so a rename of any other key must not touch the
    // selection.
    EXPECT_EQ(settings_.currentServerKey(), "new.example");
    std::vector<std::string> list;
    ASSERT_TRUE(settings_.serverList(list).ok());
    EXPECT_EQ(list, (std::vector<std::string>{"new.example", "other2.example"}));
}

TEST_F(ServerSettingsTest, ListSelectionAndDeletion) {
    std::vector<std::string> list;
    ASSERT_TRUE(settings_.serverList(list).ok());
    EXPECT_TRUE(list.empty()) << "first start: no servers";

    // Added in the order c, a, b so that the list order checked below cannot be the order of
    // insertion by chance.
    for (const char *key : {"c.example", "a.example", "b.example"}) {
        ASSERT_TRUE(settings_.storeServer(std::nullopt, {key, "u", std::string("pw-") + key}).ok());
    }
    // Only a stored server can be selected.
    EXPECT_EQ(settings_.selectServer("missing.example").code, Errc::unknownServer);
    ASSERT_TRUE(settings_.selectServer("b.example").ok());
    ASSERT_TRUE(settings_.serverList(list).ok());
    // The current server comes first and the others follow by name, so "b.example" stands before
    // "a.example".
    EXPECT_EQ(list, (std::vector<std::string>{"b.example", "a.example", "c.example"}));

    ASSERT_TRUE(settings_.deleteServer("a.example").ok());
    EXPECT_EQ(settings_.currentServerKey(), "b.example");
    // Deleting a server removes its password together with its record.
    EXPECT_FALSE(passwordOf("a.example"));
    ASSERT_TRUE(settings_.deleteServer("b.example").ok());
    EXPECT_FALSE(settings_.currentServerKey()) << "deleting the current server clears the selection";
    ServerRecord record;
    EXPECT_EQ(settings_.currentServer(record).code, Errc::noCurrentServer);
    // A second delete of the same key is reported as an error, unlike deletePassword on the
    // credential store, which accepts a repeated call.
    EXPECT_EQ(settings_.deleteServer("b.example").code, Errc::unknownServer);

    // A logo arriving for a server deleted meanwhile does not bring it back.
    EXPECT_EQ(settings_.setLogo("b.example", Bytes{9}).code, Errc::unknownServer);
    ASSERT_TRUE(settings_.serverList(list).ok());
    EXPECT_EQ(list, (std::vector<std::string>{"c.example"}));
}

TEST_F(ServerSettingsTest, BrokenSettingsGiveClearErrorsAndAreNotOverwritten) {
    struct Case {
        const char *name;
        PropertyDictionary values;
        Errc current;  // from currentServer()
    };
    const PropertyDictionary good{{"address", "a.example"}, {"port", "443"}, {"user", "u"}};
    // The codes follow from the selection: absent or empty gives noCurrentServer, a name that is
    // not in the list gives unknownServer even when there is no list, and a value of the wrong
    // type gives invalidField.
    const std::vector<Case> cases = {
        {"no current server",
         {{"allServers", PropertyDictionary{{"a.example", good}}}},
         Errc::noCurrentServer},
        {"empty current server",
         {{"allServers", PropertyDictionary{{"a.example", good}}}, {"currentServer", ""}},
         Errc::noCurrentServer},
        {"unknown current server",
         {{"allServers", PropertyDictionary{{"a.example", good}}}, {"currentServer", "gone.example"}},
         Errc::unknownServer},
        {"no servers at all", {{"currentServer", "a.example"}}, Errc::unknownServer},
        {"current server not text",
         {{"allServers", PropertyDictionary{{"a.example", good}}}, {"currentServer", Bytes{1}}},
         Errc::invalidField},
        {"servers not a dictionary",
         {{"allServers", "oops"}, {"currentServer", "a.example"}},
         Errc::invalidField},
        {"record not a dictionary",
         {{"allServers", PropertyDictionary{{"a.example", "oops"}}}, {"currentServer", "a.example"}},
         Errc::invalidField},
    };
    for (const Case &c : cases) {
        // Replaces the whole file and reloads, so nothing from the previous case remains.
        writeSettings(c.values);
        const std::string before = readBytes(defaults_.filePath());
        ServerRecord record;
        Status st = settings_.currentServer(record);
        EXPECT_EQ(st.code, c.current) << c.name << ": " << st.message;
        EXPECT_FALSE(st.message.empty()) << c.name;
        // Only the case whose "allServers" is the text "oops" gets here. A missing list is a
        // normal first start and may be created, but a list of the wrong type might still hold
        // something worth keeping.
        if (c.values.count("allServers") != 0 && c.values.at("allServers").dictionary() == nullptr) {
            // A list that cannot be read is never replaced by a new one.
            EXPECT_EQ(settings_.storeServer(std::nullopt, {"b.example", "u", "p"}).code, Errc::invalidField);
            EXPECT_EQ(settings_.selectServer("a.example").code, Errc::invalidField);
        }
        // Compared after the refused writes as well, so neither reading nor a failed store may
        // have touched the file.
        EXPECT_EQ(readBytes(defaults_.filePath()), before) << c.name;
    }
}

TEST_F(ServerSettingsTest, AClearPasswordInAnOldRecordIsUsedWhenTheStoreHasNone) {
    writeSettings(
        {{"allServers",
          PropertyDictionary{
              {"old.example", PropertyDictionary{{"address", "old.example"}, {"password", "clear-pw"}}},
              {"both.example", PropertyDictionary{{"address", "both.example"}, {"password", "stale"}}},
          }}});
    // Written straight to the credential store, because storeServer would remove the clear
    // password from the record. This way both copies exist and the store must win over "stale".
    ASSERT_TRUE(credentials_->storePassword("both.example", "from-store").ok());
    EXPECT_EQ(passwordOf("old.example"), "clear-pw");
    EXPECT_EQ(passwordOf("both.example"), "from-store");
    EXPECT_FALSE(passwordOf("unknown.example"));

    // Memory-only passwords would vanish at exit: the file keeps its copy.
    const std::string before = readBytes(defaults_.filePath());
    // Starts at -1 so that the 0 below shows the count was really written.
    int moved = -1;
    ASSERT_TRUE(settings_.migrateClearPasswords(&moved).ok());
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(readBytes(defaults_.filePath()), before);
}

TEST_F(ServerSettingsTest, LoginParametersOfTheCurrentServer) {
    LoginParameters params;
    // Nothing has been selected yet, so there is no server to log in to.
    EXPECT_EQ(settings_.loginParameters(params).code, Errc::noCurrentServer);

    ASSERT_TRUE(settings_.storeServer(std::nullopt, {"10.4.4.4", "op", "pw-4", "0", false, "/ca.pem"}).ok());
    ASSERT_TRUE(settings_.selectServer("10.4.4.4").ok());
    ASSERT_TRUE(settings_.loginParameters(params).ok());
    EXPECT_EQ(params.key, "10.4.4.4");
    // Port "0" means that the URL names no port, and the false TLS flag gives http.
    EXPECT_EQ(params.endpoint.baseUrl(), "http://10.4.4.4");
    EXPECT_EQ(params.endpoint.caFile, "/ca.pem");
    EXPECT_EQ(params.user, "op");
    EXPECT_EQ(params.password, "pw-4");
    EXPECT_FALSE(params.registersDevice) << "stored servers have \"Pherix\" \"NO\"";
    EXPECT_FALSE(params.positionMarkingInterval) << "stored servers have \"frequency\" \"0\"";

    // A hand-made record without a port or user cannot be logged into.
    writeSettings({{"allServers",
                    PropertyDictionary{
                        {"h.example",
                         PropertyDictionary{{"address", "h.example"}, {"user", "u"}, {"frequency", "4"}}}}},
                   {"currentServer", "h.example"}});
    // The record has a user but no port. Reading it must not fall back to 443, which is filled in
    // only when a server is stored.
    EXPECT_EQ(settings_.loginParameters(params).code, Errc::missingField);
    writeSettings({{"allServers",
                    PropertyDictionary{
                        {"h.example",
                         PropertyDictionary{{"address", "h.example"}, {"port", "443"}, {"frequency", "4"}}}}},
                   {"currentServer", "h.example"}});
    // Now the port is present and the user is missing, so each of the two is shown to be required
    // by itself.
    EXPECT_EQ(settings_.loginParameters(params).code, Errc::missingField);
}

TEST_F(ServerSettingsTest, GeneralSettings) {
    // Nothing is stored yet: the name falls back to the host name passed in, and the number to
    // "none".
    GeneralSettings none = settings_.generalSettings();
    EXPECT_EQ(none.registrationName("my-host"), "my-host");
    EXPECT_EQ(none.registrationNumber(), "none");

    // An argument with text is stored even if that text is empty; std::nullopt leaves the stored
    // value as it is.
    ASSERT_TRUE(settings_.storeGeneralSettings(std::string(""), std::string("+1 555 0100")).ok());
    GeneralSettings s = settings_.generalSettings();
    EXPECT_EQ(s.registrationName("my-host"), "my-host") << "an empty name means the device's own";
    EXPECT_EQ(s.registrationNumber(), "+1 555 0100");

    // Only the name is given here, so the number from the previous call must still be in the file.
    ASSERT_TRUE(settings_.storeGeneralSettings(std::string("Lobby phone"), std::nullopt).ok());
    UserDefaults fresh(defaults_.directory());
    ASSERT_TRUE(fresh.load().ok());
    EXPECT_EQ(fresh.dictionary("allSettings"),
              (PropertyDictionary{{"phonename", "Lobby phone"}, {"phonenumber", "+1 555 0100"}}));
}

TEST(ServerRecordTest, EndpointsAndUrls) {
    struct Case {
        PropertyDictionary fields;
        Errc code;
        const char *baseUrl;
    };
    // Port "0" drops the port from the URL, and blanks around a port are ignored. Only the exact
    // text "YES" gives https; "yes" or no entry gives http. A bare IPv6 address gets brackets and
    // one that has them is left alone. A port stored as bytes counts as missing because it is not
    // text, while text that is no number from 0 to 65535 is invalid.
    const std::vector<Case> cases = {
        {{{"address", "10.0.0.5"}, {"port", "443"}, {"SSL", "YES"}}, Errc::ok, "https://10.0.0.5:443"},
        {{{"address", "srv.example"}, {"port", "0"}, {"SSL", "YES"}}, Errc::ok, "https://srv.example"},
        {{{"address", "srv.example"}, {"port", " 8080 "}, {"SSL", "NO"}},
         Errc::ok,
         "http://srv.example:8080"},
        {{{"address", "srv.example"}, {"port", "80"}, {"SSL", "yes"}}, Errc::ok, "http://srv.example:80"},
        {{{"address", "srv.example"}, {"port", "80"}}, Errc::ok, "http://srv.example:80"},
        {{{"address", "::1"}, {"port", "443"}, {"SSL", "YES"}}, Errc::ok, "https://[::1]:443"},
        {{{"address", "[fe80::2]"}, {"port", "443"}, {"SSL", "YES"}}, Errc::ok, "https://[fe80::2]:443"},
        {{{"port", "443"}}, Errc::missingField, ""},
        {{{"address", ""}, {"port", "443"}}, Errc::missingField, ""},
        {{{"address", "srv.example"}}, Errc::missingField, ""},
        {{{"address", "srv.example"}, {"port", ""}}, Errc::missingField, ""},
        {{{"address", "srv.example"}, {"port", "443x"}}, Errc::invalidField, ""},
        {{{"address", "srv.example"}, {"port", "-1"}}, Errc::invalidField, ""},
        {{{"address", "srv.example"}, {"port", "65536"}}, Errc::invalidField, ""},
        {{{"address", "srv.example"}, {"port", Bytes{'4'}}}, Errc::missingField, ""},
        {{{"address", "srv.example/admin#"}, {"port", "443"}}, Errc::invalidField, ""},
        {{{"address", "srv.example:8443"}, {"port", "443"}}, Errc::invalidField, ""},
    };
    for (const Case &c : cases) {
        ServerRecord record("key", c.fields);
        ServerEndpoint endpoint;
        Status st = record.endpoint(endpoint);
        // One case has no address, and at() would throw for it, so the key is looked up with
        // count() first.
        const std::string label =
            testing::PrintToString(c.fields.count("address") ? *c.fields.at("address").text() : "");
        EXPECT_EQ(st.code, c.code) << label << " " << st.message;
        // After a failure the endpoint says nothing useful; those rows carry an empty URL only to
        // fill the column.
        if (st.ok()) {
            EXPECT_EQ(endpoint.baseUrl(), c.baseUrl) << label;
        }
    }

    // Key and address differ on purpose, to show which of them each URL uses.
    ServerRecord record("srv.example", {{"address", "10.9.8.7"}, {"cafile", "/tmp/ca.pem"}, {"port", "1"}});
    ServerEndpoint endpoint;
    ASSERT_TRUE(record.endpoint(endpoint).ok());
    EXPECT_EQ(endpoint.caFile, "/tmp/ca.pem");
    // The record has no timeout entry, so this is the value an endpoint gets by default.
    EXPECT_EQ(endpoint.timeout_s, 60);
    std::string url;
    ASSERT_TRUE(record.bannerUrl(true, url).ok());
    // The banner address uses plain http and the record's address, and leaves out the stored port
    // 1.
    EXPECT_EQ(url, "http://10.9.8.7/sdi/login/banner-dod-large.htm");
    ASSERT_TRUE(record.bannerUrl(false, url).ok());
    EXPECT_EQ(url, "http://10.9.8.7/sdi/login/banner-dod-small.htm");
    ASSERT_TRUE(record.logoUrl(url).ok());
    // The logo address uses the record's key as the host and https, although this record has no
    // "SSL" entry.
    EXPECT_EQ(url, "https://srv.example/sdi/global/img/logo.png");
}

TEST(ServerRecordTest, RegistrationAndPositionMarking) {
    // Registration is on unless the field is exactly "NO": a missing or empty field and even "no"
    // leave it on.
    const std::vector<std::pair<std::optional<std::string>, bool>> pherix = {
        {std::nullopt, true}, {"NO", false}, {"no", true}, {"YES", true}, {"", true}};
    for (const auto &[value, registers] : pherix) {
        PropertyDictionary fields;
        // The field is set only when the case has a value, so that a missing entry and an empty
        // one are tested apart.
        if (value) fields["Pherix"] = *value;
        EXPECT_EQ(ServerRecord("k", fields).registersDevice(), registers) << value.value_or("(missing)");
    }

    using std::chrono::seconds;
    // The stored text is a choice number, not a time: "3" to "6" stand for 15, 60, 300 and 900
    // seconds. Everything else, including "1", "2" and text that is no number, means that no
    // position is marked.
    const std::vector<std::pair<std::optional<std::string>, std::optional<seconds>>> frequency = {
        {std::nullopt, std::nullopt}, {"0", std::nullopt}, {"1", std::nullopt}, {"2", std::nullopt},
        {"3", seconds(15)},           {"4", seconds(60)},  {"5", seconds(300)}, {"6", seconds(900)},
        {"7", std::nullopt},          {"x", std::nullopt}, {"", std::nullopt},
    };
    for (const auto &[value, interval] : frequency) {
        PropertyDictionary fields;
        if (value) fields["frequency"] = *value;
        EXPECT_EQ(ServerRecord("k", fields).positionMarkingInterval(), interval)
            << value.value_or("(missing)");
    }
    // The list of choices is indexed by the same number, so entry 3 must agree with the 15 seconds
    // that "3" gives above.
    EXPECT_STREQ(positionMarkingChoices()[3], "15 seconds");
}

}  // namespace
}  // namespace corvane::platform
