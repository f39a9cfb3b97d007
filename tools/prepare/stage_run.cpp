/*
 * Builds the stage, a folder holding a copy of SOURCE plus the worthwhile .br and .gz twins, and
 * swaps it in for STAGE. run_prepare first checks the two paths, scans SOURCE, and stops with
 * nothing written if any fault is found. It then fills a hidden folder beside STAGE, using one
 * worker per hardware thread; the workers share an atomic index, a done counter and the first
 * fault under a mutex. Twins that break the linker's limits are removed, and a mark file is
 * written beside STAGE. The built folder then replaces STAGE in one rename. stop_signal is the one
 * flag shared with the signal handler; every phase polls it and, when set, removes the built
 * folder and leaves STAGE alone.
 */
#include "stage_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <quillmar/archive.h>

#include "compressors.h"
#include "site_rules.h"
#include "tool_messages.h"

namespace {

// Set by the handler, read by every worker: a lock-free atomic is safe in
// both.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// The handler only records the number, and a later signal overwrites an earlier one. The workers
// and the main thread act on it when they next poll.
void note_signal(int number)
{
    stop_signal = number;
}

// A regular file under SOURCE that goes into the stage. scan_folder fills its path, size and type;
// stage_document fills the compression fields; run_prepare may later clear br_kept or gz_kept when
// a twin is dropped.
struct source_document {
    std::string relative; // below SOURCE, "assets/app.js"
    uint64_t size = 0;
    std::string type;
    // Only compressible documents get twins.
    bool compressible = false;
    // Filled by the compression.
    uint64_t br_size = 0; // 0: not made
    uint64_t gz_size = 0;
    bool br_kept = false;
    bool gz_kept = false;
    bool br_taken = false; // SOURCE has NAME.br itself
    bool gz_taken = false;
};

struct left_out {
    std::string relative;
    std::string reason;
};

// Faults are collected rather than ending the scan, so one run reports every problem at once.
struct source_scan {
    std::vector<source_document> documents;
    std::vector<left_out> left;
    std::vector<std::string> faults;
};

std::string error_text()
{
    // This reads errno, so it must be called straight after the failing call, before anything else
    // can change errno.
    return std::strerror(errno);
}

// stat follows links, so this sees the type of a link's target, never the link itself.
const char* special_kind(mode_t mode)
{
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "neither a file nor a folder";
}

// Walks SOURCE in the linker's order (names in byte order, depth first),
// following symbolic links as the linker does.
void scan_folder(const std::string& source, const std::string& relative, const prepare_options& options,
                 std::vector<std::pair<dev_t, ino_t>>& ancestors, source_scan& scan)
{
    std::string folder = relative.empty() ? source : source + "/" + relative;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        scan.faults.push_back("cannot read folder " + folder + ": " + error_text());
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(listing);
    // std::string compares as unsigned bytes, which gives the byte order the linker walks in.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string below = relative.empty() ? name : relative + "/" + name;
        std::string path = source + "/" + below;
        struct stat status;
        // A link to a file is copied as its target's content; a broken link is reported as a
        // fault.
        if (stat(path.c_str(), &status) != 0) {
            scan.faults.push_back("cannot read " + path + ": " + error_text());
            continue;
        }
        bool is_folder = S_ISDIR(status.st_mode);
        if (!is_folder && !S_ISREG(status.st_mode)) {
            scan.faults.push_back(path + " is " + special_kind(status.st_mode) +
                                  "; only files and folders can be linked");
            continue;
        }
        std::string reason = left_out_reason(below, is_folder, options);
        if (!reason.empty()) {
            // A folder is reported with a trailing slash, such as "node_modules/", and is not
            // entered.
            scan.left.push_back({is_folder ? below + "/" : below, reason});
            continue;
        }
        if (is_folder) {
            std::pair<dev_t, ino_t> identity{status.st_dev, status.st_ino};
            // Only folders on the current chain are checked. Two links to the same folder
            // elsewhere are both walked, but a link back to an ancestor is caught, where it would
            // otherwise recurse forever.
            if (std::find(ancestors.begin(), ancestors.end(), identity) != ancestors.end()) {
                scan.faults.push_back(path + " is a link to a folder that holds it");
                continue;
            }
            ancestors.push_back(identity);
            scan_folder(source, below, options, ancestors, scan);
            ancestors.pop_back();
            continue;
        }
        source_document document;
        document.relative = below;
        // This is the size at scan time; stage_document replaces it with the bytes actually read.
        document.size = static_cast<uint64_t>(status.st_size);
        std::string http_path = "/" + below;
        const quillmar_document guess{http_path.c_str(), "unknown", nullptr, 0};
        // The type comes from the HTTP path alone, since no bytes are read here.
        document.type = quillmar_media_type(&guess);
        document.compressible = quillmar_media_type_compressible(document.type.c_str()) != 0;
        scan.documents.push_back(std::move(document));
    }
}

