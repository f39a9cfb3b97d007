/*
 * Builds the live-reload script element and works out where it goes in an HTML page, formats the
 * event-stream text the stream sends, and sorts a set of changed paths into the event they call
 * for. live_reload_offset scans the page tag by tag with the small helpers above it. It skips
 * comments and text-only elements the way a browser would, and remembers candidate places in order
 * of preference. with_live_reload then splices live_reload_element in at that place. format_event,
 * format_retry and live_change_event produce the text and event names that the stream code sends.
 */
#include "live_reload.h"

// The names and the path in the script are the ones in live_reload.h; the
// test checks that they still agree.
const char LIVE_RELOAD_SCRIPT[] = R"js(
(function () {
  'use strict';
  if (typeof EventSource === 'undefined') {
    return;
  }
  // The state of the folder that this page was served at; each change
  // event and each new connection's first event say the state now.
  var script = document.currentScript;
  var seen = (script && script.getAttribute('data-quillmar-state')) || null;
  var stamp = Date.now();

  // Each same-origin stylesheet is fetched again under a new query and the
  // old link leaves once its copy has loaded (or failed, as a reload would
  // show), so the page never goes unstyled in between.
  function swap_stylesheets() {
    stamp += 1;
    var links = Array.prototype.slice.call(document.querySelectorAll('link'));
    links.forEach(function (link) {
      if (link.quillmarSwapped || !/(^|\s)stylesheet(\s|$)/i.test(link.rel || '')) {
        return;
      }
      var url;
      try {
        url = new URL(link.href, location.href);
      } catch (e) {
        return;
      }
      if (url.origin !== location.origin) {
        return;
      }
      url.searchParams.set('quillmar-reload', String(stamp));
      var copy = link.cloneNode(false);
      copy.href = url.href;
      var done = function () {
        if (link.parentNode) {
          link.parentNode.removeChild(link);
        }
      };
      copy.addEventListener('load', done);
      copy.addEventListener('error', done);
      link.quillmarSwapped = true;
      link.parentNode.insertBefore(copy, link.nextSibling);
    });
  }

  function connect() {
    var source = new EventSource('/.quillmar/live-reload');
    source.addEventListener('hello', function (event) {
      if (seen === null) {
        seen = event.data;
      } else if (event.data !== seen) {
        location.reload();
      }
    });
    source.addEventListener('reload', function () {
      location.reload();
    });
    source.addEventListener('css', function (event) {
      seen = event.data;
      swap_stylesheets();
    });
    source.addEventListener('report', function (event) {
      console.warn('quillmar-serve: ' + event.data);
    });
    // A cut connection is retried by the browser itself; an answer that is
    // not a stream (from a server on its way down or up) ends the retries
    // for good, so start again.
    source.onerror = function () {
      if (source.readyState === EventSource.CLOSED) {
        source.close();
        setTimeout(connect, 1000);
      }
    };
  }
  connect();
})();
)js";

