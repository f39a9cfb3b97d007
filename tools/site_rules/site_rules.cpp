/*
 * Parses a site's _headers and _redirects files into pattern-keyed rules, and matches request
 * paths against them. Each parser first passes the whole text through check_file (size, line
 * length, control bytes), then reads it again with line_reader, whose line count words each error
 * as FILE:LINE. parse_pattern turns a pattern into literal, '*' and ':name' parts, and
 * match_site_pattern walks those parts along a path, recording captures. match_site_headers merges
 * the fields of every matching block, while match_site_redirect takes the first matching rule and
 * fills its target from that rule's captures.
 */
#include "site_rules.h"

#include "reserved_headers.h"

#include <cstring>
#include <strings.h>

namespace {

using capture_list = std::vector<std::pair<std::string, std::string_view>>;

// Reads a file line by line, counting lines, and words failures as
// "FILE:LINE: what".
struct line_reader {
    // Named at the head of every error.
    const char* file;
    // The unread text; empty once the last line has been taken.
    std::string_view rest;
    // Lines read so far, so after next() it is the current line's number. parse_site_headers sets
    // it back to blame a pattern's own line.
    std::size_t number = 0;
    std::string* error;

    // A last line without "\n" is still returned, and a trailing "\n" gives no extra empty line:
    // "a\r\nb\n" yields "a" then "b".
    bool next(std::string_view* line)
    {
        if (rest.empty()) {
            return false;
        }
        std::size_t end = rest.find('\n');
        *line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Only one CR at the very end is removed, so CRLF files read like LF files. A CR elsewhere
        // is a control byte that check_file refuses.
        if (!line->empty() && line->back() == '\r') {
            line->remove_suffix(1);
        }
        ++number;
        return true;
    }