bool read_whole(const std::string& path, std::vector<uint8_t>* bytes, std::string* fault)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        *fault = "cannot read " + path + ": " + error_text();
        return false;
    }
    // The vector is cleared first, so it ends up holding only this file. After a failure it may
    // hold part of the file.
    bytes->clear();
    uint8_t block[65536];
    for (;;) {
        ssize_t got = read(descriptor, block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *fault = "cannot read " + path + ": " + error_text();
            close(descriptor);
            return false;
        }
        if (got == 0) {
            break;
        }
        bytes->insert(bytes->end(), block, block + got);
    }
    close(descriptor);
    return true;
}

bool write_whole(const std::string& path, const std::vector<uint8_t>& bytes, std::string* fault)
{
    // O_EXCL makes the write fail if the path already exists, instead of overwriting it. This is
    // why a twin SOURCE ships itself must not be written again, and why the leftover mark_building
    // is unlinked before its write.
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0) {
        *fault = "cannot write " + path + ": " + error_text();
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            *fault = "cannot write " + path + ": " + error_text();
            close(descriptor);
            return false;
        }
        done += static_cast<size_t>(put);
    }
    // close can report a write error that surfaced late, so its result is checked too.
    if (close(descriptor) != 0) {
        *fault = "cannot write " + path + ": " + error_text();
        return false;
    }
    return true;
}

int remove_entry(const char* path, const struct stat*, int kind, struct FTW*)
{
    // FTW_DP marks a folder whose contents are already gone. Anything else, links included, is
    // unlinked. A nonzero result ends nftw's walk.
    return kind == FTW_DP ? rmdir(path) : unlink(path);
}

