// quillmar-serve: serves the documents of a target's last archive over HTTP
// (or HTTPS), each at its HTTP path; without a target, the archive linked
// onto its own executable.

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dev_site.h"
#include "engine.h"
#include "live_streams.h"
#include "gzip_compressor.h"
#include "log_writer.h"
#include "serve_options.h"
#include "serve_platform.h"
#include "served_documents.h"
#include "sockets.h"
#include "target_watch.h"
#include "tls_certificates.h"
#include "tool_messages.h"
#include "tool_version.h"

// Deep enough that a burst of new connections is not dropped while the
// engine's threads are busy.
constexpr int LISTEN_BACKLOG = 1024;
// How often a drain checks whether the answers in progress are done.
constexpr int DRAIN_POLL_MS = 20;
// A drain ends once every connection left has been idle this long: a client
// that had a request on its way gets its answer first.
constexpr unsigned DRAIN_IDLE_GRACE_MS = 500;
// How often the served file's identity is checked: a rewrite in place is
// noticed within this time.
constexpr int TARGET_CHECK_MS = 1000;
// How long a stop waits for the log's last lines to be written.
constexpr int LOG_FLUSH_MS = 2000;

const char* const TOOL_NAME = "quillmar-serve";
const char* const USAGE_TEXT =
    "usage: quillmar-serve [FILE] [--bind ADDR] [--port N] [--reuse-port] [--timeout S]\n"
    "                             [--send-timeout S] [--max-age S] [--drain S]\n"
    "                             [--max-connections N] [--compress-cache MIB]\n"
    "                             [--cert FILE --key FILE] [--log FILE] [--user NAME]\n"
    "                             [--fallback PATH] [--dot-files] [--header 'NAME: VALUE']...\n"
    "       quillmar-serve --dev FOLDER [--no-live-reload] [the options above]\n"
    "       quillmar-serve --help | --version\n";

static const char* const HELP_TEXT =
    "Serves the documents of the last archive in FILE over HTTP, each at its\n"
    "HTTP path; a folder's path (/ or /blog/) serves its index.html, and /blog\n"
    "redirects to /blog/. Without FILE it serves the archive linked onto its\n"
    "own executable, so a copy with a site linked onto it is a whole site in\n"
    "one file. A FILE relinked or replaced while it is served is followed: the\n"
    "server checks it every second.\n"
    "\n"
    "  --dev FOLDER     serve FOLDER live instead of FILE, as quillmar-link would\n"
    "                   link it; each request takes in the changes saved so far.\n"
    "                   Answers are Cache-Control: no-store, dates are the files'\n"
    "  --no-live-reload with --dev: leave HTML pages as they are; otherwise\n"
    "                   they reload themselves after each change\n"
    "  --bind ADDR      address to listen on (default 127.0.0.1)\n"
    "  --port N         port to listen on (default 8080); 0 picks a free one\n"
    "  --reuse-port     share the port with other servers started so\n"
    "                   (SO_REUSEPORT), so that a new one can take over before\n"
    "                   this one stops\n"
    "  --timeout S      close connections that take longer than S seconds to\n"
    "                   send a request, from their start or their last answer\n"
    "                   (default 10)\n"
    "  --send-timeout S close connections that take nothing of an answer for S\n"
    "                   seconds (default 60)\n"
    "  --max-age S      let clients reuse answers for S seconds without asking\n"
    "                   (default: they revalidate each time)\n"
    "  --drain S        on SIGINT or SIGTERM, let answers in progress finish for\n"
    "                   up to S seconds (default 10); a second signal ends at once\n"
    "  --max-connections N  serve at most N connections at once; new ones beyond\n"
    "                   them are closed at once (default 10000)\n"
    "  --compress-cache MIB  keep up to MIB MiB of the gzip answers the server\n"
    "                   makes itself for documents without twins (default 64);\n"
    "                   0 makes none\n"    "  --cert FILE      serve HTTPS with this PEM certificate (chain) ...\n"
    "  --key FILE       ... and this PEM private key\n"
    "  --log FILE       append request lines to FILE (default: standard output)\n"
    "  --user NAME      run as NAME once the port is bound and the certificate\n"
    "                   and log are open (root only); a process that keeps root\n"
    "                   reads the certificate and key again on SIGHUP\n"
    "  --fallback PATH  answer a missing path whose last segment has no \".\"\n"
    "                   with the document PATH (for single-page applications)\n"
    "  --dot-files      serve paths with a segment starting with \".\" too\n"
    "                   (default: 404, except /.well-known/)\n"
    "  --header 'NAME: VALUE'  add this header to every answer; repeatable\n"
    "\n"
    "The first line of output is \"listening on http://ADDR:PORT/\" (https with\n"
    "--cert); request lines follow in the combined log format. Under systemd's\n"
    "socket activation (LISTEN_FDS) it serves on the socket it is given.\n"
    "SIGHUP reloads FILE and the certificate, SIGUSR1 reopens the log file.\n"
    "\n"
    "The site's own /_headers and /_redirects apply (never sent): a path's\n"
    "document first, then the first matching redirect rule, then --fallback.\n"
    "--header beats _headers, whose Cache-Control beats --max-age; an answer\n"
    "standing in for a missing document is never immutable.\n"
    "\n"
    "Exit status: 0 stopped by a signal, 1 FILE (or the executable) does not\n"
    "end in a well-formed archive, the --dev FOLDER cannot be read or watched,\n"
    "its rules files cannot be read, or the address cannot be used, 2 a wrong\n"
    "command line.\n";

