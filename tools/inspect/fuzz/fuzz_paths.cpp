// libFuzzer target: any bytes as the HTTP paths of an archive's documents,
// through extract's path checks and the display escaping. A path accepted
// for writing must consist of plain names only (Windows' rules too, where
// they apply), and a shown text must be printable ASCII that spells out the
// original bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display.h"
#include "display_text.h"
#include "path_check.h"
#include "windows_names.h"

static void expect(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

static int hex_value(char c)
{
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

static void check_display(const std::string& text)
{
    std::string out = shown(text);
    std::string back;
    for (size_t i = 0; i < out.size(); ++i) {
        expect(out[i] >= 0x20 && out[i] < 0x7f);
        if (out[i] == '\\' && i + 1 < out.size() && out[i + 1] == 'x') {
            expect(i + 3 < out.size());
            back += static_cast<char>(hex_value(out[i + 2]) * 16 + hex_value(out[i + 3]));
            i += 3;
        } else {
            back += out[i];
        }
    }
    expect(back == text.substr(0, text.find('\0')));

    // A buffer too small for the whole display holds a prefix of it, never
    // half an escape.
    char small[7];
    size_t taken = quillmar_display_text(small, sizeof small, text.data(), text.size());
    expect(out.compare(0, std::strlen(small), small) == 0);
    expect(taken == text.size() || std::strlen(small) + 4 >= sizeof small);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Paths are at most 50 bytes; a NUL separates one from the next.
    std::vector<std::string> paths;
    std::string current;
    for (size_t i = 0; i < size && paths.size() < 1023; ++i) {
        if (data[i] == '\0' || current.size() == 50) {
            paths.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    paths.push_back(current);

    std::vector<path_refusal> refused = refused_paths(paths);
    std::vector<bool> is_refused(paths.size(), false);         // on every system
    std::vector<bool> is_refused_windows(paths.size(), false); // on Windows
    for (const path_refusal& refusal : refused) {
        expect(refusal.index < paths.size() && !refusal.reason.empty());
        is_refused[refusal.index] = !refusal.windows_only;
        is_refused_windows[refusal.index] = true;
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        check_display(paths[i]);
        path_parts parts;
        const char* reason = split_http_path(paths[i].c_str(), &parts);
        if (reason != nullptr) {
            expect(is_refused[i]);
            continue;
        }
        expect(parts.count >= 1);
        for (size_t n = 0; n < parts.count; ++n) {
            const char* name = parts.names[n];
            expect(name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0);
            expect(std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr);
        }
        // Two accepted paths never name the same file, nor a file and a folder.
        if (!is_refused[i]) {
            for (size_t j = 0; j < i; ++j) {
                if (!is_refused[j]) {
                    expect(paths[i] != paths[j]);
                    expect(paths[i].compare(0, paths[j].size() + 1, paths[j] + "/") != 0);
                    expect(paths[j].compare(0, paths[i].size() + 1, paths[i] + "/") != 0);
                }
            }
        }
        // Nor on Windows, where names that differ only in case are one.
        if (!is_refused_windows[i]) {
            for (size_t n = 0; n < parts.count; ++n) {
                expect(windows_name_problem(parts.names[n]) == nullptr);
            }
            const std::string key = windows_case_key(paths[i]);
            for (size_t j = 0; j < i; ++j) {
                if (!is_refused_windows[j]) {
                    const std::string other = windows_case_key(paths[j]);
                    expect(key != other);
                    expect(key.compare(0, other.size() + 1, other + "/") != 0);
                    expect(other.compare(0, key.size() + 1, key + "/") != 0);
                }
            }
        }
    }
    return 0;
}
