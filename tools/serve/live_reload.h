#pragma once

// Live reload while developing against a folder: the pieces that need no
// server, so that they can be checked case by case.
//
// - Every HTML page served in dev mode carries a small script that opens an
//   event stream at LIVE_RELOAD_PATH. That path lies in a dot-folder that dev
//   mode answers before it looks at the site, so a site cannot shadow it; a
//   site file at that path is reported, not served.
// - The folder's state is the running server's id and the count of settled
//   changes it has seen (live_reload_state). A page carries the state it was
//   served at; each connection to the stream first sends a LIVE_RELOAD_HELLO
//   event with the state now, and a page that hears another state than its
//   own has missed a change (made while it loaded, while its connection was
//   down, or while the server restarted), so it reloads. The server takes the
//   state before it reads the page's bytes: a page newer than its state then
//   costs one reload too many, never a stale page.
// - When changes have settled, the stream sends LIVE_RELOAD_CSS if only
//   stylesheets changed (the page swaps them in place, keeping its form
//   fields and scroll position), else LIVE_RELOAD_RELOAD; the data of either
//   is the new state.
// - LIVE_RELOAD_REPORT carries a text for the page's console: something the
//   linker would refuse, which the developer should hear of before linking.
//
// The script is written only into text/html answers: an XHTML document would
// need it as CDATA. A site whose Content-Security-Policy has no
// 'unsafe-inline' in script-src blocks the inline script, and one whose
// connect-src (or default-src) does not allow 'self' blocks the stream; the
// page then simply does not reload itself. Each open page holds a connection
// to the stream, and browsers open at most six HTTP/1.1 connections to one
// origin: with that many tabs open, their other requests wait.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The event stream's path.
constexpr char LIVE_RELOAD_PATH[] = "/.quillmar/live-reload";

// The stream's events, by name.
constexpr char LIVE_RELOAD_HELLO[] = "hello";
constexpr char LIVE_RELOAD_RELOAD[] = "reload";
constexpr char LIVE_RELOAD_CSS[] = "css";
constexpr char LIVE_RELOAD_REPORT[] = "report";

// The attribute of the script element that holds the state the page was
// served at.
constexpr char LIVE_RELOAD_STATE_ATTRIBUTE[] = "data-quillmar-state";

// The query parameter a swapped stylesheet's URL carries, so that the browser
// fetches it again rather than taking it from its memory.
constexpr char LIVE_RELOAD_QUERY[] = "quillmar-reload";

// The script's text, without its <script> tags. It holds no '<' at all, so
// nothing in it can end the element it is written into or open a comment
// there.
extern const char LIVE_RELOAD_SCRIPT[];

// The state of the folder: the running server's id (made anew at each start)
// and how many settled changes it has sent.
std::string live_reload_state(std::string_view instance, unsigned long long generation);

// The script as an element, ready to be written into a page served at the
// state given (none: the page takes the first state it hears).
std::string live_reload_element(std::string_view state);

// Where the element goes in an HTML document: before the first </head>, else
// right after the <head> open tag, else right after the <html> open tag, else
// before </body>, else at the end. Tag names match in any case. Comments,
// <script>, <style>, <textarea>, <title> and the other elements whose content
// is text are skipped as a browser skips them, so that a "</head>" inside one
// is not taken for a tag; a document that ends inside a comment, such an
// element or a tag gets the element before that unfinished part, not in it.
size_t live_reload_offset(std::string_view html);

// The document with the element written in at live_reload_offset.
std::string with_live_reload(std::string_view html, std::string_view state);

// One event as the stream sends it. Each line of data (split at CR LF, CR or
// LF, the stream's own line ends) goes on a data: line of its own, and there
// is always at least one, since a browser drops an event without data. The
// name and id are one line each: line ends in them (and NUL in the id) are
// left out, so that they cannot start a field of their own. An empty name or
// id leaves its line out.
std::string format_event(std::string_view name, std::string_view data, std::string_view id = {});

// How long the browser waits before reconnecting after the stream is cut.
std::string format_retry(unsigned milliseconds);

// A comment that keeps the stream's connection from looking idle to proxies
// and to the server's own idle timeout; browsers ignore it.
constexpr char LIVE_RELOAD_KEEP_ALIVE[] = ": keep-alive\n\n";

// What a set of settled changes asks of the open pages.
enum class live_change {
    none,        // nothing changed
    stylesheets, // only stylesheets: swap them (LIVE_RELOAD_CSS)
    page,        // anything else: reload (LIVE_RELOAD_RELOAD)
};

// Paths are the changed files' paths (created, changed, removed or renamed,
// on either side of a rename). A stylesheet is what the site serves as
// text/css: a path that ends in ".css", in that case.
live_change live_change_for(const std::vector<std::string>& changed_paths);

// The event a change sends, or nullptr for none.
const char* live_change_event(live_change change);
