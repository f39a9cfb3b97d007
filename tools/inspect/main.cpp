// quillmar-inspect: lists, checks and unpacks the document archives at the
// end of a target file. The archive library opens and checks them; this file
// wires the commands to it.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive_detail.h"
#include "display.h"
#include "listing.h"
#include "output.h"
#include "path_check.h"
#include "site_rules.h"
#include "tool_messages.h"
#include "tool_version.h"

// Printed by print_version as the tool's name.
const char* const TOOL_NAME = "quillmar-inspect";
// Goes to standard error when no command is given, and to standard output for --help.
const char* const USAGE_TEXT =
    "usage: quillmar-inspect list [--all] [--format=table|tsv] FILE\n"
    "       quillmar-inspect list --sha256 FILE\n"
    "       quillmar-inspect verify [--all] FILE\n"
    "       quillmar-inspect extract [--force] FILE DIR\n"
    "       quillmar-inspect --help | --version\n";

// Printed after the usage and a blank line when the first argument is --help or -h.
static const char* const HELP_TEXT =
    "Reads the document archives that quillmar-link appends to a target file.\n"
    "\n"
    "  list FILE           the documents of the last archive: HTTP path, content\n"
    "                      type, size and offset in the content area\n"
    "  list --all FILE     every archive in every place, newest first, each with\n"
    "                      its position\n"
    "  list --format=tsv   tab-separated lines for scripts, no heading or total\n"
    "  list --sha256 FILE  the last archive's SHA-256 digests in sha256sum's\n"
    "                      format, paths relative to an extract's folder\n"
    "  verify FILE         exit 0 when FILE holds a well-formed archive; warns\n"
    "                      about documents extract would refuse, an archive\n"
    "                      appended after a signature, and an archive or a\n"
    "                      broken .qsite section the one read hides\n"
    "  verify --all FILE   and every other archive it holds is well-formed\n"
    "  extract FILE DIR    write the last archive's documents under DIR at their\n"
    "                      HTTP paths; existing files are kept unless --force\n"
    "\n"
    "The archive is looked for at the file's end, before a PE file's signature,\n"
    "then in a section .qsite of an ELF or PE file.\n"
    "Bytes outside printable ASCII, and the backslash, are shown as \\xNN.\n"
    "\n"
    "Exit status: 0 success, 1 a damaged archive, a failed extraction or a\n"
    "failed write to standard output, 2 a wrong command line.\n";

// Lets archive_ptr close an archive with quillmar_close whenever it goes out of scope or is
// replaced, early returns included.
struct archive_closer {
    void operator()(quillmar_archive* archive) const { quillmar_close(archive); }
};
using archive_ptr = std::unique_ptr<quillmar_archive, archive_closer>;

// table is the default. --format given twice keeps the last one.
enum class list_format { table, tsv };

// Options gathered from the arguments. The defaults are what a command without options does.
struct command_line {
    // Accepted only for list and verify.
    bool all = false;
    // Accepted only for extract, where it lets existing files be replaced.
    bool force = false;
    // Accepted only for list. Together with all, it is a usage error.
    bool sha256 = false;
    list_format format = list_format::table;
};

// Read without a map: a file cut short meanwhile gives a reason, not a
// signal, and a 32-bit program reads archives larger than its address
// space could map.
static archive_ptr open_archive(const char* path, uint64_t end)
{
    char error[QUILLMAR_ERROR_SIZE];
    // end bounds where the archive must finish: QUILLMAR_END_OF_FILE for the one the library
    // reads, an archive's start for the one before it.
    archive_ptr archive(quillmar_open_unmapped_ending_at(path, end, error, sizeof error));
    // The reason is told here, so callers return failure without a message of their own.
    if (archive == nullptr) {
        complain("%s", error);
    }
    return archive;
}

static std::vector<listing_row> rows_of(const quillmar_archive* archive)
{
    std::vector<listing_row> rows;
    // Rows follow the archive's own document order.
    for (uint32_t i = 0; i < quillmar_count(archive); ++i) {
        const quillmar_document* document = quillmar_document_at(archive, i);
        // The offset is taken relative to the content area, not to the file.
        rows.push_back({document->http_path, document->content_type, document->size,
                        quillmar_content_offset(archive, document)});
    }
    return rows;
}

