#include "path_check.h"

#include <algorithm>
#include <cstring>

#include "display.h"
#include "windows_names.h"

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

namespace {

// Gives a reason to every document without one whose key equals an earlier
// document's key, or that another document's key needs as a folder. Keys
// are the paths themselves, or what Windows compares of them; messages name
// the paths. note follows each reason.
void refuse_clashes(const std::vector<std::string>& paths, const std::vector<std::string>& keys, const char* note,
                    std::vector<std::string>* reasons)
{
    // Sorted by key, equal keys stand together in header order, and the
    // documents below a folder directly follow it with "/" in between.
    std::vector<uint32_t> order(keys.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    size_t group = 0; // where the run of equal keys began
    for (size_t n = 0; n < order.size(); ++n) {
        uint32_t index = order[n];
        std::string& reason = (*reasons)[index];
        if (n > 0 && keys[order[n - 1]] == keys[index]) {
            if (reason.empty()) {
                reason = "same path as document " + std::to_string(order[group]) + note;
            }
            continue;
        }
        group = n;
        const std::string folder = keys[index] + "/";
        auto below = std::lower_bound(order.begin(), order.end(), folder,
                                      [&](uint32_t a, const std::string& key) { return keys[a] < key; });
        if (below != order.end() && keys[*below].compare(0, folder.size(), folder) == 0 && reason.empty()) {
            reason = "document " + std::to_string(*below) + " (" + shown(paths[*below]) +
                     ") needs this path as a folder" + note;
        }
    }
}

} // namespace

std::vector<path_refusal> refused_paths(const std::vector<std::string>& paths)
{
    std::vector<std::string> reasons(paths.size());
    std::vector<std::string> windows_reasons(paths.size());
    path_parts parts;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (const char* reason = split_http_path(paths[i].c_str(), &parts)) {
            reasons[i] = reason;
            continue;
        }
        for (size_t part = 0; part < parts.count && windows_reasons[i].empty(); ++part) {
            if (const char* problem = windows_name_problem(parts.names[part])) {
                windows_reasons[i] = std::string("path ") + problem;
            }
        }
    }
    refuse_clashes(paths, paths, "", &reasons);

    std::vector<std::string> keys;
    for (size_t i = 0; i < paths.size(); ++i) {
        keys.push_back(windows_case_key(paths[i]));
        // What every system refuses is said as such, and never twice.
        if (!reasons[i].empty()) {
            windows_reasons[i] = reasons[i];
        }
    }
    refuse_clashes(paths, keys, " (Windows names ignore case)", &windows_reasons);

    std::vector<path_refusal> refused;
    for (uint32_t i = 0; i < paths.size(); ++i) {
        if (!reasons[i].empty()) {
            refused.push_back({i, reasons[i], false});
        } else if (!windows_reasons[i].empty()) {
            refused.push_back({i, windows_reasons[i], true});
        }
    }
    return refused;
}