// Reads --cert and --key and makes them the ones HTTPS answers with, with a
// word on standard error when the certificate is out of its dates. False
// with the message to show.
static bool load_certificate(const serve_options& options, std::string* problem)
{
    std::string certificate;
    std::string key;
    const char* unread = nullptr;
    std::string reason;
    std::string warning;
    if (!serve_read_certificate_pair(options.cert_file, options.key_file, &certificate, &key, &unread, &reason)) {
        *problem = unread != nullptr ? std::string(unread) + ": cannot read: " + reason
                                     : std::string(options.cert_file) + ", " + options.key_file + ": " + reason;
        return false;
    }
    if (!tls_use_certificate(certificate, key, &warning, &reason)) {
        *problem = std::string(options.cert_file) + ", " + options.key_file + ": " + reason;
        return false;
    }
    if (!warning.empty()) {
        complain("%s: %s", options.cert_file, warning.c_str());
    }
    return true;
}

// Follows the target (or the folder) and the signals until a stop signal,
// then drains. check is called every second, and asked on a reload signal.
// stopping is called once a stop signal came, before the drain.
static void run_until_stopped(const serve_options& options, engine* server, const std::function<void(bool)>& check,
                              const std::function<void()>& stopping = {})
{
    for (;;) {
        serve_signal received = serve_wait_for_signal(TARGET_CHECK_MS);
        if (received == serve_signal::stop) {
            break;
        }
        bool reload = received == serve_signal::reload;
        std::string problem;
        if (received == serve_signal::reopen_log && !log_reopen(&problem)) {
            complain("%s; still logging to the file it had", problem.c_str());
        }
        if (reload && options.cert_file != nullptr && !load_certificate(options, &problem)) {
            complain("%s; still serving the certificate it had", problem.c_str());
        }
        check(reload);
    }
    if (stopping) {
        stopping();
    }
    engine_stop_accepting(server);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(options.drain_seconds);
    while (!engine_drained(server, DRAIN_IDLE_GRACE_MS) && std::chrono::steady_clock::now() < give_up) {
        if (serve_wait_for_signal(DRAIN_POLL_MS) == serve_signal::stop) {
            break;
        }
    }
    engine_stop(server);
    log_stop(LOG_FLUSH_MS);
}