// The documents extract refuses on this system; with every_system, also
// those that only another system's extract refuses.
static std::vector<path_refusal> refusals_of(const quillmar_archive* archive, bool every_system = false)
{
    std::vector<std::string> paths;
    for (uint32_t i = 0; i < quillmar_count(archive); ++i) {
        paths.push_back(quillmar_document_at(archive, i)->http_path);
    }
    std::vector<path_refusal> refusals = refused_paths(paths);
    // Windows-only refusals stay only when this build writes Windows names or the caller asks for
    // every system, as verify does to warn about them.
    if (!every_system && !output_windows_names()) {
        refusals.erase(std::remove_if(refusals.begin(), refusals.end(),
                                      [](const path_refusal& refused) { return refused.windows_only; }),
                       refusals.end());
    }
    return refusals;
}

static std::string document_name(const quillmar_archive* archive, uint32_t index)
{
    // For example, "document 3 (/a/b.html)". The index counts from 0 in archive order, and the
    // path is escaped.
    return "document " + std::to_string(index) + " (" + shown(quillmar_document_at(archive, index)->http_path) + ")";
}

// Where the library found the archive; earlier archives lie before it, at
// no place of their own.
static const char* place_of(const quillmar_archive* archive, bool last)
{
    return last ? quillmar_place_name(quillmar_archive_place(archive)) : nullptr;
}