    // Always false, so callers can write return lines.fail(...).
    bool fail(const std::string& what)
    {
        *error = std::string(file) + ":" + std::to_string(number) + ": " + what;
        return false;
    }
};

bool blank(char c)
{
    // Only space and tab separate fields; other whitespace bytes are control bytes, refused before
    // parsing.
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool control_byte(unsigned char c)
{
    // Tab is allowed, DEL and the other bytes below 0x20 are not. Bytes from 0x80 up pass, so
    // UTF-8 text is accepted.
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// RFC 9110's tchar.
bool token_character(char c)
{
    // c != '\0' is needed because strchr finds the string's terminator when asked for '\0'.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool name_start(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool name_character(char c)
{
    return name_start(c) || (c >= '0' && c <= '9');
}

// Checks a whole file before reading its lines: its size, and no NUL or
// other control byte hiding in a line.
bool check_file(const char* file, std::string_view text, std::string* error)
{
    // "/" is added because site_rules_size_error drops the first byte, so the message reads
    // "_headers: the file is ...".
    if (text.size() > SITE_RULES_MAX_FILE_BYTES) {
        *error = site_rules_size_error(std::string("/") + file, text.size());
        return false;
    }
    // Line length is measured after a final CR is removed.
    line_reader lines{file, text, 0, error};
    std::string_view line;
    while (lines.next(&line)) {
        if (line.size() > SITE_RULES_MAX_LINE_BYTES) {
            return lines.fail("the line is longer than " + std::to_string(SITE_RULES_MAX_LINE_BYTES) + " bytes");
        }
        for (char c : line) {
            if (control_byte(static_cast<unsigned char>(c))) {
                return lines.fail("the line holds a control byte");
            }
        }
    }
    return true;
}

// one_splat: _redirects names what '*' matched (:splat), so it takes one.
bool parse_pattern(std::string_view text, bool one_splat, site_pattern* pattern, std::string* problem)
{
    // source is kept even on failure, for the error text; parts is cleared so a reused pattern
    // keeps nothing from before.
    pattern->source = std::string(text);
    pattern->parts.clear();
    // Requiring a leading '/' also means any ':' is at an index of at least 1, so text[i - 1]
    // below is in range.
    if (text.empty() || text.front() != '/') {
        *problem = "the pattern " + pattern->source + " must be a path starting with /";
        return false;
    }
    std::size_t splats = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t') {
            *problem = "the pattern " + pattern->source + " holds a space";
            return false;
        }
        if (c == '?') {
            *problem = "the pattern " + pattern->source + " holds a query; patterns match the path only";
            return false;
        }
        if (c == '*') {
            // _headers passes one_splat false and may hold several '*'. Each '*' is its own part
            // ("**" gives two), and each counts toward the wildcard limit.
            if (one_splat && ++splats > 1) {
                *problem = "the pattern " + pattern->source + " holds more than one *";
                return false;
            }
            pattern->parts.push_back({site_pattern_part::SPLAT, std::string()});
            ++i;
        } else if (c == ':' && text[i - 1] == '/') {
            std::size_t end = i + 1;
            while (end < text.size() && name_character(text[end])) {
                ++end;
            }
            std::string_view name = text.substr(i + 1, end - i - 1);
            // The name must be non-empty, start with a letter or _, and end its segment:
            // "/blog/:slug.html" is refused because '.' follows.
            if (name.empty() || !name_start(name.front()) || (end < text.size() && text[end] != '/')) {
                *problem = "in " + pattern->source +
                           ", a placeholder is a whole segment named with letters, digits and _ (as in /blog/:slug)";
                return false;
            }
            for (const site_pattern_part& part : pattern->parts) {
                if (part.kind == site_pattern_part::PLACEHOLDER && part.text == name) {
                    *problem = "the pattern " + pattern->source + " names :" + std::string(name) + " twice";
                    return false;
                }
            }
            // :splat is reserved for what '*' matched, since match_site_pattern stores that
            // capture under the name "splat".
            if (name == "splat") {
                *problem = "in " + pattern->source + ", :splat names what * matches and cannot be a placeholder";
                return false;
            }
            pattern->parts.push_back({site_pattern_part::PLACEHOLDER, std::string(name)});
            i = end;
        } else {
            // Consecutive plain bytes build one literal: "/blog/:slug/x" gives literal "/blog/",
            // placeholder slug, literal "/x".
            if (pattern->parts.empty() || pattern->parts.back().kind != site_pattern_part::LITERAL) {
                pattern->parts.push_back({site_pattern_part::LITERAL, std::string()});
            }
            pattern->parts.back().text += c;
            ++i;
        }
    }
    // Bounding '*' and placeholders bounds the matcher's work per byte of path.
    std::size_t wildcards = 0;
    for (const site_pattern_part& part : pattern->parts) {
        wildcards += part.kind != site_pattern_part::LITERAL;
    }
    if (wildcards > SITE_RULES_MAX_WILDCARDS) {
        *problem = "the pattern " + pattern->source + " holds more than " + std::to_string(SITE_RULES_MAX_WILDCARDS) +
                   " * and :placeholders";
        return false;
    }
    return true;
}

// A name captured again replaces its earlier value, so a retry after '*' grows leaves only the
// latest capture. Captures are views into the path and live only as long as it does.
void set_capture(capture_list* captures, const std::string& name, std::string_view bytes)
{
    for (auto& capture : *captures) {
        if (capture.first == name) {
            capture.second = bytes;
            return;
        }
    }
    captures->emplace_back(name, bytes);
}

} // namespace

bool match_site_pattern(const site_pattern& pattern, std::string_view path, capture_list* captures)
{
    // Each part but '*' matches at most one way from a given place, and starts
    // no later when the part before it ends earlier; so matching each run
    // between two '*' at its earliest place is never wrong, and on a mismatch
    // only the last '*' grows by one byte. No '*' before the last is ever
    // revisited: at most pattern-length steps per byte of path.
    const std::vector<site_pattern_part>& parts = pattern.parts;
    // part indexes pattern parts; at is the position reached in path.
    std::size_t part = 0;
    std::size_t at = 0;
    // Only the latest '*' is remembered: where its match began, and where it currently ends.
    bool starred = false;
    std::size_t star_part = 0;
    std::size_t star_begin = 0;
    std::size_t star_end = 0;
    // Cleared so that captures from an earlier rule's attempt, in match_site_redirect's loop, do
    // not leak into this one.
    if (captures != nullptr) {
        captures->clear();
    }
    for (;;) {
        bool advanced = false;
        // All parts are used: a match only if the whole path is consumed, otherwise fall through
        // and grow the '*'.
        if (part == parts.size()) {
            if (at == path.size()) {
                if (captures != nullptr && starred) {
                    set_capture(captures, "splat", path.substr(star_begin, star_end - star_begin));
                }
                return true;
            }
        } else if (parts[part].kind == site_pattern_part::SPLAT) {
            starred = true;
            star_part = part;
            star_begin = at;
            star_end = at;
            ++part;
            continue;
        } else if (parts[part].kind == site_pattern_part::LITERAL) {
            const std::string& literal = parts[part].text;
            if (path.compare(at, literal.size(), literal) == 0) {
                at += literal.size();
                ++part;
                advanced = true;
            }
        } else {
            // A placeholder takes one or more bytes up to the next '/' or the end, and an empty
            // segment fails it.
            std::size_t end = path.find('/', at);
            end = end == std::string_view::npos ? path.size() : end;
            if (end > at) {
                if (captures != nullptr) {
                    set_capture(captures, parts[part].text, path.substr(at, end - at));
                }
                at = end;
                ++part;
                advanced = true;
            }
        }
        if (advanced) {
            continue;
        }
        // A mismatch with no '*' to grow, or with the '*' already reaching the end, is final.
        if (!starred || star_end == path.size()) {
            return false;
        }
        ++star_end;
        part = star_part + 1;
        at = star_end;
    }
}

bool parse_site_headers(std::string_view text, site_headers* rules, std::string* error)
{
    // Cleared first, so blocks from an earlier parse never mix into this one.
    rules->blocks.clear();
    if (!check_file("_headers", text, error)) {
        return false;
    }
    line_reader lines{"_headers", text, 0, error};
    std::size_t fields = 0;
    std::string_view line;
    while (lines.next(&line)) {
        std::string_view content = trim(line);
        // A '#' after leading blanks marks a comment, indented or not.
        if (content.empty() || content.front() == '#') {
            continue;
        }
        // An unindented line starts a pattern block and an indented one is a field; line is
        // non-empty here because content is.
        if (!blank(line.front())) {
            // A block must hold fields before the next pattern, and the error names the pattern's
            // line rather than the current one.
            if (!rules->blocks.empty() && rules->blocks.back().fields.empty()) {
                lines.number = rules->blocks.back().line;
                return lines.fail("the pattern " + rules->blocks.back().pattern.source +
                                  " has no header lines under it");
            }
            site_header_block block;
            block.line = lines.number;
            std::string problem;
            if (!parse_pattern(content, false, &block.pattern, &problem)) {
                return lines.fail(problem);
            }
            rules->blocks.push_back(std::move(block));
            continue;
        }
        if (rules->blocks.empty()) {
            return lines.fail("a header line comes before any path pattern");
        }
        // Fields are counted across the whole file, not per block.
        if (++fields > SITE_RULES_MAX_RULES) {
            return lines.fail("more than " + std::to_string(SITE_RULES_MAX_RULES) + " header lines");
        }
        // The name ends at the first colon, so values may hold colons. Because names must be token
        // characters, "X-A : v" is refused for its space.
        std::size_t colon = content.find(':');
        std::string_view name = content.substr(0, colon);
        bool named = colon != std::string_view::npos && !name.empty();
        for (char c : name) {
            named = named && token_character(c);
        }
        if (!named) {
            return lines.fail("expected 'Name: value', not '" + std::string(content) + "'");
        }
        std::string name_text(name);
        if (const char* reason = reserved_header_reason(name_text.c_str())) {
            return lines.fail("a rule cannot set " + name_text + ": " + reason);
        }
        // The value is trimmed of blanks at both ends and must not be empty.
        std::string_view value = trim(content.substr(colon + 1));
        if (value.empty()) {
            return lines.fail(name_text + " needs a value");
        }
        rules->blocks.back().fields.emplace_back(name_text, std::string(value));
    }
    // The same empty-block check for the file's last pattern.
    if (!rules->blocks.empty() && rules->blocks.back().fields.empty()) {
        lines.number = rules->blocks.back().line;
        return lines.fail("the pattern " + rules->blocks.back().pattern.source + " has no header lines under it");
    }
    return true;
}

std::vector<site_header_field> match_site_headers(const site_headers& rules, std::string_view path)
{
    std::vector<site_header_field> headers;
    // Blocks are visited in file order, and every matching block adds its fields.
    for (const site_header_block& block : rules.blocks) {
        if (!match_site_pattern(block.pattern, path, nullptr)) {
            continue;
        }
        for (const site_header_field& field : block.fields) {
            // Each cookie is its own header line: joined with ", " they would
            // read as one cookie whose attributes swallow the next.
            if (strcasecmp(field.first.c_str(), "Set-Cookie") == 0) {
                headers.push_back(field);
                continue;
            }
            // Names are compared without regard to case; the first spelling seen is the one kept.
            site_header_field* earlier = nullptr;
            for (site_header_field& header : headers) {
                if (strcasecmp(header.first.c_str(), field.first.c_str()) == 0) {
                    earlier = &header;
                    break;
                }
            }
            if (earlier == nullptr) {
                headers.push_back(field);
            } else if (strcasecmp(field.first.c_str(), "Cache-Control") == 0) {
                earlier->second = field.second;
            } else {
                earlier->second += ", " + field.second;
            }
        }
    }
    return headers;
}

namespace {

bool absolute_url(std::string_view target)
{
    return target.compare(0, 7, "http://") == 0 || target.compare(0, 8, "https://") == 0;
}

// Checks that every ":name" in a target (a ':' followed by a letter or _)
// is one the pattern captures.
bool check_target_names(const site_pattern& from, std::string_view to, std::string* problem)
{
    for (std::size_t i = 0; i + 1 < to.size(); ++i) {
        if (to[i] != ':' || !name_start(to[i + 1])) {
            continue;
        }
        std::size_t end = i + 1;
        while (end < to.size() && name_character(to[end])) {
            ++end;
        }
        std::string_view name = to.substr(i + 1, end - i - 1);
        bool known = false;
        for (const site_pattern_part& part : from.parts) {
            // :splat is known only when the pattern holds a '*'.
            known = known || (part.kind == site_pattern_part::PLACEHOLDER && part.text == name) ||
                    (part.kind == site_pattern_part::SPLAT && name == "splat");
        }
        if (!known) {
            *problem = "the target names :" + std::string(name) + ", which " + from.source + " does not capture";
            return false;
        }
        // Scanning resumes after the name, so its letters are not looked at again.
        i = end - 1;
    }
    return true;
}

} // namespace

bool parse_site_redirects(std::string_view text, site_redirects* rules, std::string* error)
{
    rules->rules.clear();
    if (!check_file("_redirects", text, error)) {
        return false;
    }
    line_reader lines{"_redirects", text, 0, error};
    std::string_view line;
    while (lines.next(&line)) {
        std::string_view rest = trim(line);
        if (rest.empty() || rest.front() == '#') {
            continue;
        }
        std::vector<std::string_view> fields;
        // Fields are separated by runs of spaces and tabs.
        while (!rest.empty()) {
            std::size_t end = 0;
            while (end < rest.size() && !blank(rest[end])) {
                ++end;
            }
            fields.push_back(rest.substr(0, end));
            rest = trim(rest.substr(end));
        }
        if (fields.size() < 2 || fields.size() > 3) {
            return lines.fail("expected 'from to [status]', found " + std::to_string(fields.size()) +
                              (fields.size() == 1 ? " field" : " fields"));
        }
        // Checked before adding, so the limit counts rules, not comment or blank lines.
        if (rules->rules.size() == SITE_RULES_MAX_RULES) {
            return lines.fail("more than " + std::to_string(SITE_RULES_MAX_RULES) + " rules");
        }
        site_redirect rule;
        rule.line = lines.number;
        // A rule without a status redirects with 301.
        rule.status = 301;
        std::string problem;
        if (!parse_pattern(fields[0], true, &rule.from, &problem)) {
            return lines.fail(problem);
        }
        if (fields.size() == 3) {
            std::string_view status = fields[2];
            // Exactly three digits, which keeps std::stoi from throwing or overflowing.
            bool number = status.size() == 3;
            for (char c : status) {
                number = number && c >= '0' && c <= '9';
            }
            int value = number ? std::stoi(std::string(status)) : 0;
            if (value != 200 && value != 404 && value != 301 && value != 302 && value != 303 && value != 307 &&
                value != 308) {
                return lines.fail("status " + std::string(status) + " is not a redirect, 200 or 404");
            }
            rule.status = value;
        }
        std::string_view to = fields[1];
        if (rule.status == 200 || rule.status == 404) {
            // to is never empty here, since fields come from splitting a non-empty line. A 200 or
            // 404 rule names a document of the site, never an address.
            if (to.front() != '/') {
                return lines.fail("the target of a " + std::to_string(rule.status) +
                                  " rule must be a site path starting with /, not " + std::string(to));
            }
        } else if (to.front() != '/' && !absolute_url(to)) {
            return lines.fail("the target " + std::string(to) +
                              " must be a site path starting with / or an http:// or https:// address");
        }
        // Every :name in the target must be captured by the pattern, so substitution never meets
        // an unknown name.
        if (!check_target_names(rule.from, to, &problem)) {
            return lines.fail(problem);
        }
        rule.to = std::string(to);
        rules->rules.push_back(std::move(rule));
    }
    return true;
}

bool match_site_redirect(const site_redirects& rules, std::string_view path, site_redirect_decision* decision)
{
    capture_list captures;
    // The first matching rule in file order decides; later rules are not tried.
    for (const site_redirect& rule : rules.rules) {
        if (!match_site_pattern(rule.from, path, &captures)) {
            continue;
        }
        std::string target;
        std::string_view to = rule.to;
        for (std::size_t i = 0; i < to.size(); ++i) {
            // Each :name is replaced by its capture and every other byte is copied: "/blog/:slug
            // /posts/:slug" sends "/blog/hi" to "/posts/hi".
            if (to[i] == ':' && i + 1 < to.size() && name_start(to[i + 1])) {
                std::size_t end = i + 1;
                while (end < to.size() && name_character(to[end])) {
                    ++end;
                }
                std::string_view name = to.substr(i + 1, end - i - 1);
                for (const auto& capture : captures) {
                    if (capture.first == name) {
                        target += capture.second;
                    }
                }
                i = end - 1;
            } else {
                target += to[i];
            }
        }
        decision->status = rule.status;
        // The request's query goes along unless the answer is a 404 or the target already holds
        // its own '?'.
        decision->keep_query = rule.status != 404 && rule.to.find('?') == std::string::npos;
        decision->target = std::move(target);
        decision->line = rule.line;
        return true;
    }
    return false;
}

std::string site_redirect_location(const site_redirect_decision& decision, std::string_view query)
{
    // With a kept query, target "/new" and query "a=1" give "/new?a=1"; an empty query adds no
    // '?'.
    if (!decision.keep_query || query.empty()) {
        return decision.target;
    }
    return decision.target + "?" + std::string(query);
}

bool site_rules_file(std::string_view path)
{
    // Only these two exact paths are rules files.
    return path == "/_headers" || path == "/_redirects";
}

bool check_site_rules_file(std::string_view path, std::string_view text, std::string* error)
{
    // Any path other than "/_headers" is parsed as _redirects, so callers pass only paths that
    // site_rules_file accepts.
    if (path == "/_headers") {
        site_headers rules;
        return parse_site_headers(text, &rules, error);
    }
    site_redirects rules;
    return parse_site_redirects(text, &rules, error);
}

std::string site_rules_size_error(std::string_view path, std::size_t size)
{
    // The leading '/' is dropped, so "/_redirects" is named "_redirects" in the message.
    return std::string(path.substr(1)) + ": the file is " + std::to_string(size) + " bytes, over the limit of " +
           std::to_string(SITE_RULES_MAX_FILE_BYTES);
}