void remove_tree(const std::string& path)
{
    // FTW_DEPTH visits contents before their folder, so rmdir finds it empty. FTW_PHYS removes a
    // link, not the folder it points to.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Copies one document into the building folder and writes its twins.
bool stage_document(const std::string& source, const std::string& building, source_document& document,
                    const min_gain& gain, std::string* fault)
{
    std::vector<uint8_t> bytes;
    if (!read_whole(source + "/" + document.relative, &bytes, fault)) {
        return false;
    }
    std::string target = building + "/" + document.relative;
    if (!write_whole(target, bytes, fault)) {
        return false;
    }
    // The size the limits were checked with is the size written.
    document.size = bytes.size();
    // An empty file and a type that is not compressible get no twins.
    if (!document.compressible || bytes.empty()) {
        return true;
    }
    std::vector<uint8_t> packed;
    if (!document.br_taken && compress_brotli(bytes, brotli_kind_of(document.type.c_str()), &packed)) {
        // br_size is kept even when the twin is not worth keeping, so the report can still show
        // it.
        document.br_size = packed.size();
        document.br_kept = twin_worth_keeping(bytes.size(), packed.size(), gain);
        if (document.br_kept && !write_whole(target + ".br", packed, fault)) {
            return false;
        }
    }
    // A signal between the two compressions skips gzip. Returning true is harmless, because
    // run_prepare checks stop_signal and removes the whole folder.
    if (stop_signal != 0) {
        return true;
    }
    // packed is reused, and compress_gzip resizes it itself.
    if (!document.gz_taken && compress_gzip(bytes, &packed)) {
        document.gz_size = packed.size();
        document.gz_kept = twin_worth_keeping(bytes.size(), packed.size(), gain);
        if (document.gz_kept && !write_whole(target + ".gz", packed, fault)) {
            return false;
        }
    }
    return true;
}

// The site's _headers and _redirects, checked as the server will read them:
// a file the server would refuse stops the run before anything is written.
void check_rules_files(const std::string& source, source_scan& scan)
{
    for (const source_document& document : scan.documents) {
        std::string http_path = "/" + document.relative;
        if (!site_rules_file(http_path)) {
            continue;
        }
        std::string error;
        std::vector<uint8_t> bytes;
        // A file over the limit is never read. A read failure's message already names the full
        // path, so it is kept as is, while the other errors get the SOURCE prefix.
        if (document.size > SITE_RULES_MAX_FILE_BYTES) {
            error = site_rules_size_error(http_path, static_cast<size_t>(document.size));
        } else if (!read_whole(source + http_path, &bytes, &error)) {
            scan.faults.push_back(error);
            continue;
        } else {
            check_site_rules_file(http_path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                  &error);
        }
        if (!error.empty()) {
            scan.faults.push_back(source + "/" + error);
        }
    }
}

std::string without_trailing_slashes(std::string path)
{
    // "out///" becomes "out", and "/" stays "/" because of the size guard.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::string parent_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // "a/b" gives "a", "b" gives ".", and "/b" gives "/".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool inside(const std::string& inner, const std::string& outer)
{
    if (outer == "/") {
        return true;
    }
    // A path counts as inside itself. The '/' test keeps "/srv/site2" from counting as inside
    // "/srv/site".
    return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                              inner[outer.size()] == '/');
}

std::string real_path(const std::string& path)
{
    char buffer[PATH_MAX];
    // On failure this returns an empty string, and realpath has set errno for the caller's
    // message.
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

std::string size_text(uint64_t size)
{
    return std::to_string(size);
}

void print_report(const source_scan& scan, const std::vector<std::string>& notes, const std::string& stage)
{
    size_t width = 8;
    for (const source_document& document : scan.documents) {
        // The column is one wider than the longest relative path, to fit the leading '/', and
        // never narrower than "document".
        width = std::max(width, document.relative.size() + 1);
    }
    std::printf("%-*s %12s %12s %12s  %s\n", static_cast<int>(width), "document", "raw", "br", "gz", "kept");
    uint64_t raw_total = 0;
    uint64_t with_br = 0;
    uint64_t with_gzip = 0;
    uint64_t stage_total = 0;
    size_t br_count = 0;
    size_t gz_count = 0;
    for (const source_document& document : scan.documents) {
        std::string http_path = "/" + document.relative;
        std::string br = document.br_size > 0 ? size_text(document.br_size) : "-";
        std::string gz = document.gz_size > 0 ? size_text(document.gz_size) : "-";
        std::string kept = document.br_kept && document.gz_kept ? "br gz"
                           : document.br_kept                   ? "br"
                           : document.gz_kept                   ? "gz"
                                                                : "-";
        std::printf("%-*s %12s %12s %12s  %s\n", static_cast<int>(width), http_path.c_str(),
                    size_text(document.size).c_str(), br.c_str(), gz.c_str(), kept.c_str());
        // Each document contributes what a browser would fetch. With raw 1000, br 300 and gz 350
        // all kept: with_gzip adds 350, with_br adds 300, raw_total adds 1000, and stage_total
        // adds 1650.
        uint64_t gzip_best = document.gz_kept ? document.gz_size : document.size;
        raw_total += document.size;
        with_gzip += gzip_best;
        with_br += document.br_kept ? std::min(document.br_size, gzip_best) : gzip_best;
        stage_total += document.size + (document.br_kept ? document.br_size : 0) +
                       (document.gz_kept ? document.gz_size : 0);
        br_count += document.br_kept ? 1 : 0;
        gz_count += document.gz_kept ? 1 : 0;
    }
    std::printf("\n%zu documents, %zu .br and %zu .gz twins: %zu files, %s bytes in %s\n", scan.documents.size(),
                br_count, gz_count, scan.documents.size() + br_count + gz_count, size_text(stage_total).c_str(),
                stage.c_str());
    std::printf("a browser downloads %s bytes with br, %s with gzip only, %s with neither\n",
                size_text(with_br).c_str(), size_text(with_gzip).c_str(), size_text(raw_total).c_str());
    for (const left_out& entry : scan.left) {
        std::printf("left out: /%s (%s)\n", entry.relative.c_str(), entry.reason.c_str());
    }
    for (const std::string& note : notes) {
        std::printf("note: %s\n", note.c_str());
    }
}

void show_progress(size_t done, size_t total)
{
    constexpr size_t BAR = 30;
    // With 5 of 20 done, 5 × 30 / 20 = 7 marks are drawn. An empty run shows a full bar.
    size_t filled = total == 0 ? BAR : done * BAR / total;
    // The leading '\r' redraws the same line of the terminal each time.
    std::fprintf(stderr, "\r[%s%s] %zu/%zu", std::string(filled, '#').c_str(), std::string(BAR - filled, ' ').c_str(),
                 done, total);
    std::fflush(stderr);
}

// Removes what was built and ends the way the signal would have.
int stop_by_signal(const std::string& building, const std::string& stage)
{
    // STAGE was never touched, because everything was built in the separate folder.
    remove_tree(building);
    int number = stop_signal;
    complain("stopped by signal %d; %s left as it was", number, stage.c_str());
    // Restoring the default action and raising again makes the process end by the signal itself,
    // so whoever started it sees that. The return is reached only if the raised signal does not
    // end the process.
    std::signal(number, SIG_DFL);
    std::raise(number);
    return 1;
}

} // namespace

int run_prepare(const prepare_options& options)
{
    // Trailing slashes are dropped so that name_of and parent_of see the last name: "site/" gives
    // "site".
    const std::string source = without_trailing_slashes(options.source);
    const std::string stage = without_trailing_slashes(options.stage);
    struct stat status;
    if (stat(source.c_str(), &status) != 0) {
        complain("cannot read SOURCE %s: %s", options.source.c_str(), error_text().c_str());
        return 1;
    }
    if (!S_ISDIR(status.st_mode)) {
        complain("SOURCE %s is not a folder", options.source.c_str());
        return 1;
    }
    // The parent must already exist. Resolving it lets the containment checks compare real paths.
    const std::string stage_parent = real_path(parent_of(stage));
    if (stage_parent.empty()) {
        complain("cannot make STAGE %s: its folder %s: %s", options.stage.c_str(), parent_of(stage).c_str(),
                 error_text().c_str());
        return 1;
    }
    const std::string stage_name = name_of(stage);
    if (stage_name == "." || stage_name == ".." || stage == "/") {
        complain("STAGE %s must name a new folder", options.stage.c_str());
        return 1;
    }
    const std::string source_real = real_path(source);
    struct stat stage_status;
    bool stage_exists = lstat(stage.c_str(), &stage_status) == 0;
    // A STAGE that does not exist yet cannot be resolved, so its real path is built from the
    // resolved parent plus its name.
    std::string stage_real = stage_parent == "/" ? "/" + stage_name : stage_parent + "/" + stage_name;
    // lstat does not follow links, so a STAGE that is a link is not treated as a folder here, and
    // the check below refuses it.
    if (stage_exists && S_ISDIR(stage_status.st_mode)) {
        stage_real = real_path(stage);
    }
    if (inside(stage_real, source_real)) {
        complain("STAGE %s is inside SOURCE %s: it would be copied into itself", options.stage.c_str(),
                 options.source.c_str());
        return 1;
    }
    if (inside(source_real, stage_real)) {
        complain("SOURCE %s is inside STAGE %s: replacing STAGE would remove it", options.source.c_str(),
                 options.stage.c_str());
        return 1;
    }
    // The mark of an earlier run lives beside the stage, where the linker
    // never sees it.
    const std::string mark = stage + ".quillmar-prepare";
    struct stat mark_status;
    bool marked = lstat(mark.c_str(), &mark_status) == 0 && S_ISREG(mark_status.st_mode);
    // A STAGE that does not exist needs no mark. An existing one must be a real folder with a
    // regular-file mark beside it.
    if (stage_exists && (!marked || !S_ISDIR(stage_status.st_mode))) {
        complain("STAGE %s exists and was not made by quillmar-prepare (there is no %s beside it): "
                 "remove it or name a new folder",
                 options.stage.c_str(), mark.c_str());
        return 1;
    }

    source_scan scan;
    // SOURCE itself starts the chain, so a link back to SOURCE is caught.
    std::vector<std::pair<dev_t, ino_t>> ancestors{{status.st_dev, status.st_ino}};
    scan_folder(source, "", options, ancestors, scan);
    std::vector<staged_document> originals;
    for (const source_document& document : scan.documents) {
        originals.push_back({"/" + document.relative, document.size, false, 0, false});
    }
    // The limits are measured against STAGE as given on the command line, not the slash-stripped
    // form.
    for (const std::string& fault : check_originals(originals, options.stage)) {
        scan.faults.push_back(fault);
    }
    // The rules files are checked after the scan, so their faults are reported together with the
    // scan's.
    check_rules_files(source, scan);
    if (!scan.faults.empty()) {
        for (const std::string& fault : scan.faults) {
            complain("%s", fault.c_str());
        }
        complain("nothing written");
        return 1;
    }
    // A twin that SOURCE ships itself stays as it is.
    std::set<std::string> names;
    for (const source_document& document : scan.documents) {
        names.insert(document.relative);
    }
    std::vector<std::string> notes;
    for (source_document& document : scan.documents) {
        if (!document.compressible) {
            continue;
        }
        // If SOURCE has both app.js and app.js.br, no brotli twin is made for app.js. app.js.br
        // itself is copied like any other document.
        document.br_taken = names.count(document.relative + ".br") != 0;
        document.gz_taken = names.count(document.relative + ".gz") != 0;
        if (document.br_taken || document.gz_taken) {
            notes.push_back("/" + document.relative + ": SOURCE has its own twin, kept as it is");
        }
    }

    // sa_flags stays 0, so an interrupted read or write returns EINTR; read_whole and write_whole
    // retry in that case. Signals before this point keep their default action, which is harmless
    // because nothing has been built yet.
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(number, &action, nullptr);
    }
    // The folder is built in STAGE's parent so the final rename stays on one file system. For
    // "/srv/site" it is "/srv/.site.prepare-" followed by the characters mkdtemp fills in.
    std::string building = (stage_parent == "/" ? "" : stage_parent) + "/." + stage_name + ".prepare-XXXXXX";
    if (mkdtemp(&building[0]) == nullptr) {
        complain("cannot make a folder beside STAGE %s: %s", options.stage.c_str(), error_text().c_str());
        return 1;
    }
    // mkdtemp creates the folder with mode 0700. This opens it up like the other folders, since it
    // becomes STAGE.
    chmod(building.c_str(), 0755);
    std::string fault;
    for (const source_document& document : scan.documents) {
        // Each document's ancestor folders are made prefix by prefix: "a/b/c.js" makes "a", then
        // "a/b". EEXIST is expected because documents share folders. A folder that holds no staged
        // document is never made.
        for (size_t slash = document.relative.find('/'); slash != std::string::npos && fault.empty();
             slash = document.relative.find('/', slash + 1)) {
            std::string folder = building + "/" + document.relative.substr(0, slash);
            if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                fault = "cannot write " + folder + ": " + error_text();
            }
        }
    }

    // next hands out document indices, done feeds the progress bar, and running tells the main
    // thread when every worker has finished.
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<unsigned> running{0};
    std::mutex fault_lock;
    auto work = [&] {
        for (;;) {
            // The atomic increment gives each index to exactly one worker.
            size_t index = next++;
            if (index >= scan.documents.size() || stop_signal != 0) {
                break;
            }
            {
                // After the first fault, the other workers stop at their next document; a document
                // already being processed is finished first.
                std::lock_guard<std::mutex> hold(fault_lock);
                if (!fault.empty()) {
                    break;
                }
            }
            std::string failure;
            if (!stage_document(source, building, scan.documents[index], options.gain, &failure)) {
                std::lock_guard<std::mutex> hold(fault_lock);
                // Only the first failure is kept, since later ones often follow from it.
                if (fault.empty()) {
                    fault = failure;
                }
                break;
            }
            ++done;
        }
        // Every exit from the loop passes here, so running reaches zero once all workers have
        // ended.
        --running;
    };
    if (fault.empty()) {
        // The workers block the signals, so that they reach this thread,
        // which waits in short sleeps and sees them at once.
        sigset_t stopping;
        sigemptyset(&stopping);
        for (int number : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&stopping, number);
        }
        pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
        // hardware_concurrency may return 0, so at least one worker is started.
        unsigned count = std::max(1u, std::thread::hardware_concurrency());
        running = count;
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < count; ++i) {
            workers.emplace_back(work);
        }
        // The threads inherited the blocked mask when they were created; only this thread
        // unblocks, so a signal lands here and interrupts the sleep.
        pthread_sigmask(SIG_UNBLOCK, &stopping, nullptr);
        bool progress = isatty(STDERR_FILENO) != 0;
        while (running > 0) {
            if (progress) {
                show_progress(done, scan.documents.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        if (progress) {
            std::fputs("\r\033[K", stderr);
        }
    }
    // A signal takes precedence over a fault: both remove the built folder, but only the signal
    // path ends by the signal.
    if (stop_signal != 0) {
        return stop_by_signal(building, options.stage);
    }
    if (!fault.empty()) {
        remove_tree(building);
        complain("%s", fault.c_str());
        complain("%s left as it was", options.stage.c_str());
        return 1;
    }

    // Each original is followed by its kept twins. twin_of matches staged by position and names
    // the source document and whether the entry is brotli; originals are never dropped, so their
    // flag is never read. A twin's saving is the original size minus its own, so 1000 raw and 300
    // br gives 700.
    std::vector<staged_document> staged;
    std::vector<std::pair<size_t, bool>> twin_of; // document, is_br
    for (size_t i = 0; i < scan.documents.size(); ++i) {
        const source_document& document = scan.documents[i];
        std::string http_path = "/" + document.relative;
        staged.push_back({http_path, document.size, false, 0, false});
        twin_of.emplace_back(i, false);
        if (document.br_kept) {
            staged.push_back({http_path + ".br", document.br_size, true, document.size - document.br_size, false});
            twin_of.emplace_back(i, true);
        }
        if (document.gz_kept) {
            staged.push_back({http_path + ".gz", document.gz_size, true, document.size - document.gz_size, false});
            twin_of.emplace_back(i, false);
        }
    }
    for (const std::string& note : drop_twins_to_fit(staged, options.stage)) {
        notes.push_back(note);
    }
    for (size_t i = 0; i < staged.size(); ++i) {
        if (!staged[i].dropped) {
            continue;
        }
        source_document& document = scan.documents[twin_of[i].first];
        (twin_of[i].second ? document.br_kept : document.gz_kept) = false;
        // The dropped twin's file is removed from the built folder, and its report entry is
        // changed to not kept.
        unlink((building + staged[i].http_path).c_str());
    }

    // A signal during the last steps still leaves everything as it was.
    if (stop_signal != 0) {
        return stop_by_signal(building, options.stage);
    }
    // The mark is written to a ".new" name and renamed into place, so it changes in one step. It
    // records SOURCE's resolved path.
    std::string mark_text = "made by quillmar-prepare from " + source_real + "\n";
    std::string mark_building = mark + ".new";
    // A ".new" file left by an earlier run would make the O_EXCL write fail, so it is removed
    // first.
    unlink(mark_building.c_str());
    if (!write_whole(mark_building, std::vector<uint8_t>(mark_text.begin(), mark_text.end()), &fault) ||
        rename(mark_building.c_str(), mark.c_str()) != 0) {
        // An empty fault here means write_whole succeeded and the rename failed.
        if (fault.empty()) {
            fault = "cannot write " + mark + ": " + error_text();
        }
        unlink(mark_building.c_str());
        remove_tree(building);
        complain("%s", fault.c_str());
        return 1;
    }
    // The new stage takes the old one's place in one step; the old one is
    // then where the new one was built, and goes.
    if (stage_exists) {
        // RENAME_EXCHANGE swaps the two folders at once. Afterwards the build path holds the old
        // stage, which the remove_tree below deletes.
        if (renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, stage.c_str(), RENAME_EXCHANGE) != 0) {
            complain("cannot replace STAGE %s: %s", options.stage.c_str(), error_text().c_str());
            remove_tree(building);
            return 1;
        }
    } else if (rename(building.c_str(), stage.c_str()) != 0) {
        complain("cannot make STAGE %s: %s", options.stage.c_str(), error_text().c_str());
        remove_tree(building);
        return 1;
    }
    // After a plain rename nothing is left at the build path to remove.
    remove_tree(building);
    print_report(scan, notes, options.stage);
    // The stage is already in place, but a report that could not be written still makes the exit
    // status 1.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain("cannot write the report: %s", error_text().c_str());
        return 1;
    }
    return 0;
}
