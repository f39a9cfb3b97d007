/*
 * Turns the site's rules and the operator's settings into what one answer carries. rules_path
 * percent-encodes a document path so it can be matched against the rules, and rule_location
 * encodes a redirect target for the Location line. decide_answer_headers settles a single
 * Cache-Control and merges the other fields the rules add. decide_route chooses the route from
 * facts the caller has already worked out.
 */
#include "site_rule_answers.h"

#include <cstring>
#include <strings.h>

namespace {

constexpr char CACHE_CONTROL[] = "Cache-Control";

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

const std::pair<std::string, std::string>* operator_header(
    const std::vector<std::pair<std::string, std::string>>& headers, const char* name)
{
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name) == 0) {
            return &header;
        }
    }
    return nullptr;
}

constexpr char HEX[] = "0123456789ABCDEF";

} // namespace

// Letters, digits and the listed marks pass unchanged, and every other byte becomes %XX in
// upper-case hex: "/a b" gives "/a%20b", and '%' itself gives "%25".
std::string rules_path(const char* path)
{
    std::string encoded;
    for (const char* p = path; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 15];
        }
    }
    return encoded;
}

// Only the printable ASCII range 0x21 to 0x7E passes, so '%' escapes already present stay as they
// are; a space becomes "%20", a tab "%09" and byte 0xE9 "%E9".
std::string rule_location(std::string_view location)
{
    std::string sent;
    for (char byte : location) {
        unsigned char c = static_cast<unsigned char>(byte);
        if (c > 0x20 && c < 0x7f) {
            sent += byte;
        } else {
            sent += '%';
            sent += HEX[c >> 4];
            sent += HEX[c & 15];
        }
    }
    return sent;
}

// Each comma-separated directive is cut at '=' and trimmed of spaces and tabs, then compared
// case-insensitively at exact length. "public, max-age=60, Immutable " is true; "immutable-x" is
// false.
bool has_immutable_directive(std::string_view cache_control)
{
    static const char IMMUTABLE[] = "immutable";
    while (!cache_control.empty()) {
        std::size_t comma = cache_control.find(',');
        std::string_view directive = cache_control.substr(0, comma);
        cache_control = comma == std::string_view::npos ? std::string_view() : cache_control.substr(comma + 1);
        // The directive's name: what comes before an argument, if any.
        directive = directive.substr(0, directive.find('='));
        while (!directive.empty() && blank(directive.front())) {
            directive.remove_prefix(1);
        }
        while (!directive.empty() && blank(directive.back())) {
            directive.remove_suffix(1);
        }
        if (directive.size() == sizeof IMMUTABLE - 1 &&
            strncasecmp(directive.data(), IMMUTABLE, sizeof IMMUTABLE - 1) == 0) {
            return true;
        }
    }
    return false;
}

answer_headers decide_answer_headers(const site_headers& rules, std::string_view path,
                                     const char* server_cache_control,
                                     const std::vector<std::pair<std::string, std::string>>& operator_headers,
                                     answer_role role)
{
    answer_headers decided;
    std::vector<site_header_field> matched;
    if (!rules.blocks.empty()) {
        matched = match_site_headers(rules, path);
    }
    site_header_field cache;
    // The operator's Cache-Control wins; otherwise the loop keeps overwriting, so the last
    // matching rule's field wins.
    if (const auto* set = operator_header(operator_headers, CACHE_CONTROL)) {
        cache = *set;
    } else {
        for (const site_header_field& field : matched) {
            if (strcasecmp(field.first.c_str(), CACHE_CONTROL) == 0) {
                cache = field;
            }
        }
    }
    // The server's default applies only when neither the operator nor a rule set one; a null
    // default leaves the answer without Cache-Control.
    if (cache.first.empty() && server_cache_control != nullptr) {
        cache = {CACHE_CONTROL, server_cache_control};
    }
    if (role == answer_role::stand_in && has_immutable_directive(cache.second)) {
        cache.second = "no-cache";
    }
    if (!cache.first.empty()) {
        decided.fields.push_back(cache);
    }
    // The rules' other fields follow in match order, dropping any the operator's --header names,
    // since add_answer_headers adds the operator's own.
    for (site_header_field& field : matched) {
        if (strcasecmp(field.first.c_str(), CACHE_CONTROL) != 0 &&
            operator_header(operator_headers, field.first.c_str()) == nullptr) {
            decided.fields.push_back(std::move(field));
        }
    }
    return decided;
}

// The checks go in order: document, folder without slash, rule, fallback, not found.
route decide_route(const route_facts& facts)
{
    if (facts.document) {
        return route::document;
    }
    if (facts.folder_without_slash) {
        return route::folder_redirect;
    }
    if (facts.rule) {
        // A 200 or 404 rule without a target falls through to the fallback or not found; any other
        // status redirects.
        switch (facts.rule_status) {
        case 200:
            if (facts.rule_target) {
                return route::rule_rewrite;
            }
            break;
        case 404:
            if (facts.rule_target) {
                return route::rule_not_found;
            }
            break;
        default:
            return route::rule_redirect;
        }
    }
    return facts.fallback ? route::fallback : route::not_found;
}
