/*
 * Builds the JSON text that narrows an event-list request, as a cJSON tree printed without
 * whitespace. The root owns each node once it is attached, so releasing the root frees the whole
 * tree, also when an exception leaves halfway. A null from cJSON on the way becomes
 * std::bad_alloc.
 */
#include "client/EventFilter.h"

#include <cjson/cJSON.h>

#include <memory>
#include <new>

namespace corvane::media {

namespace {

// cJSON reports exhausted memory as null; this library's convention makes
// that the platform's out-of-memory error.
template <class T>
T *checked(T *item) {
    if (item == nullptr) throw std::bad_alloc();
    return item;
}

void addString(cJSON *array, const std::string &text) {
    // Identifiers come from parsed answers (C strings): none holds a NUL.
    cJSON *item = checked(cJSON_CreateString(text.c_str()));
    // An item that could not be attached has no owner yet, so it is freed here before the throw.
    if (!cJSON_AddItemToArray(array, item)) {
        cJSON_Delete(item);
        throw std::bad_alloc();
    }
}

}  // namespace

std::string eventListFilter(const std::vector<std::string> &objids, unsigned pageSize) {
    const std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(checked(cJSON_CreateObject()), cJSON_Delete);
    cJSON *filter = checked(cJSON_AddObjectToObject(root.get(), "filter"));
    cJSON *ids = checked(cJSON_AddArrayToObject(filter, "objid"));
    if (objids.empty()) addString(ids, "");
    for (const std::string &id : objids) addString(ids, id);
    cJSON *output = checked(cJSON_AddObjectToObject(root.get(), "output"));
    // cJSON prints members in the order they were added, so reordering these names changes the
    // text that is sent.
    for (const char *section : {"properties", "witnesses", "useractions", "history", "objinfo", "mediasize"})
        checked(cJSON_AddFalseToObject(output, section));
    cJSON *pagebreak = checked(cJSON_AddObjectToObject(root.get(), "pagebreak"));
    checked(cJSON_AddNumberToObject(pagebreak, "pagesize", static_cast<double>(pageSize)));
    checked(cJSON_AddNumberToObject(pagebreak, "page", 0));
    checked(cJSON_AddStringToObject(pagebreak, "sort", "EVENTID"));
    checked(cJSON_AddFalseToObject(pagebreak, "sortasc"));
    const std::unique_ptr<char, decltype(&cJSON_free)> text(checked(cJSON_PrintUnformatted(root.get())),
                                                            cJSON_free);
    // The characters are copied into the returned string before the unique_ptr releases cJSON's
    // buffer.
    return text.get();
}

}  // namespace corvane::media
