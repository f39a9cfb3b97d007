/*
 * Parses the server's command line into a serve_options, with defaults already set in the struct,
 * and checks each --header value it meets. parse_serve_options walks argv once. Each argument is
 * tried as FILE, as a flag, as one of the number options in NUMBER_OPTIONS, as one of the text
 * options, and as --header. An option that takes a value uses the next argument and skips it. Two
 * checks that need the whole line (--cert with --key, --dev without FILE) run after the walk.
 * loopback_address is separate: it tells whether an address reaches only this machine.
 */
#include "serve_options.h"

#include <cstring>

#include "reserved_headers.h"

namespace {

constexpr unsigned long HIGHEST_PORT = 65535;
// A day: long enough for any drain or timeout, short enough to stay in range.
constexpr unsigned long LONGEST_WAIT = 86400;
constexpr unsigned long LONGEST_MAX_AGE = 31536000; // a year

// Takes digits only: empty text, a sign or a space fails. The bound is checked after each digit,
// so result never exceeds highest before it is multiplied. Every highest in NUMBER_OPTIONS is far
// below the range of unsigned long, so result * 10 cannot overflow. For example, "65536" against
// 65535 fails at its last digit.
bool parse_number(const char* text, unsigned long highest, unsigned long* value)
{
    if (*text == '\0') {
        return false;
    }
    unsigned long result = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        result = result * 10 + static_cast<unsigned long>(*p - '0');
        if (result > highest) {
            return false;
        }
    }
    *value = result;
    return true;
}

// One number option with its inclusive range. lowest is checked by the caller after parsing, so
// "--timeout 0" is refused with "needs a number from 1 to 86400".
struct number_option {
    const char* name;
    unsigned long lowest;
    unsigned long highest;
};

const number_option NUMBER_OPTIONS[] = {
    {"--port", 0, HIGHEST_PORT},
    {"--timeout", 1, LONGEST_WAIT},
    {"--send-timeout", 1, LONGEST_WAIT},
    {"--drain", 0, LONGEST_WAIT},
    {"--max-age", 0, LONGEST_MAX_AGE},
    {"--max-connections", 1, MOST_CONNECTIONS},
    {"--compress-cache", 0, LARGEST_COMPRESS_CACHE_MIB},
};

// Matches the same names as NUMBER_OPTIONS. The last branch is therefore reached only by
// --max-age. Each highest fits in the field it is cast to.
void store_number(serve_options* options, const char* name, unsigned long value)
{
    if (std::strcmp(name, "--port") == 0) {
        options->port = static_cast<unsigned>(value);
    } else if (std::strcmp(name, "--timeout") == 0) {
        options->timeout_seconds = static_cast<unsigned>(value);
    } else if (std::strcmp(name, "--send-timeout") == 0) {
        options->send_timeout_seconds = static_cast<unsigned>(value);
    } else if (std::strcmp(name, "--drain") == 0) {
        options->drain_seconds = static_cast<unsigned>(value);
    } else if (std::strcmp(name, "--max-connections") == 0) {
        options->max_connections = static_cast<unsigned>(value);
    } else if (std::strcmp(name, "--compress-cache") == 0) {
        options->compress_cache_mib = value;
    } else {
        options->max_age_seconds = static_cast<long>(value);
    }
}

// RFC 9110's tchar.
bool token_character(char c)
{
    // The NUL check is needed because strchr also finds the string's own terminator, which would
    // make '\0' count as a tchar.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

} // namespace

bool parse_header_option(const char* text, std::pair<std::string, std::string>* header, std::string* problem)
{
    // With no colon, name_end is text, so named is false and the usage message follows. "X-Test"
    // alone fails this way, and so does an empty name as in ": v".
    const char* colon = std::strchr(text, ':');
    const char* name_end = colon != nullptr ? colon : text;
    bool named = name_end > text;
    for (const char* p = text; p < name_end; ++p) {
        named = named && token_character(*p);
    }
    if (!named) {
        *problem = std::string("--header needs 'Name: value', not '") + text + "'";
        return false;
    }
    std::string name(text, name_end);
    // reserved_header_reason gives a reason for a name the server keeps to itself, or null for any
    // other name.
    if (const char* reason = reserved_header_reason(name.c_str())) {
        *problem = "--header cannot set " + name + ": " + reason;
        return false;
    }
    // colon is not null here, because named can only be true when a colon was found.
    const char* value = colon + 1;
    // Only leading spaces and tabs are dropped. Trailing ones stay in the value.
    while (*value == ' ' || *value == '\t') {
        ++value;
    }
    if (*value == '\0') {
        // libmicrohttpd would leave the line out without a word.
        *problem = "--header " + name + ": needs a value";
        return false;
    }
    for (const char* p = value; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // A tab may stand inside a value, as may bytes of 0x80 and above. Other bytes below 0x20,
        // and DEL, are refused.
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            *problem = "--header " + name + ": a value cannot hold CR, LF, NUL or other control bytes";
            return false;
        }
    }
    *header = {name, value};
    return true;
}

