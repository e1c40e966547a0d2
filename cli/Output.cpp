/*
 * Renders command results either as text for a terminal or as JSON, chosen by the json_ flag set
 * at construction; objects alone ignores the flag and prints JSON in both modes. The JSON branches
 * build a cJSON tree, which printJson writes to standard output and frees, while error keeps its
 * own copy of those steps because it writes to standard error. In the text branches, values pass
 * through printable before they reach the terminal.
 */
#include "cli/Output.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace corvane::cli {

namespace {
// Takes ownership of root: the tree is deleted here, so a caller must not touch it afterwards.
// Items already added to an array or object belong to it and go with it.
void printJson(cJSON *root) {
    char *text = cJSON_PrintUnformatted(root);
    std::cout << text << "\n";
    cJSON_free(text);
    cJSON_Delete(root);
}

// Control characters from a server would reach the terminal as escapes.
std::string printable(const std::string &s) {
    std::string out;
    for (unsigned char c : s) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    return out;
}
}  // namespace

void Output::table(const Table &t) {
    if (json_) {
        cJSON *array = cJSON_CreateArray();
        for (const auto &row : t.rows) {
            cJSON *item = cJSON_CreateObject();
            // A row shorter than the headers yields an object without the remaining keys; cells
            // beyond the headers are dropped.
            for (size_t i = 0; i < t.headers.size() && i < row.size(); ++i)
                cJSON_AddStringToObject(item, t.headers[i].c_str(), row[i].c_str());
            cJSON_AddItemToArray(array, item);
        }
        printJson(array);
        return;
    }
    std::vector<size_t> width(t.headers.size());
    for (size_t i = 0; i < t.headers.size(); ++i) width[i] = t.headers[i].size();
    for (const auto &row : t.rows)
        for (size_t i = 0; i < row.size() && i < width.size(); ++i) width[i] = std::max(width[i], row[i].size());
    auto line = [&](const std::vector<std::string> &cells) {
        std::string out;
        for (size_t i = 0; i < cells.size() && i < width.size(); ++i) {
            std::string cell = printable(cells[i]);
            out += cell;
            // Pads to the column width plus two spaces, except after the row's last cell. With
            // header "id" and cell "12345" the width is 5: the header gets 5 spaces and the cell
            // 2, so both next columns start at offset 7. The subtraction cannot wrap, since width
            // covers the headers and all rows.
            if (i + 1 < cells.size()) out += std::string(width[i] - cells[i].size() + 2, ' ');
        }
        std::cout << out << "\n";
    };
    std::vector<std::string> upper;
    for (auto h : t.headers) {
        std::transform(h.begin(), h.end(), h.begin(), ::toupper);
        upper.push_back(h);
    }
    line(upper);
    for (const auto &row : t.rows) line(row);
}

void Output::keyValues(const std::vector<std::pair<std::string, std::string>> &pairs) {
    if (json_) {
        cJSON *object = cJSON_CreateObject();
        for (const auto &[k, v] : pairs) cJSON_AddStringToObject(object, k.c_str(), v.c_str());
        printJson(object);
        return;
    }
    size_t width = 0;
    for (const auto &p : pairs) width = std::max(width, p.first.size());
    // For keys "a" and "name" the width is 4, so 4 spaces and 1 space follow the colons and both
    // values start at offset 6.
    for (const auto &[k, v] : pairs) std::cout << k << ":" << std::string(width - k.size() + 1, ' ') << printable(v) << "\n";
}

void Output::message(const std::string &text) {
    if (json_) {
        cJSON *object = cJSON_CreateObject();
        cJSON_AddStringToObject(object, "result", text.c_str());
        printJson(object);
        return;
    }
    std::cout << printable(text) << "\n";
}

void Output::error(const std::string &text) {
    if (json_) {
        cJSON *object = cJSON_CreateObject();
        cJSON_AddStringToObject(object, "error", text.c_str());
        char *json = cJSON_PrintUnformatted(object);
        std::cerr << json << "\n";
        cJSON_free(json);
        cJSON_Delete(object);
        return;
    }
    std::cerr << "corvane: " << printable(text) << "\n";
}

void Output::events(const std::vector<std::map<std::string, std::string>> &events, bool withHeader) {
    static const char *const kColumns[] = {"eventId", "from", "length", "objId", "tagList", "message"};
    if (json_) {
        // One JSON object per line, so that a follow can be read as it comes.
        for (const auto &event : events) {
            cJSON *object = cJSON_CreateObject();
            for (const auto &[k, v] : event) cJSON_AddStringToObject(object, k.c_str(), v.c_str());
            printJson(object);
        }
        // Flushed per batch, so a reader on a pipe gets the events without waiting for the buffer
        // to fill.
        std::cout.flush();
        return;
    }
    if (withHeader) std::printf("%-10s  %-19s  %-8s  %-6s  %-8s  %s\n", "EVENT", "FROM", "LENGTH", "OBJID", "TAGS", "MESSAGE");
    for (const auto &event : events) {
        auto get = [&](const char *name) {
            auto it = event.find(name);
            // An attribute the event lacks prints as an empty column.
            return it == event.end() ? std::string() : printable(it->second);
        };
        // The widths are minimums: a longer value is not cut but shifts the rest of its line.
        std::printf("%-10s  %-19s  %-8s  %-6s  %-8s  %s\n", get(kColumns[0]).c_str(), get(kColumns[1]).c_str(),
                    get(kColumns[2]).c_str(), get(kColumns[3]).c_str(), get(kColumns[4]).c_str(),
                    get(kColumns[5]).c_str());
    }
    std::fflush(stdout);
}

void Output::objects(const std::vector<std::pair<std::string, std::map<std::string, std::string>>> &objects) {
    cJSON *array = cJSON_CreateArray();
    for (const auto &[id, attributes] : objects) {
        cJSON *item = cJSON_CreateObject();
        cJSON_AddStringToObject(item, "objid", id.c_str());
        cJSON *attrs = cJSON_AddObjectToObject(item, "attributes");
        for (const auto &[k, v] : attributes) cJSON_AddStringToObject(attrs, k.c_str(), v.c_str());
        cJSON_AddItemToArray(array, item);
    }
    printJson(array);
}

}  // namespace corvane::cli
