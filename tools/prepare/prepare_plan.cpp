/*
 * Holds the decisions that need only strings: parsing the command line into prepare_options,
 * judging each path under SOURCE against the exclusion rules, and checking the stage against the
 * linker's limits. run_prepare calls left_out_reason for each entry while scanning. It then calls
 * check_originals on the originals alone, and, after the twins are made, drop_twins_to_fit on
 * originals and twins together. drop_twins_to_fit relies on check_originals having passed: only
 * twins are ever dropped, so the originals must already fit.
 */
#include "prepare_plan.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

bool parse_min_gain(const std::string& text, min_gain* gain)
{
    // "40" sets only the percent and leaves gain->bytes as it was; "40,2048" sets both. "40," and
    // ",5" fail, because an empty part is not all digits.
    size_t comma = text.find(',');
    std::string percent = text.substr(0, comma);
    std::string bytes = comma == std::string::npos ? "" : text.substr(comma + 1);
    auto all_digits = [](const std::string& digits) {
        // Twelve digits at most keeps strtoull far from overflowing, since the largest accepted
        // value is 999999999999.
        return !digits.empty() && digits.size() <= 12 &&
               std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!all_digits(percent) || (comma != std::string::npos && !all_digits(bytes))) {
        return false;
    }
    unsigned long long percent_value = std::strtoull(percent.c_str(), nullptr, 10);
    if (percent_value > 99) {
        return false;
    }
    // Everything is validated before gain is touched, so a rejected text leaves gain unchanged.
    gain->percent = static_cast<unsigned>(percent_value);
    if (comma != std::string::npos) {
        gain->bytes = std::strtoull(bytes.c_str(), nullptr, 10);
    }
    return true;
}

std::string parse_prepare_options(const std::vector<std::string>& arguments, prepare_options* options)
{
    std::vector<std::string> operands;
    bool options_end = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Operands are arguments that do not start with '-', the empty string, a lone "-", and
        // everything after "--". They may appear before, between or after options.
        if (options_end || argument.empty() || argument[0] != '-' || argument == "-") {
            operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_end = true;
            continue;
        }
        std::string name = argument;
        std::string value;
        bool has_value = false;
        size_t equals = argument.find('=');
        // Only long options split at '='. "-x=1" stays whole and is refused as an unknown option;
        // "--exclude=" gives an empty value, which is refused below.
        if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            has_value = true;
        }
        if (name == "--keep-maps" || name == "--dot-files") {
            if (has_value) {
                return "option " + name + " takes no value";
            }
            (name == "--keep-maps" ? options->keep_maps : options->dot_files) = true;
            continue;
        }
        if (name == "--min-gain" || name == "--exclude") {
            if (!has_value) {
                if (i + 1 == arguments.size()) {
                    return "option " + name + " needs a value";
                }
                // A separate value is taken as is, even if it starts with '-', so "--exclude -tmp"
                // excludes "-tmp".
                value = arguments[++i];
            }
            if (name == "--exclude") {
                if (value.empty()) {
                    return "option --exclude needs a pattern";
                }
                // Repeated --exclude patterns pile up, while a repeated --min-gain overwrites the
                // last. An early return here can leave options partly filled.
                options->excludes.push_back(value);
            } else if (!parse_min_gain(value, &options->gain)) {
                return "--min-gain takes PERCENT (0 to 99) or PERCENT,BYTES, not '" + value + "'";
            }
            continue;
        }
        return "unknown option " + name;
    }
    if (operands.size() != 2) {
        return operands.size() < 2 ? "SOURCE and STAGE are needed" : "too many arguments";
    }
    if (operands[0].empty() || operands[1].empty()) {
        return "SOURCE and STAGE cannot be empty";
    }
    options->source = operands[0];
    options->stage = operands[1];
    return "";
}

static bool is_litter(const std::string& name)
{
    // Only the last name of the path is checked, so these names are litter in any folder.
    if (name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini") {
        return true;
    }
    if (!name.empty() && name.back() == '~') {
        return true;
    }
    // An editor's swap file: ".name.swp"
    return name.size() > 5 && name[0] == '.' && name.compare(name.size() - 4, 4, ".swp") == 0;
}

std::string left_out_reason(const std::string& relative, bool is_folder, const prepare_options& options)
{
    size_t slash = relative.rfind('/');
    std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // Litter is tested first, so ".DS_Store" stays out even with --dot-files and is reported as
    // litter.
    if (is_litter(name)) {
        return "editor or system litter";
    }
    // Folders come before their contents, so only the last name is new.
    bool in_well_known = relative == ".well-known" || relative.compare(0, 12, ".well-known/") == 0;
    // Everything under .well-known is exempt, including a dot name inside it such as
    // ".well-known/.x".
    if (!options.dot_files && !name.empty() && name[0] == '.' && !in_well_known) {
        return is_folder ? "dot-folder" : "dot-file";
    }
    // Only files are tested: "x.map" (5 characters) is a source map, while a folder named "x.map"
    // goes in.
    if (!is_folder && !options.keep_maps && name.size() > 4 && name.compare(name.size() - 4, 4, ".map") == 0) {
        return "source map";
    }
    for (const std::string& glob : options.excludes) {
        // A pattern with a slash matches the path below SOURCE, one without
        // matches a name in any folder.
        bool whole_path = glob.find('/') != std::string::npos;
        const std::string& subject = whole_path ? relative : name;
        if (fnmatch(glob.c_str(), subject.c_str(), whole_path ? FNM_PATHNAME : 0) == 0) {
            return "--exclude " + glob;
        }
    }
    return "";
}

