// The event-list filter: the same bytes as ever for plain identifiers, and
// identifiers that hold JSON's own characters stay one string each, so that
// they can neither break the filter nor widen it.
#include "client/EventFilter.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using corvane::media::eventListFilter;

// Compares the whole text, so key order and the absence of white space count too.
TEST(EventFilter, PlainIdentifiersGiveTheUsualText) {
    EXPECT_EQ(
        eventListFilter({"101", "102"}, 5),
        "{\"filter\":{\"objid\":[\"101\",\"102\"]},\"output\":{\"properties\":false,\"witnesses\":false,"
        "\"useractions\":false,\"history\":false,\"objinfo\":false,\"mediasize\":false},\"pagebreak\":{"
        "\"pagesize\":5,\"page\":0,\"sort\":\"EVENTID\",\"sortasc\":false}}");
    // No identifiers give a list of one empty string, not an empty list. The rfind from position 0
    // is a prefix test.
    EXPECT_EQ(eventListFilter({}, 20).rfind("{\"filter\":{\"objid\":[\"\"]},\"output\":", 0), 0u);
}

// Each list goes through the filter and back through a JSON parser. Without escaping, the third
// case would read as two identifiers, 103 and 102.
TEST(EventFilter, HostileIdentifiersStayOneStringEach) {
    const std::vector<std::vector<std::string>> cases = {
        {"101", "a\"b"},
        {"back\\slash", "101"},
        {"103\",\"102"},                                        // would add object 102
        {"x\"]},\"pagebreak\":{\"pagesize\":1000,\"page\":3"},  // would replace the page
        {"line\nbreak\ttab\x01", "\xc3\x84rger"},
        {"</script>", "{}", "[]", ""},
    };
    for (const auto &ids : cases) {
        SCOPED_TRACE(ids.front());
        const std::string text = eventListFilter(ids, 10);
        // Owns the whole tree; the item pointers below borrow from it.
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
        ASSERT_NE(root, nullptr) << text;
        const cJSON *objid =
            cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root.get(), "filter"), "objid");
        ASSERT_TRUE(cJSON_IsArray(objid)) << text;
        std::vector<std::string> back;
        const cJSON *item = nullptr;
        cJSON_ArrayForEach(item, objid) {
            // valuestring is null for an item that is not a string, so this must stop the test
            // before the copy.
            ASSERT_TRUE(cJSON_IsString(item)) << text;
            back.emplace_back(item->valuestring);
        }
        // Checks number, order and bytes together, the empty identifier included.
        EXPECT_EQ(back, ids);
        const cJSON *pagebreak = cJSON_GetObjectItemCaseSensitive(root.get(), "pagebreak");
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(pagebreak, "pagesize")->valuedouble, 10);
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(pagebreak, "page")->valuedouble, 0);
        // filter, output and pagebreak. cJSON keeps duplicate keys as separate members and a
        // lookup finds the first, so only the count would reveal a second pagebreak.
        EXPECT_EQ(cJSON_GetArraySize(root.get()), 3);
    }
}

}  // namespace
