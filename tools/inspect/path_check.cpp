#include "path_check.h"

#include <algorithm>
#include <cstring>

#include "display.h"

const char* split_http_path(const char* http_path, path_parts* parts)
{
    if (http_path[0] != '/') {
        return http_path[0] == '\0' ? "empty path" : "path does not start with /";
    }
    if (std::strchr(http_path, '\\') != nullptr) {
        return "path holds a backslash";
    }
    parts->count = 0;
    const char* part = http_path + 1;
    for (;;) {
        const char* slash = std::strchr(part, '/');
        size_t length = slash == nullptr ? std::strlen(part) : static_cast<size_t>(slash - part);
        if (length == 0) {
            return "path has an empty part";
        }
        if ((length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.')) {
            return "path has a . or .. part";
        }
        // A path of at most 50 characters has room for no more parts.
        if (parts->count == MAX_PATH_PARTS || length > MAX_PART_SIZE) {
            return "path has too many parts";
        }
        std::memcpy(parts->names[parts->count], part, length);
        parts->names[parts->count][length] = '\0';
        ++parts->count;
        if (slash == nullptr) {
            return nullptr;
        }
        part = slash + 1;
    }
}

std::vector<path_refusal> refused_paths(const std::vector<std::string>& paths)
{
    std::vector<std::string> reasons(paths.size());
    path_parts parts;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (const char* reason = split_http_path(paths[i].c_str(), &parts)) {
            reasons[i] = reason;
        }
    }

    // Sorted by path, equal paths stand together in header order, and the
    // documents below a folder path directly follow it with "/" in between.
    std::vector<uint32_t> order(paths.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return paths[a] < paths[b]; });
    size_t group = 0; // where the run of equal paths began
    for (size_t n = 0; n < order.size(); ++n) {
        uint32_t index = order[n];
        if (n > 0 && paths[order[n - 1]] == paths[index]) {
            if (reasons[index].empty()) {
                reasons[index] = "same path as document " + std::to_string(order[group]);
            }
            continue;
        }
        group = n;
        const std::string folder = paths[index] + "/";
        auto below = std::lower_bound(order.begin(), order.end(), folder,
                                      [&](uint32_t a, const std::string& key) { return paths[a] < key; });
        if (below != order.end() && paths[*below].compare(0, folder.size(), folder) == 0 && reasons[index].empty()) {
            reasons[index] = "document " + std::to_string(*below) + " (" + shown(paths[*below]) +
                             ") needs this path as a folder";
        }
    }

    std::vector<path_refusal> refused;
    for (uint32_t i = 0; i < reasons.size(); ++i) {
        if (!reasons[i].empty()) {
            refused.push_back({i, reasons[i]});
        }
    }
    return refused;
}