int main(int argc, char** argv)
{
    if (asks_for_version(argc, argv)) {
        return print_version();
    }
    serve_options options;
    std::string problem;
    if (!parse_serve_options(argc, argv, &options, &problem)) {
        usage_error("%s", problem.c_str());
    }
    if (options.cert_file != nullptr && !TLS_BUILT_IN) {
        usage_error("%s", "--cert: this build serves HTTP only");
    }
    if (options.help) {
        std::fputs(USAGE_TEXT, stdout);
        std::fputs("\n", stdout);
        std::fputs(HELP_TEXT, stdout);
        std::fputs(SERVE_PLATFORM_HELP, stdout);
        if (!GZIP_BUILT_IN) {
            std::fputs("\nThis build compresses no answers itself: it sends the twins an archive\n"
                       "holds, and --compress-cache does nothing.\n",
                       stdout);
        }
        return 0;
    }

    // The key may be root's alone: under --user a process that keeps root
    // reads it for reloads. It starts before anything is opened, so that it
    // holds nothing else.
    if (options.user != nullptr && options.cert_file != nullptr &&
        !serve_start_certificate_reader(options.cert_file, options.key_file, &problem)) {
        complain("cannot start the process that reads the certificate: %s", problem.c_str());
        return 1;
    }
    live_streams streams;
    bool live_reload = options.dev_folder != nullptr && options.live_reload;
    dev_site dev;
    std::unique_ptr<served_documents> documents;
    if (options.dev_folder != nullptr) {
        documents = dev.open(options.dev_folder, live_reload ? &streams : nullptr, &problem);
        if (documents == nullptr) {
            complain("%s", problem.c_str());
            return 1;
        }
    } else if (documents = std::make_unique<served_documents>(); !documents->open(options.file, &problem)) {
        if (options.file == nullptr) {
            complain("no FILE given, and this executable holds no archive to serve: %s", problem.c_str());
        } else {
            complain("%s", problem.c_str());
        }
        return 1;
    }
    if (options.fallback != nullptr && documents->find(options.fallback) == nullptr) {
        complain("--fallback %s: the %s holds no such document", options.fallback,
                 options.dev_folder != nullptr ? "folder" : "archive");
        return 1;
    }
    if (options.cert_file != nullptr && !load_certificate(options, &problem)) {
        complain("%s", problem.c_str());
        return 1;
    }

    // Every connection holds a descriptor.
    serve_raise_descriptor_limit(uint64_t{options.max_connections} + 64);
    // Before the first thread: every thread the engine starts inherits the mask.
    if (!serve_block_signals()) {
        complain("cannot block SIGINT, SIGTERM, SIGHUP and SIGUSR1");
        return 1;
    }
    int listener = -1;
    if (!serve_inherited_listener(&listener, &problem)) {
        complain("%s", problem.c_str());
        return 1;
    }
    bool activated = listener >= 0;
    if (listener < 0) {
        listener = serve_listen(options.bind, options.port, LISTEN_BACKLOG, options.reuse_port, &problem);
    }
    if (listener < 0) {
        complain("cannot listen on %s port %u: %s", options.bind, options.port, problem.c_str());
        return 1;
    }
    if (!log_start(options.log_file, &problem)) {
        complain("%s", problem.c_str());
        return 1;
    }
    // Root was needed for the port, the certificate and the log; nothing
    // else. Reloads then read as this account, the certificate and key
    // through the reader.
    if (options.user != nullptr && !serve_become_user(options.user, &problem)) {
        complain("cannot become the user %s: %s", options.user, problem.c_str());
        return 1;
    }

    engine_settings settings;
    settings.listen_socket = listener;
    settings.socket_outlives_server = activated;
    settings.threads = std::thread::hardware_concurrency() > 0 ? std::thread::hardware_concurrency() : 1;
    settings.timeout_seconds = options.timeout_seconds;
    settings.send_timeout_seconds = options.send_timeout_seconds;
    settings.max_connections = options.max_connections;
    settings.fallback = options.fallback;
    settings.dot_files = options.dot_files;
    settings.headers = options.headers;
    if (options.dev_folder != nullptr) {
        // What the browser holds must never stand in for the folder's bytes.
        settings.headers.erase(std::remove_if(settings.headers.begin(), settings.headers.end(),
                                              [](const std::pair<std::string, std::string>& header) {
                                                  return strcasecmp(header.first.c_str(), "Cache-Control") == 0;
                                              }),
                               settings.headers.end());
        settings.headers.emplace_back("Cache-Control", "no-store");
        settings.before_request = [&dev](engine* server) { dev.refresh(server, false); };
        if (live_reload) {
            settings.live_stream = [&streams](MHD_Connection* connection) { return streams.open(connection); };
        }
    }
    settings.max_age_seconds = options.max_age_seconds;
    settings.compress_cache_bytes = GZIP_BUILT_IN ? uint64_t{options.compress_cache_mib} << 20 : 0;
    settings.tls = options.cert_file != nullptr;
    // The socket listens already, so the line is true; it goes out before the
    // engine starts, so that no request line can come first.
    std::string address = bound_address(listener);
    std::string dev_mode;
    if (options.dev_folder != nullptr) {
        // The address the socket has, which a socket handed over by systemd
        // has whatever --bind says.
        bool loopback = loopback_address(address.substr(0, address.rfind(':')).c_str());
        dev_mode = std::string("dev mode: serving the folder ") + options.dev_folder + " live, " +
                   (loopback ? "on loopback only" : "open to other machines (--bind)") + "; ";
    }
    if (std::printf("%slistening on %s://%s/\n", dev_mode.c_str(), options.cert_file != nullptr ? "https" : "http",
                    address.c_str()) < 0 ||
        std::fflush(stdout) != 0) {
        complain("cannot write to standard output");
        return 1;
    }
    // The engine holds the documents from now on, and the watch follows them.
    const served_documents& first = *documents;
    engine* server = engine_start(std::move(documents), settings, &problem);
    if (server == nullptr) {
        complain("%s", problem.c_str());
        return 1;
    }
    if (options.dev_folder != nullptr) {
        dev.start_announcing(server);
        run_until_stopped(
            options, server,
            [&dev, server](bool asked) {
                if (asked) {
                    dev.refresh(server, true);
                }
            },
            [&dev, &streams] {
                // A suspended stream would hold the drain, and the engine
                // cannot stop with one.
                streams.end_all();
                dev.stop_announcing();
            });
        return 0;
    }
    target_watch watch(options.file);
    watch.started_with(first, server);

    run_until_stopped(options, server, [&watch](bool asked) { watch.check(asked); });
    return 0;
}