static size_t file_path_length(const std::string& stage_text, const std::string& http_path)
{
    // The linker joins "%s/%s" from the folder's text down, so the stage's
    // text and the HTTP path make the file-system path.
    return stage_text.size() + http_path.size();
}

std::vector<std::string> check_originals(const std::vector<staged_document>& documents, const std::string& stage_text)
{
    std::vector<std::string> faults;
    uint64_t total = 0;
    size_t count = 0;
    for (const staged_document& document : documents) {
        // Twins are skipped, so the count and total cover only files that come from SOURCE.
        if (document.twin) {
            continue;
        }
        ++count;
        total += document.size;
        // Each document gets at most one path fault, and the HTTP-path limit takes precedence. The
        // count and byte faults are judged once, over all the originals.
        if (document.http_path.size() > LINK_MAX_HTTP_PATH) {
            faults.push_back(document.http_path + ": its HTTP path is " + std::to_string(document.http_path.size()) +
                             " characters long; the linker takes at most 50");
        } else if (file_path_length(stage_text, document.http_path) > LINK_MAX_FILE_PATH) {
            faults.push_back(document.http_path + ": its path under " + stage_text + " is " +
                             std::to_string(file_path_length(stage_text, document.http_path)) +
                             " characters long; the linker takes at most 254 (a shorter STAGE helps)");
        }
    }
    if (count > LINK_MAX_DOCUMENTS) {
        faults.push_back("SOURCE holds " + std::to_string(count) + " documents; the linker takes at most 1023");
    }
    if (total > LINK_MAX_TOTAL) {
        faults.push_back("SOURCE's documents hold " + std::to_string(total) +
                         " bytes; the linker takes less than 2 GiB (2147483648 bytes)");
    }
    return faults;
}

std::vector<std::string> drop_twins_to_fit(std::vector<staged_document>& documents, const std::string& stage_text)
{
    std::vector<std::string> notes;
    for (staged_document& document : documents) {
        // Already-dropped twins are skipped, so a second call adds no duplicate notes for them.
        if (!document.twin || document.dropped) {
            continue;
        }
        if (document.http_path.size() > LINK_MAX_HTTP_PATH) {
            document.dropped = true;
            notes.push_back(document.http_path + " not written: its HTTP path would be longer than 50 characters");
        } else if (file_path_length(stage_text, document.http_path) > LINK_MAX_FILE_PATH) {
            document.dropped = true;
            notes.push_back(document.http_path + " not written: its path under " + stage_text +
                            " would be longer than 254 characters");
        }
    }
    size_t count = 0;
    uint64_t total = 0;
    std::vector<size_t> twins;
    // Originals count toward both limits here but are never put in the list of candidates to drop.
    for (size_t i = 0; i < documents.size(); ++i) {
        if (documents[i].dropped) {
            continue;
        }
        ++count;
        total += documents[i].size;
        if (documents[i].twin) {
            twins.push_back(i);
        }
    }
    // Least saving first; ties in path order, so the same site always loses
    // the same twins.
    std::stable_sort(twins.begin(), twins.end(), [&](size_t a, size_t b) {
        if (documents[a].saving != documents[b].saving) {
            return documents[a].saving < documents[b].saving;
        }
        return documents[a].http_path < documents[b].http_path;
    });
    size_t dropped_for_count = 0;
    size_t dropped_for_size = 0;
    // Since the originals alone passed check_originals, dropping every twin would fit, so the loop
    // always ends inside the limits. With count at LINK_MAX_DOCUMENTS + 2 and the bytes within
    // their limit, the two least-saving twins go, both counted for count.
    for (size_t index : twins) {
        bool too_many = count > LINK_MAX_DOCUMENTS;
        bool too_large = total > LINK_MAX_TOTAL;
        if (!too_many && !too_large) {
            break;
        }
        documents[index].dropped = true;
        --count;
        total -= documents[index].size;
        // When both limits are exceeded, the drop is counted for the document count.
        ++(too_many ? dropped_for_count : dropped_for_size);
    }
    if (dropped_for_count > 0) {
        notes.push_back(std::to_string(dropped_for_count) +
                        " twins not written, those that save least: the linker takes at most 1023 documents");
    }
    if (dropped_for_size > 0) {
        notes.push_back(std::to_string(dropped_for_size) +
                        " twins not written, those that save least: the linker takes less than 2 GiB");
    }
    return notes;
}