bool parse_serve_options(int argc, const char* const* argv, serve_options* options, std::string* problem)
{
    // Set by "--": every later argument is taken as FILE, even one that starts with "-".
    bool options_over = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // The next argument, whatever it starts with. It counts as used only when an option skips
        // it, as at the ++i below. For example, "--port --timeout" fails because "--timeout" is
        // not a number.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // A lone "-" counts as FILE, just like any argument not starting with "-". A second such
        // argument is an error.
        if (options_over || argument[0] != '-' || argument[1] == '\0') {
            if (options->file != nullptr) {
                *problem = std::string("too many arguments (") + argument + ")";
                return false;
            }
            options->file = argument;
            continue;
        }
        if (std::strcmp(argument, "--") == 0) {
            options_over = true;
            continue;
        }
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            options->help = true;
            // Returns before the checks after the loop, so --help with --cert alone still
            // succeeds.
            return true;
        }
        if (std::strcmp(argument, "--reuse-port") == 0) {
            options->reuse_port = true;
            continue;
        }
        if (std::strcmp(argument, "--no-live-reload") == 0) {
            options->live_reload = false;
            continue;
        }
        if (std::strcmp(argument, "--dev") == 0) {
            if (value == nullptr || *value == '\0') {
                *problem = "--dev needs a folder";
                return false;
            }
            options->dev_folder = value;
            ++i;
            continue;
        }
        // Set by the number, text and header branches. The number branch has no continue, so
        // control falls through the later tests, which do not match, down to the ++i that skips
        // the value.
        bool known = false;
        for (const number_option& option : NUMBER_OPTIONS) {
            if (std::strcmp(argument, option.name) == 0) {
                unsigned long number = 0;
                if (value == nullptr || !parse_number(value, option.highest, &number) || number < option.lowest) {
                    *problem = std::string(argument) + " needs a number from " + std::to_string(option.lowest) +
                               " to " + std::to_string(option.highest);
                    return false;
                }
                store_number(options, argument, number);
                known = true;
            }
        }
        if (std::strcmp(argument, "--dot-files") == 0) {
            options->dot_files = true;
            continue;
        }
        // Points at the field the value goes into, or is null when the argument is no text option.
        const char** text_option = std::strcmp(argument, "--bind") == 0       ? &options->bind
                                   : std::strcmp(argument, "--cert") == 0     ? &options->cert_file
                                   : std::strcmp(argument, "--key") == 0      ? &options->key_file
                                   : std::strcmp(argument, "--log") == 0      ? &options->log_file
                                   : std::strcmp(argument, "--user") == 0     ? &options->user
                                   : std::strcmp(argument, "--fallback") == 0 ? &options->fallback
                                                                              : nullptr;
        if (text_option != nullptr) {
            bool fallback = text_option == &options->fallback;
            // A missing or empty value is refused for every text option. --fallback also needs a
            // value starting with "/".
            if (value == nullptr || *value == '\0' || (fallback && *value != '/')) {
                *problem = std::string(argument) + (std::strcmp(argument, "--bind") == 0   ? " needs an address"
                                                    : std::strcmp(argument, "--user") == 0 ? " needs a user name"
                                                    : fallback                              ? " needs a path starting with /"
                                                                                            : " needs a file");
                return false;
            }
            *text_option = value;
            known = true;
        }
        if (std::strcmp(argument, "--header") == 0) {
            std::pair<std::string, std::string> header;
            // A missing value is passed as "", so it fails the name check and the message quotes
            // an empty text.
            if (!parse_header_option(value != nullptr ? value : "", &header, problem)) {
                return false;
            }
            options->headers.push_back(header);
            known = true;
        }
        if (!known) {
            *problem = std::string("unknown option ") + argument;
            return false;
        }
        // Skips the value that the matched option used.
        ++i;
    }
    // True when exactly one of the two was given.
    if ((options->cert_file == nullptr) != (options->key_file == nullptr)) {
        *problem = "--cert and --key go together";
        return false;
    }
    if (options->dev_folder != nullptr && options->file != nullptr) {
        *problem = std::string("--dev serves a folder in place of FILE; drop ") + options->file;
        return false;
    }
    return true;
}

// Only the exact texts "localhost", "::1" and "[::1]" count among names. Anything else must be
// "127." followed by three more parts.
bool loopback_address(const char* address)
{
    if (std::strcmp(address, "localhost") == 0 || std::strcmp(address, "::1") == 0 ||
        std::strcmp(address, "[::1]") == 0) {
        return true;
    }
    // 127.0.0.0/8, written as four decimal numbers.
    if (std::strncmp(address, "127.", 4) != 0) {
        return false;
    }
    int dots = 0;
    int digits = 0;
    for (const char* p = address + 4; *p != '\0'; ++p) {
        if (*p == '.') {
            if (digits == 0) {
                return false;
            }
            ++dots;
            digits = 0;
        } else if (*p >= '0' && *p <= '9' && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return dots == 2 && digits > 0;
}