namespace {

constexpr size_t none = std::string_view::npos;

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The tag name that starts at `from`, lower-cased, and where it ends.
std::string tag_name(std::string_view html, size_t from, size_t* end)
{
    std::string name;
    size_t i = from;
    // Example: at "Head class=x>" this yields "head" and leaves end at the space.
    while (i < html.size() && !is_space(html[i]) && html[i] != '/' && html[i] != '>') {
        name += lower(html[i]);
        ++i;
    }
    *end = i;
    return name;
}

// One past the '>' that ends the tag whose name ends at `from`, or none when
// the document ends first. A quoted attribute value may hold a '>'.
size_t tag_end(std::string_view html, size_t from)
{
    // This flag is set after an '=' and survives spaces, so a quote only opens a value right after
    // "=" or "= ". A quote anywhere else is read as an ordinary byte. Example: in ` title="a>b">`,
    // the '>' inside the quotes is jumped over, and the result is one past the final '>'.
    bool value_next = false;
    for (size_t i = from; i < html.size(); ++i) {
        const char c = html[i];
        if (c == '>') {
            return i + 1;
        }
        if (c == '=') {
            value_next = true;
        } else if (value_next && (c == '"' || c == '\'')) {
            i = html.find(c, i + 1);
            // An unclosed quote gives none, which the caller treats as an unfinished tag.
            if (i == none) {
                return none;
            }
            value_next = false;
        } else if (!is_space(c)) {
            value_next = false;
        }
    }
    return none;
}

// Where the close tag of a text-only element begins: "</name" followed by
// what ends a tag name.
size_t close_tag(std::string_view html, size_t from, const std::string& name)
{
    for (size_t i = html.find("</", from); i != none; i = html.find("</", i + 2)) {
        // `after` is the byte right after the name. When it lies at or past the end, there is no
        // byte left that could end the name, so no match is possible any more.
        const size_t after = i + 2 + name.size();
        if (after >= html.size()) {
            return none;
        }
        bool same = true;
        for (size_t k = 0; k < name.size() && same; ++k) {
            // name is already lower case, so only the document's byte is lowered. This makes
            // "</SCRIPT>" match "script".
            same = lower(html[i + 2 + k]) == name[k];
        }
        if (same && (is_space(html[after]) || html[after] == '/' || html[after] == '>')) {
            return i;
        }
    }
    return none;
}

// Elements whose content a browser reads as text up to their own close tag.
bool holds_text(const std::string& name)
{
    static const char* const names[] = {"script", "style", "textarea", "title", "xmp",
                                        "iframe", "noembed", "noframes", "noscript"};
    for (const char* n : names) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string live_reload_state(std::string_view instance, unsigned long long generation)
{
    // Example: instance "k7" at generation 3 gives "k7.3".
    return std::string(instance) + "." + std::to_string(generation);
}

std::string live_reload_element(std::string_view state)
{
    std::string out = "<script";
    if (!state.empty()) {
        out += " ";
        out += LIVE_RELOAD_STATE_ATTRIBUTE;
        out += "=\"";
        // Escaping '&' and '"' keeps the state inside the double-quoted attribute. Example: a"b is
        // written as a&quot;b.
        for (char c : state) {
            if (c == '&') {
                out += "&amp;";
            } else if (c == '"') {
                out += "&quot;";
            } else {
                out += c;
            }
        }
        out += '"';
    }
    out += ">";
    out += LIVE_RELOAD_SCRIPT;
    out += "</script>";
    return out;
}

size_t live_reload_offset(std::string_view html)
{
    // The candidate places in the order they are preferred. The loop at the end returns the first
    // one that was set.
    size_t head_open = none;
    size_t html_open = none;
    size_t body_close = none;
    size_t unfinished = none;
    size_t i = 0;
    while ((i = html.find('<', i)) != none) {
        const size_t start = i;
        if (html.substr(i, 4) == "<!--") {
            // "<!-->" and "<!--->" are whole, empty comments.
            size_t end;
            // Example: in "<!-->x", the comment ends at i+5, so the scan resumes at "x".
            if (html.substr(i + 4, 1) == ">") {
                end = i + 5;
            } else if (html.substr(i + 4, 2) == "->") {
                end = i + 6;
            } else {
                // The search starts past "<!--", so the opener's own dashes cannot be taken for
                // its end.
                end = html.find("-->", i + 4);
                end = end == none ? none : end + 3;
            }
            if (end == none) {
                unfinished = start;
                break;
            }
            i = end;
            continue;
        }
        const bool closing = html.substr(i + 1, 1) == "/";
        const size_t name_at = i + (closing ? 2 : 1);
        if (name_at >= html.size()) {
            // A "</" written just before the element would swallow its tag.
            unfinished = start;
            break;
        }
        if (!is_alpha(html[name_at])) {
            // <!DOCTYPE ...>, <?...>, </3> are skipped to their '>'; a '<'
            // before anything else is text.
            if (closing || html[name_at] == '!' || html[name_at] == '?') {
                const size_t end = html.find('>', name_at);
                if (end == none) {
                    unfinished = start;
                    break;
                }
                i = end + 1;
            } else {
                // In "a < b", the '<' is text, so the scan resumes just after it.
                i = name_at;
            }
            continue;
        }
        size_t name_end = 0;
        const std::string name = tag_name(html, name_at, &name_end);
        const size_t end = tag_end(html, name_end);
        if (end == none) {
            unfinished = start;
            break;
        }
        if (closing) {
            if (name == "head") {
                // The first closing head tag is the most preferred place, so nothing after it
                // needs to be scanned.
                return start;
            }
            // Only the first </body> counts, so later ones cannot move the place.
            if (name == "body" && body_close == none) {
                body_close = start;
            }
            i = end;
            continue;
        }
        if (name == "head" && head_open == none) {
            head_open = end;
        } else if (name == "html" && html_open == none) {
            html_open = end;
        } else if (name == "plaintext") {
            // Everything after it is text.
            unfinished = start;
            break;
        }
        i = end;
        if (holds_text(name)) {
            // This jumps to the start of the element's close tag, so the next pass reads that
            // close tag as an ordinary closing tag. Any "</head>" inside the content is never
            // seen.
            i = close_tag(html, end, name);
            if (i == none) {
                // The element goes before an unclosed element's open tag. Example: in
                // "<p><script>x", the place is 3.
                unfinished = start;
                break;
            }
        }
    }
    // Example: "<html><body>x</body>" has no head, so html_open wins and gives 6, right after
    // "<html>".
    for (size_t at : {head_open, html_open, body_close, unfinished}) {
        if (at != none) {
            return at;
        }
    }
    return html.size();
}

std::string with_live_reload(std::string_view html, std::string_view state)
{
    const size_t at = live_reload_offset(html);
    std::string out(html.substr(0, at));
    out += live_reload_element(state);
    out += html.substr(at);
    return out;
}

namespace {

// A name or id is one line: line ends, and NUL where the stream would drop
// the id for it, are left out.
void append_field(std::string& out, const char* field, std::string_view value, bool drop_nul)
{
    if (value.empty()) {
        return;
    }
    out += field;
    out += ": ";
    for (char c : value) {
        // Only the id drops NUL bytes; a name keeps them.
        if (c != '\r' && c != '\n' && !(drop_nul && c == '\0')) {
            out += c;
        }
    }
    out += '\n';
}

} // namespace

std::string format_event(std::string_view name, std::string_view data, std::string_view id)
{
    std::string out;
    append_field(out, "event", name, false);
    append_field(out, "id", id, true);
    out += "data: ";
    // A CR LF pair counts as one line end. Example: data "a\r\nb" gives "data: a\ndata: b". Empty
    // data still gives a single "data: " line.
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r' || data[i] == '\n') {
            if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
                ++i;
            }
            out += "\ndata: ";
        } else {
            out += data[i];
        }
    }
    // The blank line ends the event.
    out += "\n\n";
    return out;
}

std::string format_retry(unsigned milliseconds)
{
    // Example: 1000 gives "retry: 1000\n\n".
    return "retry: " + std::to_string(milliseconds) + "\n\n";
}

live_change live_change_for(const std::vector<std::string>& changed_paths)
{
    if (changed_paths.empty()) {
        return live_change::none;
    }
    const std::string_view suffix = ".css";
    for (const std::string& path : changed_paths) {
        // The match is case-sensitive, and the first path that does not end in ".css" settles the
        // answer. Example: {"a.css", "b.html"} gives page, while {"a.css"} alone gives
        // stylesheets.
        if (path.size() < suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return live_change::page;
        }
    }
    return live_change::stylesheets;
}

const char* live_change_event(live_change change)
{
    switch (change) {
    case live_change::none:
        return nullptr;
    case live_change::stylesheets:
        return LIVE_RELOAD_CSS;
    case live_change::page:
        return LIVE_RELOAD_RELOAD;
    }
    // This is reached only for a value that is none of the three enumerators.
    return nullptr;
}