// What was printed must have reached standard output: a full disk or a
// closed stream is a failure, not a success with nothing shown.
static bool output_written()
{
    // ferror catches a write that failed before this flush, since the fwrite calls that print
    // listings are not checked one by one.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        complain("cannot write to standard output: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// Hands archive and then, with all, every earlier one before it to visit.
// False at the first archive that breaks a rule.
template <typename visitor>
static bool walk_earlier(const char* path, archive_ptr archive, bool all, visitor visit)
{
    // last is true only on the first pass, for the archive the caller handed in; each later pass
    // visits the archive just before the previous one.
    for (bool last = true;; last = false) {
        // A null here is a failed open already told by open_archive, either the caller's first
        // archive or an earlier one opened below.
        if (archive == nullptr) {
            return false;
        }
        // visit runs before the layout is read, so every archive that opens is shown even when one
        // before it turns out damaged.
        visit(archive.get(), last);
        const quillmar_layout* layout = quillmar_archive_layout(archive.get());
        // Each archive is at least 12 bytes long and lies before the last, so
        // the walk ends.
        if (!all || !layout->has_earlier) {
            return true;
        }
        // The next archive must end where this one starts, and assigning it closes the current
        // one.
        archive = open_archive(path, layout->archive_start);
    }
}

// The archive in one place; null, quietly, when the place holds none.
static archive_ptr open_place(const char* path, quillmar_place place, quillmar_status* status, std::string* reason)
{
    char error[QUILLMAR_ERROR_SIZE];
    quillmar_archive* opened = nullptr;
    *status = quillmar_open_place(path, place, &opened, error, sizeof error);
    *reason = error;
    return archive_ptr(opened);
}

// Hands the archive the library reads and then, with all, every earlier one
// and those in the places after its own to visit; first_place is where the
// library found it. False at the first archive that breaks a rule.
template <typename visitor>
static bool walk_archives(const char* path, bool all, quillmar_place* first_place, visitor visit)
{
    // The archive the library itself reads, the one list, verify and extract treat as current.
    archive_ptr archive = open_archive(path, QUILLMAR_END_OF_FILE);
    // first_place is set only when the open succeeds. Otherwise the caller's value stays, and
    // walk_earlier returns false at once.
    if (archive != nullptr) {
        *first_place = quillmar_archive_place(archive.get());
    }
    // The archive and everything before it in the same place come first, newest first.
    if (!walk_earlier(path, std::move(archive), all, visit)) {
        return false;
    }
    // Only places after the one read are searched, so no place is walked twice. Without all,
    // nothing beyond the first walk is visited.
    for (int later = *first_place + 1; all && later < QUILLMAR_PLACE_COUNT; ++later) {
        quillmar_status status;
        std::string reason;
        // Each place's archive comes with its own status, telling an empty place apart from a
        // damaged one.
        archive_ptr held = open_place(path, static_cast<quillmar_place>(later), &status, &reason);
        // A place that holds no archive is normal and skipped.
        if (status == QUILLMAR_NO_ARCHIVE) {
            continue;
        }
        // Any other failure stops the walk with the library's reason.
        if (held == nullptr) {
            complain("%s", reason.c_str());
            return false;
        }
        // Each later place's archives are walked with last true for its newest, so that archive
        // shows its place name.
        if (!walk_earlier(path, std::move(held), all, visit)) {
            return false;
        }
    }
    return true;
}

// An archive in a place after the one read is hidden by it until a release
// step drops the one read; a .qsite section that holds none is damaged.
static void warn_about_later_places(const char* path, quillmar_place first_place)
{
    // Escaped once, this name both starts each warning and is stripped from the library's reasons.
    const std::string name = shown(path);
    // Places are compared as the enum's order, from the one after the place read up to
    // QUILLMAR_PLACE_COUNT.
    for (int later = first_place + 1; later < QUILLMAR_PLACE_COUNT; ++later) {
        quillmar_place place = static_cast<quillmar_place>(later);
        quillmar_status status;
        std::string reason;
        archive_ptr held = open_place(path, place, &status, &reason);
        if (held != nullptr) {
            complain("%s: warning: another archive lies %s, hidden by the one %s", name.c_str(),
                     quillmar_place_name(place), quillmar_place_name(first_place));
        } else if (status != QUILLMAR_NO_ARCHIVE) {
            // The library's reason begins with the file's name.
            if (reason.compare(0, name.size() + 2, name + ": ") == 0) {
                // For example, with the name app, a reason "app: bad" is shown as "app: warning:
                // bad", not with the name twice.
                reason.erase(0, name.size() + 2);
            }
            complain("%s: warning: %s", name.c_str(), reason.c_str());
        }
    }
}

static int run_list(const char* path, const command_line& options)
{
    // first puts a blank line before every --all table block but the first. first_place is
    // overwritten once the archive opens.
    bool first = true;
    quillmar_place first_place = QUILLMAR_PLACE_END;
    bool well_formed = walk_archives(path, options.all, &first_place, [&](const quillmar_archive* archive, bool last) {
        const quillmar_layout* layout = quillmar_archive_layout(archive);
        std::string text;
        if (options.format == list_format::tsv) {
            // Tab-separated output has no heading, so with --all each line carries its archive's
            // position instead.
            text = format_tsv(rows_of(archive), options.all ? &layout->archive_start : nullptr);
        } else {
            if (options.all) {
                // With --all, each table block is headed by the position of its archive.
                text = std::string(first ? "" : "\n") + "archive at position " +
                       std::to_string(layout->archive_start) + ":\n";
            }
            // place_of gives a place name only to the newest archive of each place; earlier ones
            // show none.
            text += format_table(rows_of(archive), layout->content_length, place_of(archive, last));
        }
        // Cleared after the first block, so later blocks get the separating blank line.
        first = false;
        // Write errors are not checked here; output_written reports them once at the end.
        std::fwrite(text.data(), 1, text.size(), stdout);
    });
    // Output is flushed and checked even after a failed walk, so the archives listed before the
    // damaged one still appear. Either failure gives 1.
    return output_written() && well_formed ? 0 : 1;
}

// Checked with sha256sum -c in the folder extract wrote: so only an
// archive that extract would write whole is listed.
static int run_list_sha256(const char* path)
{
    // Only the archive the library reads is listed, the one extract would write.
    archive_ptr archive = open_archive(path, QUILLMAR_END_OF_FILE);
    if (archive == nullptr) {
        return 1;
    }
    // Refusals are decided before any digest is computed, so a file that extract would not write
    // whole prints no digest lines.
    std::vector<path_refusal> refusals = refusals_of(archive.get());
    for (const path_refusal& refused : refusals) {
        complain("%s: %s: extract would refuse it: %s", shown(path).c_str(),
                 document_name(archive.get(), refused.index).c_str(), refused.reason.c_str());
    }
    // Every refusal has been told before returning, not just the first.
    if (!refusals.empty()) {
        return 1;
    }
    // Each digest needs the document's bytes read through the library, so a read failure stops the
    // listing at that document.
    for (uint32_t i = 0; i < quillmar_count(archive.get()); ++i) {
        const quillmar_document* document = quillmar_document_at(archive.get(), i);
        unsigned char digest[32];
        char error[QUILLMAR_ERROR_SIZE];
        if (!quillmar_document_read_sha256(archive.get(), document, digest, error, sizeof error)) {
            complain("%s", error);
            // Flushes the lines already printed. Its result is not used, since the status is 1
            // anyway.
            output_written();
            return 1;
        }
        // The stored HTTP path is used, not the escaped display form, because sha256sum needs the
        // real name.
        std::string line = format_sha256_line(digest, document->http_path);
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    // Succeeds only when every line reached standard output.
    return output_written() ? 0 : 1;
}

// The site's _headers and _redirects, checked as the server reads them: a
// server refuses an archive whose rules files it cannot take. False, with
// the parser's reason told, when one is wrong.
static bool rules_files_usable(const char* path, const quillmar_archive* archive)
{
    // Stays true when the archive holds neither rules file.
    bool usable = true;
    // Both files are checked even after one fails, so every problem is told in one run.
    for (const char* rules_path : {"/_headers", "/_redirects"}) {
        const quillmar_document* document = quillmar_find(archive, rules_path);
        // A site without this rules file has nothing to check.
        if (document == nullptr) {
            continue;
        }
        std::string error;
        // An oversized file is refused from its recorded size alone, without reading it into
        // memory.
        if (document->size > SITE_RULES_MAX_FILE_BYTES) {
            error = site_rules_size_error(rules_path, document->size);
        } else {
            // The whole document is read in one call, and any short count counts as failure.
            std::vector<char> text(document->size);
            char read_error[QUILLMAR_ERROR_SIZE];
            if (quillmar_document_read(archive, document, 0, text.data(), text.size(), read_error,
                                       sizeof read_error) != static_cast<int64_t>(text.size())) {
                complain("%s", read_error);
                usable = false;
                // A read failure is told with the library's reason, not as a rules error, and the
                // other file is still checked.
                continue;
            }
            // An acceptable file leaves error empty.
            check_site_rules_file(rules_path, std::string_view(text.data(), text.size()), &error);
        }
        // Every rules error is prefixed with the escaped file name.
        if (!error.empty()) {
            complain("%s: %s", shown(path).c_str(), error.c_str());
            usable = false;
        }
    }
    return usable;
}

static int run_verify(const char* path, const command_line& options)
{
    // Overwritten by walk_archives once the archive read opens.
    quillmar_place first_place = QUILLMAR_PLACE_END;
    // Marks the first archive visited, the one the library reads.
    bool first = true;
    // Stays true unless the archive read has rules files that fail their checks.
    bool rules_usable = true;
    bool well_formed = walk_archives(path, options.all, &first_place, [&](const quillmar_archive* archive, bool last) {
        const quillmar_layout* layout = quillmar_archive_layout(archive);
        uint32_t count = quillmar_count(archive);
        const char* place = place_of(archive, last);
        // For example, "well-formed archive at position 4096 (in section .qsite): 2 documents, 310
        // bytes". The part in brackets appears only for the newest archive of its place.
        std::printf("well-formed archive at position %llu%s%s%s: %u document%s, %llu byte%s\n",
                    static_cast<unsigned long long>(layout->archive_start), place != nullptr ? " (" : "",
                    place != nullptr ? place : "", place != nullptr ? ")" : "", count, plural(count),
                    static_cast<unsigned long long>(layout->content_length), plural(layout->content_length));
        // Only the archive the library reads is ever extracted.
        if (first) {
            first = false;
            // Only a warning. The exit status is not changed by it.
            if (layout->signed_before) {
                complain("%s: warning: the archive follows the certificate table, so the signature no longer "
                         "covers the file: link first, then sign",
                         shown(path).c_str());
            }
            // Every refusal is listed, Windows-only ones too, as warnings that leave the exit
            // status alone.
            for (const path_refusal& refused : refusals_of(archive, true)) {
                // here decides between "would" and "on Windows would", depending on whether this
                // build's extract refuses the path.
                bool here = !refused.windows_only || output_windows_names();
                complain("%s: warning: %s: extract %s refuse it: %s", shown(path).c_str(),
                         document_name(archive, refused.index).c_str(), here ? "would" : "on Windows would",
                         refused.reason.c_str());
            }
            // Unlike the warnings above, unusable rules files make verify fail.
            rules_usable = rules_files_usable(path, archive);
        }
    });
    // Later places are searched only when the walk succeeded. A failed walk has already told its
    // reason.
    if (well_formed) {
        warn_about_later_places(path, first_place);
    }
    // 0 needs written output, well-formed archives and usable rules files. Refusals and the
    // signature warning never count against it.
    return output_written() && well_formed && rules_usable ? 0 : 1;
}

// Copies the document's bytes to out through a buffer. False, with the
// reason told, when the archive's file or out fails.
static bool copy_document(const quillmar_archive* archive, const quillmar_document* document, FILE* out,
                          const std::string& name)
{
    // 64 KiB chunks keep memory use the same for any document size.
    std::vector<char> buffer(1 << 16);
    uint64_t offset = 0;
    for (;;) {
        char error[QUILLMAR_ERROR_SIZE];
        // Reads from offset within the document, which grows by each chunk copied.
        int64_t got =
            quillmar_document_read(archive, document, offset, buffer.data(), buffer.size(), error, sizeof error);
        if (got < 0) {
            complain("%s", error);
            return false;
        }
        // A read of 0 bytes marks the document's end, so an empty document writes nothing and
        // succeeds.
        if (got == 0) {
            return true;
        }
        // A short fwrite counts as failure, told with the document's displayed name.
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) {
            complain("%s: cannot write: %s", name.c_str(), std::strerror(errno));
            return false;
        }
        offset += static_cast<uint64_t>(got);
    }
}

// Writes one document under root. False, with the reason told, on failure.
static bool extract_document(const quillmar_archive* archive, const quillmar_document* document, int root,
                             const std::string& shown_root, bool replace)
{
    path_parts parts;
    // Checked again here because only the split gives the names to walk. It returns without a
    // message, before any folder is entered.
    if (split_http_path(document->http_path, &parts) != nullptr) {
        return false; // refused before anything was written
    }
    // For example, a shown root "out" and the path "/a/b.html" name "out/a/b.html" in messages.
    const std::string name = shown_root + shown(document->http_path);
    char reason[160];
    // Each folder below root is opened from the one before it and closed as soon as the next is
    // open. Root itself stays open for the caller.
    int folder = root;
    // All names but the last are folders. For /a/b/c.html, a and b are entered and c.html is
    // created in b.
    for (size_t i = 0; i + 1 < parts.count; ++i) {
        int inner = output_enter_folder(folder, parts.names[i], reason, sizeof reason);
        // Closed whether or not inner opened, so no handle leaks on the failing step.
        if (folder != root) {
            output_close_folder(folder);
        }
        if (inner < 0) {
            complain("%s: folder %s %s", name.c_str(), shown(parts.names[i]).c_str(), reason);
            return false;
        }
        folder = inner;
    }
    // replace decides whether an existing file is overwritten. A refusal comes back in reason.
    FILE* out = output_create_file(folder, parts.names[parts.count - 1], replace, reason, sizeof reason);
    // The containing folder is not needed once the file is open or has failed.
    if (folder != root) {
        output_close_folder(folder);
    }
    if (out == nullptr) {
        complain("%s: %s", name.c_str(), reason);
        return false;
    }
    bool written = copy_document(archive, document, out, name);
    // fclose can report a delayed write error. It is told only when the copy itself succeeded, so
    // a copy failure's message stays the only one.
    if (std::fclose(out) != 0 && written) {
        complain("%s: cannot write: %s", name.c_str(), std::strerror(errno));
        written = false;
    }
    return written;
}

static int run_extract(const char* path, const char* folder_path, bool replace)
{
    // Only the archive the library reads is extracted, never earlier archives or other places.
    archive_ptr archive = open_archive(path, QUILLMAR_END_OF_FILE);
    if (archive == nullptr) {
        return 1;
    }
    // Every path is checked before the first byte is written, so a refused
    // archive leaves nothing behind.
    std::vector<path_refusal> refusals = refusals_of(archive.get());
    for (const path_refusal& refused : refusals) {
        complain("%s: %s: refused: %s", shown(path).c_str(), document_name(archive.get(), refused.index).c_str(),
                 refused.reason.c_str());
    }
    if (!refusals.empty()) {
        return 1;
    }
    // Done before DIR is opened. Its failure is told as the archive file being unreadable.
    if (!output_protect_file(path)) {
        complain("%s: cannot read: %s", shown(path).c_str(), std::strerror(errno));
        return 1;
    }

    char reason[160];
    // Every document is written relative to this handle, and it is closed after the loop whatever
    // happened.
    int root = output_open_root(folder_path, reason, sizeof reason);
    if (root < 0) {
        complain("%s: %s", shown(folder_path).c_str(), reason);
        return 1;
    }
    // Messages name a document as the folder followed by its HTTP path.
    std::string shown_root = shown(folder_path);
    // For example, "out//" becomes "out", so "out" plus "/a.html" shows as "out/a.html". A lone
    // "/" survives the loop, because its size is 1.
    while (shown_root.size() > 1 && shown_root.back() == '/') {
        shown_root.pop_back();
    }
    // Then cleared, so documents under / show as "/a.html".
    if (shown_root == "/") {
        shown_root.clear();
    }

    bool extracted = true;
    // Extraction stops at the first failing document. Files already written before it are left in
    // place.
    for (uint32_t i = 0; i < quillmar_count(archive.get()) && extracted; ++i) {
        extracted = extract_document(archive.get(), quillmar_document_at(archive.get(), i), root, shown_root, replace);
    }
    output_close_folder(root);
    if (!extracted) {
        return 1;
    }
    // The total is the content area's length from the layout, not a sum of the bytes copied.
    uint32_t count = quillmar_count(archive.get());
    uint64_t bytes = quillmar_archive_layout(archive.get())->content_length;
    std::printf("extracted %u document%s, %llu byte%s, into %s\n", count, plural(count),
                static_cast<unsigned long long>(bytes), plural(bytes), shown(folder_path).c_str());
    return output_written() ? 0 : 1;
}

int main(int argc, char** argv)
{
    // Comes before anything is printed or read.
    output_guard_standard_streams();
    // --version is taken only as the sole argument, so it needs no command.
    if (asks_for_version(argc, argv)) {
        return print_version();
    }
    // No command at all is a usage error, with the usage on standard error.
    if (argc < 2) {
        std::fputs(USAGE_TEXT, stderr);
        return EXIT_USAGE;
    }
    const char* command = argv[1];
    // --help and -h are taken as the command only. In option position, only --help is taken, and
    // it prints the usage alone.
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
        std::fputs(USAGE_TEXT, stdout);
        std::fputs("\n", stdout);
        std::fputs(HELP_TEXT, stdout);
        return output_written() ? 0 : 1;
    }
    bool is_list = std::strcmp(command, "list") == 0;
    bool is_verify = std::strcmp(command, "verify") == 0;
    bool is_extract = std::strcmp(command, "extract") == 0;
    // Any first argument other than the three commands and the help forms is told as an unknown
    // command.
    if (!is_list && !is_verify && !is_extract) {
        usage_error("unknown command %s", command);
    }

    command_line options;
    // Set by the first "--". From then on, every argument is an operand, so a FILE named like an
    // option can still be given.
    bool options_over = false;
    const char* operands[2] = {nullptr, nullptr};
    int operand_count = 0;
    for (int i = 2; i < argc; ++i) {
        const char* argument = argv[i];
        if (!options_over && std::strcmp(argument, "--") == 0) {
            options_over = true;
        } else if (!options_over && argument[0] == '-' && argument[1] != '\0') {
            // Each option is accepted only by the commands it belongs to. Anywhere else it falls
            // through to "unknown option".
            if (std::strcmp(argument, "--all") == 0 && !is_extract) {
                options.all = true;
            } else if (std::strcmp(argument, "--force") == 0 && is_extract) {
                options.force = true;
            } else if (std::strcmp(argument, "--format=tsv") == 0 && is_list) {
                options.format = list_format::tsv;
            } else if (std::strcmp(argument, "--format=table") == 0 && is_list) {
                options.format = list_format::table;
            } else if (std::strcmp(argument, "--sha256") == 0 && is_list) {
                options.sha256 = true;
            } else if (std::strcmp(argument, "--help") == 0) {
                std::fputs(USAGE_TEXT, stdout);
                return output_written() ? 0 : 1;
            } else {
                usage_error("unknown option %s", argument);
            }
        } else {
            // A third operand is refused as soon as it appears, before later arguments are looked
            // at.
            if (operand_count == 2) {
                usage_error("%s: too many arguments", command);
            }
            operands[operand_count++] = argument;
        }
    }
    // extract takes FILE and DIR. list and verify take FILE alone.
    int wanted = is_extract ? 2 : 1;
    if (operand_count < wanted) {
        usage_error("%s: missing arguments", command);
    }
    if (operand_count > wanted) {
        usage_error("%s: too many arguments", command);
    }

    // extract never accepts --all, and only extract accepts --force, so each run function reads
    // only the options its command can set.
    if (is_extract) {
        return run_extract(operands[0], operands[1], options.force);
    }
    if (is_verify) {
        return run_verify(operands[0], options);
    }
    // --sha256 with --all is refused after parsing, so the order in which the two options appear
    // does not matter.
    if (options.sha256) {
        if (options.all) {
            usage_error("%s: --sha256 lists the last archive only, not --all", command);
        }
        return run_list_sha256(operands[0]);
    }
    return run_list(operands[0], options);
}
