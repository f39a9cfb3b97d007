// quillmar-inspect end to end: trees linked by the real quillmar-link, read
// back, listed and unpacked again.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/archive_fields.h"
#include "support/run_linker.h"
#include "support/temp_tree.h"

namespace {

// The built quillmar-inspect, or the words of QUILLMAR_INSPECT (a Windows
// build under Wine).
const std::vector<std::string> INSPECT = program_command("QUILLMAR_INSPECT", QUILLMAR_INSPECT);
// Whether the command runs a Windows build. It is computed from INSPECT, so it must stay declared
// after it. Tests use it to skip FIFO checks, to run the device-name cases and to pick the Windows
// wording and results.
const bool WINDOWS_BUILD = command_is_windows(INSPECT);

const std::string FIFTY_CHARACTER_NAME = std::string(45, 'p') + ".css"; // with its "/": 50

// Wrong command lines must print this text somewhere on standard error, and --help must print it
// at the very start of standard output. Any change to the program's usage text has to be copied
// here character for character.
const std::string USAGE = "usage: quillmar-inspect list [--all] [--format=table|tsv] FILE\n"
                          "       quillmar-inspect list --sha256 FILE\n"
                          "       quillmar-inspect verify [--all] FILE\n"
                          "       quillmar-inspect extract [--force] FILE DIR\n"
                          "       quillmar-inspect --help | --version\n";

// Every regular file below root, by its path relative to root.
std::map<std::string, std::string> files_below(const std::string& root)
{
    // Keyed by relative path, so EXPECT_EQ compares two trees regardless of walk order and shows
    // differing names. Only regular files count, so folders without files never appear.
    std::map<std::string, std::string> files;
    // The throwing overload is used, so a missing root ends the test with an exception instead of
    // yielding an empty map.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[std::filesystem::relative(entry.path(), root).string()] = read_file(entry.path().string());
        }
    }
    return files;
}

// One named tree for make_tree. The name goes into SCOPED_TRACE so a failure says which tree
// broke.
struct tree_case {
    const char* name;
    std::vector<tree_entry> files;
};

// The size case brackets 1024 and 16384 by one byte on each side and adds a 100000-byte file
// spanning many chunks. The other cases cover odd and non-ASCII names, deep folders and trees with
// no files.
std::vector<tree_case> tree_cases()
{
    std::vector<tree_entry> sizes;
    uint8_t seed = 0;
    // Each size gets its own seed, 1 through 9, so no two files share contents and a mixed-up file
    // shows in the comparison.
    for (size_t size : {0, 1, 1023, 1024, 1025, 16383, 16384, 16385, 100000}) {
        sizes.push_back({"size-" + std::to_string(size) + ".bin", pattern(size, ++seed)});
    }
    return {
        {"small site", {{"index.html", "<p>hello</p>\n"}, {"css/main.css", "body { margin: 0 }\n"}}},
        {"sizes around the copy chunks", sizes},
        {"deep and odd names",
         {{FIFTY_CHARACTER_NAME, "p { }"},
          {"a space.htm", "space"},
          {"caf\xc3\xa9.html", "utf-8"},
          {".hidden", "dot"},
          {"dots..x", "dots"},
          {"a/b/c/d/e/f/g/h/i/j/k.txt", pattern(300, 99)},
          {"a/b/empty.gif", ""},
          {"empty/", ""}}},
        {"no documents at all", {{"only/empty/folders/", ""}}},
        // Names beyond ASCII are UTF-8 in the archive and on both systems.
        {"accented names", {{"dossier-\xc3\xa9t\xc3\xa9/caf\xc3\xa9-cr\xc3\xa8me.html", "accents"}}},
        {"CJK names", {{"\xe6\x97\xa5\xe6\x9c\xac/\xe7\xb4\xa2\xe5\xbc\x95.html", pattern(5000, 7)}}},
        {"emoji names", {{"\xf0\x9f\x98\x80/\xf0\x9f\x8e\x89.txt", "party"}}},
    };
}

// Links site into a target that already holds program bytes and an archive of another tree. It
// then checks verify --all, extracts, compares every file byte for byte, and confirms list
// --sha256 with sha256sum run inside the extraction.
void expect_round_trip(const std::string& site)
{
    temp_dir temp;
    // Names beyond ASCII on the command line too: on Windows they reach the
    // program only through its UTF-8 code page.
    const std::string target = temp / "target-\xc3\xa9t\xc3\xa9.bin";
    // An earlier archive of another tree must not leak into the extraction.
    write_file(target, "a program comes first");
    // The earlier archive holds old.html, which the site never has. The file comparison below
    // therefore fails if extract reads any archive but the last one linked.
    make_tree(temp / "earlier", {{"old.html", "old"}});
    link_tree(temp / "earlier", target);
    // The target now holds program bytes, the earlier archive and the site's archive, in that
    // order.
    link_tree(site, target);

    // --all checks every archive in the file, the earlier one included, not just the one at the
    // end.
    run_result verify = run(INSPECT, {"verify", "--all", target});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;

    // The output folder name mixes CJK and emoji, so creating it also goes through non-ASCII
    // names.
    const std::string out = temp / "out-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80";
    run_result extract = run(INSPECT, {"extract", target, out});
    // ASSERT rather than EXPECT: without a successful extraction the comparisons below would only
    // repeat the failure.
    ASSERT_EQ(extract.exit_status, 0) << extract.err;
    // A clean extraction writes nothing to standard error, not even a warning.
    EXPECT_EQ(extract.err, "");
    EXPECT_EQ(files_below(out), files_below(site));

    // The digests, checked by sha256sum in the folder extract wrote.
    run_result sums = run(INSPECT, {"list", "--sha256", target});
    ASSERT_EQ(sums.exit_status, 0) << sums.err;
    if (files_below(site).empty()) {
        EXPECT_EQ(sums.out, ""); // which sha256sum -c would take for a malformed list
        return;
    }
    // The digest list is saved beside the output folder, and sha256sum reads its paths relative to
    // the working directory, which is set to the extraction.
    write_file(temp / "sums", sums.out);
    run_options in_out;
    in_out.working_dir = out;
    // --strict makes sha256sum fail on any line it cannot parse, not just on a mismatch.
    run_result check = run_program({"sha256sum", "--strict", "-c", temp / "sums"}, in_out);
    EXPECT_EQ(check.exit_status, 0) << sums.out << check.out << check.err;
    // sha256sum prints one line per file it checked. Matching the count to the tree's files proves
    // the list named every file, not only that the named ones matched.
    EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), static_cast<long>(files_below(site).size()));
}

TEST(inspect, ExtractGivesBackEveryLinkedFileByteForByte)
{
    // Each tree is built in its own temporary folder, so one case's files cannot reach another's
    // comparison.
    for (const tree_case& tree : tree_cases()) {
        SCOPED_TRACE(tree.name);
        temp_dir temp;
        make_tree(temp / "site", tree.files);
        expect_round_trip(temp / "site");
    }
}

TEST(inspect, ExtractGivesBackTheExampleSite)
{
    // QUILLMAR_SOURCE_DIR is fixed at build time. A source tree without the example site skips
    // instead of failing.
    const std::string site = std::string(QUILLMAR_SOURCE_DIR) + "/examples/site";
    if (!std::filesystem::is_directory(site)) {
        GTEST_SKIP() << "no example site in this tree";
    }
    expect_round_trip(site);
}

TEST(inspect, ListShowsAlignedColumnsAndATotal)
{
    temp_dir temp;
    // The target's archive stores the rows in the listed order, and each offset is the sum of the
    // sizes before it. For example, /css/main.css starts at 1234 and /index.html at 1234 + 6 =
    // 1240, for a total of 1240 + 5 = 1245.
    make_tree(temp / "site",
              {{"index.html", "hello"}, {"css/main.css", "body{}"}, {"big page.htm", std::string(1234, 'b')}});
    // Made now but linked only after the first listing, so that listing sees a single archive.
    make_tree(temp / "later", {{"a.js", "x"}});
    const std::string target = temp / "target.bin";
    // Seven bytes of program, so the first archive starts at position 7.
    write_file(target, "PROGRAM");
    link_tree(temp / "site", target);

    run_result list = run(INSPECT, {"list", target});
    EXPECT_EQ(list.exit_status, 0) << list.err;
    // The columns are padded to the widest value in each column, and the numeric columns are
    // right-aligned.
    EXPECT_EQ(list.out, "path           type       size  offset\n"
                        "/big page.htm  text/html  1234       0\n"
                        "/css/main.css  text/css      6    1234\n"
                        "/index.html    text/html     5    1240\n"
                        "total: 3 documents, 1245 bytes (at the file's end)\n");

    // 7 bytes of program, then 12 + 3 x 80 + 1245 bytes of the first archive.
    link_tree(temp / "later", target);
    // --all walks from the file's end backward. The last archive comes first, each one starts with
    // its position, and blank lines separate them.
    run_result all = run(INSPECT, {"list", "--all", target});
    EXPECT_EQ(all.exit_status, 0) << all.err;
    // Only the last archive carries "(at the file's end)". The one at 7 is shown with its own
    // columns widened to its own rows.
    EXPECT_EQ(all.out, "archive at position 1504:\n"
                       "path   type             size  offset\n"
                       "/a.js  text/javascript     1       0\n"
                       "total: 1 document, 1 byte (at the file's end)\n"
                       "\n"
                       "archive at position 7:\n"
                       "path           type       size  offset\n"
                       "/big page.htm  text/html  1234       0\n"
                       "/css/main.css  text/css      6    1234\n"
                       "/index.html    text/html     5    1240\n"
                       "total: 3 documents, 1245 bytes\n");

    run_result verify = run(INSPECT, {"verify", "--all", target});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    // Verify reports one line per archive, in the same back-to-front order, with the same marking
    // of the last one.
    EXPECT_EQ(verify.out, "well-formed archive at position 1504 (at the file's end): 1 document, 1 byte\n"
                          "well-formed archive at position 7: 3 documents, 1245 bytes\n");
}

// An archive larger than a 32-bit program could map whole beside itself: the
// headers as the test bytes spell them, then a truncate that leaves the big
// document's bytes a hole in the file.
TEST(inspect, VerifiesAndListsAnArchiveOfOneAndAHalfGigabytes)
{
    // 1536 MiB is 1610612736, which still fits the 32-bit size field.
    const uint32_t big = 1536u * 1024 * 1024;
    // The second document is built empty so that only its size field has to change. The stored
    // bytes then agree with the header for every field but that one.
    std::string bytes = archive_bytes({{"/index.html", "text/html", "hello"}, {"/big.bin", "unknown", ""}});
    // Document 1's content-size field is rewritten in place as a little-endian 32-bit value; the
    // header length stays the same.
    put_le32_at(bytes, header_at(1) + CONTENT_SIZE_FIELD, big);
    // The last 8 bytes are the trailer, which is rebuilt below once the file has its full length.
    const std::string head = bytes.substr(0, bytes.size() - 8);
    temp_dir temp;
    const std::string target = temp / "big.bin";
    write_file(target, head);
    // Growing the file leaves the big document's bytes as zeros that the test never has to write
    // itself.
    std::filesystem::resize_file(target, head.size() + big);
    {
        std::ofstream out(target, std::ios::binary | std::ios::app);
        // The first trailer word is the count of bytes ahead of the trailer, which is head plus
        // the hole. The cast is exact because that sum stays under 2^32.
        const std::string trailer = le32(static_cast<uint32_t>(head.size() + big)) + le32(3322);
        out << trailer;
        // Closing the stream at the end of this block flushes the trailer before the program reads
        // the file.
        ASSERT_TRUE(out.good());
    }

    run_result verify = run(INSPECT, {"verify", target});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    // The document count is 2, and the byte total is 5 for index.html plus the big document.
    EXPECT_EQ(verify.out, "well-formed archive at position 0 (at the file's end): 2 documents, " +
                              std::to_string(5ull + big) + " bytes\n");
    EXPECT_EQ(verify.err, "");
    run_result list = run(INSPECT, {"list", target});
    EXPECT_EQ(list.exit_status, 0) << list.err;
    // The size column widens to fit the ten digits of 1610612736.
    EXPECT_EQ(list.out, "path         type             size  offset\n"
                        "/index.html  text/html           5       0\n"
                        "/big.bin     unknown    1610612736       5\n"
                        "total: 2 documents, 1610612741 bytes (at the file's end)\n");
}

TEST(inspect, ExtractRefusesPathsThatLeaveTheFolder)
{
    struct refused_case {
        std::string http_path;
        const char* reason;
    };
    // Each bad path is document 1, behind a fine document 0. A refusal that only came once
    // document 1 was reached would already have written fine.html and created the folder.
    const std::vector<refused_case> cases = {
        {"/../evil", "path has a . or .. part"},
        {"/a/../../evil", "path has a . or .. part"},
        {"/..", "path has a . or .. part"},
        {"/./evil", "path has a . or .. part"},
        {"/a\\..\\..\\evil", "path holds a backslash"},
        {"evil", "path does not start with /"},
        {"", "empty path"},
        {"//evil", "path has an empty part"},
        {"/a/", "path has an empty part"},
    };
    for (const refused_case& refused : cases) {
        SCOPED_TRACE(refused.http_path);
        temp_dir temp;
        const std::string target = temp / "target.bin";
        write_file(target, archive_bytes({{"/fine.html", "text/html", "fine"}, {refused.http_path, "unknown", "bad"}}));
        const std::string out = temp / "deep/out";
        // The output's parent exists, so a path climbing out of the folder would land in deep or
        // in temp, where the checks below look.
        std::filesystem::create_directories(temp / "deep");

        run_result extract = run(INSPECT, {"extract", target, out});
        EXPECT_EQ(extract.exit_status, 1);
        // The message names the archive, the document's index and its raw path, and the reason for
        // the refusal.
        EXPECT_EQ(extract.err, "quillmar-inspect: " + target + ": document 1 (" + refused.http_path +
                                   "): refused: " + refused.reason + "\n");
        // Refused before anything is written, the folder itself included.
        EXPECT_FALSE(file_exists(out));
        EXPECT_FALSE(file_exists(temp / "evil"));
        EXPECT_FALSE(file_exists(temp / "deep/evil"));
    }
}

TEST(inspect, ExtractEndsAPathAtItsTerminator)
{
    temp_dir temp;
    const std::string target = temp / "target.bin";
    std::string archive = archive_bytes({{"/a", "unknown", "bytes"}});
    // Whatever follows the terminator means nothing, even if it looks like a way out.
    archive.replace(header_at(0), 15, std::string("/a\0/../../evil", 15));
    write_file(target, archive);

    run_result extract = run(INSPECT, {"extract", target, temp / "out"});
    EXPECT_EQ(extract.exit_status, 0) << extract.err;
    // Only the part before the NUL counts, so extraction writes a single file named a.
    EXPECT_EQ(files_below(temp / "out"), (std::map<std::string, std::string>{{"a", "bytes"}}));
    EXPECT_FALSE(file_exists(temp / "evil"));
}

TEST(inspect, ExtractKeepsExistingFilesUnlessForced)
{
    temp_dir temp;
    make_tree(temp / "site", {{"index.html", "hello"}});
    const std::string target = temp / "target.bin";
    link_tree(temp / "site", target);
    const std::string out = temp / "out";
    make_tree(out, {{"index.html", "old"}});
    // A second name for the old file tells replacing the file apart from rewriting it in place.
    ASSERT_EQ(::link((out + "/index.html").c_str(), (temp / "hard").c_str()), 0);
    // Read-only, which Windows would not let go without clearing it first.
    ASSERT_EQ(::chmod((out + "/index.html").c_str(), 0444), 0);

    // Without --force an existing file stops the extraction with status 1 and its content
    // untouched.
    run_result kept = run(INSPECT, {"extract", target, out});
    EXPECT_EQ(kept.exit_status, 1);
    EXPECT_EQ(kept.err, "quillmar-inspect: " + out + "/index.html: already exists (--force replaces it)\n");
    EXPECT_EQ(read_file(out + "/index.html"), "old");

    run_result forced = run(INSPECT, {"extract", "--force", target, out});
    EXPECT_EQ(forced.exit_status, 0) << forced.err;
    // The summary goes to standard output with the singular "document" for a count of one.
    EXPECT_EQ(forced.out, "extracted 1 document, 5 bytes, into " + out + "\n");
    EXPECT_EQ(read_file(out + "/index.html"), "hello");
    // Replaced by a new file: another name for the old one still sees the old bytes.
    EXPECT_EQ(read_file(temp / "hard"), "old");
}

// Under Wine too, which shows a Linux link to a Windows program as the entry
// it leads to: there the entry's final path gives the link away.
TEST(inspect, ExtractSaysWhyTheFolderCannotBeUsed)
{
    struct folder_case {
        const char* folder;
        const char* reason;
        bool windows_only;
    };
    const std::vector<folder_case> cases = {
        {"file", "Not a directory", false},
        {"file/below", "Not a directory", false},
        {"NUL", "is a device", true},
        {"CON", "is a device", true},
        {"nul.txt", "is a device", true},
    };
    temp_dir temp;
    make_tree(temp / "site", {{"index.html", "hello"}});
    const std::string target = temp / "target.bin";
    link_tree(temp / "site", target);
    write_file(temp / "file", "a file");
    run_options in_temp;
    // Relative folder names resolve inside temp, and the error message repeats them exactly as
    // given.
    in_temp.working_dir = temp.path();
    for (const folder_case& folder : cases) {
        if (folder.windows_only && !WINDOWS_BUILD) {
            continue;
        }
        SCOPED_TRACE(folder.folder);
        std::vector<std::string> argv = INSPECT;
        // "file/below" needs a regular file to be a folder. NUL, CON and nul.txt are Windows
        // device names, tried only on a Windows build.
        argv.insert(argv.end(), {"extract", target, folder.folder});
        run_result extract = run_program(argv, in_temp);
        EXPECT_EQ(extract.exit_status, 1);
        EXPECT_EQ(extract.err, std::string("quillmar-inspect: ") + folder.folder + ": " + folder.reason + "\n");
    }
    EXPECT_EQ(read_file(temp / "file"), "a file");
    // A device name must not have been created as a plain file either.
    EXPECT_FALSE(file_exists(temp / "nul.txt"));
}

TEST(inspect, ExtractNeverWritesThroughASymbolicLink)
{
    struct link_case {
        const char* name;
        const char* link_path; // inside the output folder
        const char* points_to; // inside the temporary folder
        const char* message;
    };
    // One link stands in for a folder on the way to a document. The other two stand in for the
    // document itself, leading either to an existing file or to nothing.
    const std::vector<link_case> cases = {
        {"folder part", "css", "elsewhere", "/css/main.css: folder css is a symbolic link"},
        {"document to an existing file", "index.html", "victim", "/index.html: is a symbolic link"},
        {"dangling document", "index.html", "created", "/index.html: is a symbolic link"},
    };
    for (const link_case& link_case : cases) {
        for (bool force : {false, true}) {
            SCOPED_TRACE(std::string(link_case.name) + (force ? " with --force" : ""));
            temp_dir temp;
            make_tree(temp / "site", {{"css/main.css", "body{}"}, {"index.html", "hello"}});
            const std::string target = temp / "target.bin";
            link_tree(temp / "site", target);
            // Adds the link targets and an empty output folder beside the site, so writes through
            // a link would show up in temp.
            make_tree(temp.path(), {{"elsewhere/", ""}, {"victim", "precious"}, {"out/", ""}});
            const std::string out = temp / "out";
            // The link's target is an absolute path inside temp, created before extraction starts.
            ASSERT_EQ(symlink((temp / link_case.points_to).c_str(), (out + "/" + link_case.link_path).c_str()), 0);

            std::vector<std::string> arguments = {"extract", target, out};
            if (force) {
                // --force goes right after the subcommand; it must change nothing here.
                arguments.insert(arguments.begin() + 1, "--force");
            }
            run_result extract = run(INSPECT, arguments);
            EXPECT_EQ(extract.exit_status, 1);
            // The message is the output folder followed by the document's path, so the expected
            // text appends the path straight to out.
            EXPECT_EQ(extract.err, "quillmar-inspect: " + out + link_case.message + "\n");
            // Nothing was written through any link: the folder is still empty, the victim keeps
            // its bytes and the dangling target was never created.
            EXPECT_TRUE(std::filesystem::is_empty(temp / "elsewhere"));
            EXPECT_EQ(read_file(temp / "victim"), "precious");
            EXPECT_FALSE(file_exists(temp / "created"));
        }
    }
}

TEST(inspect, WrongCommandLinesGiveTheUsageAndStatusTwo)
{
    // Covers no arguments, an unknown command, missing or extra operands, and options that belong
    // to another command. It also covers --sha256 combined with --all, or with verify.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"frobnicate", "file"},
        {"list"},
        {"list", "a", "b"},
        {"verify", "--force", "file"},
        {"extract", "file"},
        {"extract", "--all", "file", "dir"},
        {"extract", "file", "dir", "more"},
        {"list", "--sha256", "--all", "file"},
        {"verify", "--sha256", "file"},
    };
    for (const auto& arguments : wrong) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        run_result result = run(INSPECT, arguments);
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_EQ(result.out, "");
        // find rather than equality, so a message ahead of the usage text is allowed.
        EXPECT_NE(result.err.find(USAGE), std::string::npos) << result.err;
    }

    run_result help = run(INSPECT, {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    // rfind at position 0 checks for a prefix, so --help may print more after the usage text.
    EXPECT_EQ(help.out.rfind(USAGE, 0), 0u) << help.out;
}

TEST(inspect, FilesWithoutAnArchiveEndWithStatusOne)
{
    temp_dir temp;
    run_result missing = run(INSPECT, {"list", temp / "missing"});
    EXPECT_EQ(missing.exit_status, 1);
    // The reason is the system's error text for the failed open.
    EXPECT_EQ(missing.err, "quillmar-inspect: " + (temp / "missing") + ": cannot open: No such file or directory\n");

    run_result folder = run(INSPECT, {"verify", temp.path()});
    EXPECT_EQ(folder.exit_status, 1);
    // Opening a folder does not fail here; the error is reported as "cannot read".
    EXPECT_EQ(folder.err, "quillmar-inspect: " + temp.path() + ": cannot read: Is a directory\n");
}

TEST(inspect, ExtractRefusesClashingPathsBeforeWritingAndVerifyWarnsOfThem)
{
    temp_dir temp;
    const std::string target = temp / "target.bin";
    // /a is a file while /a/b needs a as a folder, and /index.html appears twice. The contents
    // total 6 + 5 + 19 + 6 = 36 bytes.
    write_file(target, archive_bytes({{"/a", "unknown", "file a"},
                                      {"/index.html", "text/html", "first"},
                                      {"/a/b", "unknown", "needs a as a folder"},
                                      {"/index.html", "text/html", "second"}}));
    // The folder clash is reported on the earlier document 0, naming document 2. The duplicate is
    // reported on the later document 3, naming document 1.
    const std::string warned = "quillmar-inspect: " + target +
                               ": warning: document 0 (/a): extract would refuse it: document 2 (/a/b) needs this "
                               "path as a folder\n"
                               "quillmar-inspect: " +
                               target +
                               ": warning: document 3 (/index.html): extract would refuse it: same path as "
                               "document 1\n";
    // Clashes alone leave verify at status 0; they show only as warnings.
    run_result verify = run(INSPECT, {"verify", target});
    EXPECT_EQ(verify.exit_status, 0) << verify.err;
    EXPECT_EQ(verify.out, "well-formed archive at position 0 (at the file's end): 4 documents, 36 bytes\n");
    EXPECT_EQ(verify.err, warned);

    // Digests name files below an extraction, which this archive cannot have.
    run_result sums = run(INSPECT, {"list", "--sha256", target});
    EXPECT_EQ(sums.exit_status, 1);
    EXPECT_EQ(sums.out, "");
    std::string refused = warned;
    // Each pass removes one "warning: " (9 characters). The same messages without that word are
    // the refusal that list --sha256 must print.
    for (size_t at; (at = refused.find("warning: ")) != std::string::npos;) {
        refused.erase(at, 9);
    }
    EXPECT_EQ(sums.err, refused);

    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "with --force" : "without --force");
        std::vector<std::string> arguments = {"extract", target, temp / "out"};
        if (force) {
            arguments.insert(arguments.begin() + 1, "--force");
        }
        // --force does not help: clashes are refused before any file is written, and every clash
        // is reported, not just the first.
        run_result extract = run(INSPECT, arguments);
        EXPECT_EQ(extract.exit_status, 1);
        EXPECT_EQ(extract.out, "");
        EXPECT_EQ(extract.err, "quillmar-inspect: " + target +
                                   ": document 0 (/a): refused: document 2 (/a/b) needs this path as a folder\n"
                                   "quillmar-inspect: " +
                                   target + ": document 3 (/index.html): refused: same path as document 1\n");
        EXPECT_FALSE(file_exists(temp / "out"));
    }
}

// A server refuses an archive whose rules files it cannot take, so verify
// checks them with the same parser and fails on the line at fault.
TEST(inspect, VerifyChecksTheSitesRulesFiles)
{
    temp_dir temp;
    const std::string good = temp / "good.bin";
    // Both rules files parse, so verify stays silent on standard error.
    write_file(good, archive_bytes({{"/_headers", "unknown", "/*\n  X-Frame-Options: DENY\n"},
                                    {"/_redirects", "unknown", "/app/* /index.html 200\n"},
                                    {"/index.html", "text/html", "home"}}));
    run_result passed = run(INSPECT, {"verify", good});
    EXPECT_EQ(passed.exit_status, 0) << passed.err;
    EXPECT_EQ(passed.err, "");

    const std::string bad = temp / "bad.bin";
    write_file(bad, archive_bytes({{"/_headers", "unknown", "/*\n  ETag: x\n"},
                                   {"/_redirects", "unknown", "# rules\n/a /b 301!\n"},
                                   {"/index.html", "text/html", "home"}}));
    run_result failed = run(INSPECT, {"verify", bad});
    EXPECT_EQ(failed.exit_status, 1);
    // Both files are reported, so verify goes on past the first rules file that fails. Each
    // message names the file and line.
    EXPECT_EQ(failed.err, "quillmar-inspect: " + bad +
                              ": _headers:2: a rule cannot set ETag: the server describes each document itself\n"
                              "quillmar-inspect: " +
                              bad + ": _redirects:2: status 301! is not a redirect, 200 or 404\n");
}

// Names that are plain on Linux but mean something else to Windows: a stream
// of another file, a wildcard, or the same file in other case, which a later
// document would silently overwrite. Linux writes them all, and verify warns
// that Windows would not; Windows refuses them before it writes anything,
// --force or not.
TEST(inspect, ExtractOnWindowsRefusesNamesItReadsOtherwiseBeforeWriting)
{
    struct name_case {
        const char* name;
        std::vector<expected_document> documents;
        uint32_t refused;
        const char* reason;
    };
    // Many documents first, so that refusing only when reached would leave a tree.
    std::vector<expected_document> many;
    for (int i = 0; i < 12; ++i) {
        many.push_back({"/page-" + std::to_string(i) + ".html", "text/html", "page"});
    }
    many.push_back({"/Read.me", "unknown", "first"});
    many.push_back({"/read.me", "unknown", "second"});
    // refused picks the document whose index and path appear in the messages. In the case clash
    // that is the later of the two names.
    const std::vector<name_case> cases = {
        {"a stream of another file",
         {{"/index.html", "text/html", "page"}, {"/index.html:hidden", "text/html", "x"}},
         1,
         "path has a character Windows does not allow in a name"},
        {"a wildcard folder",
         {{"/index.html", "text/html", "page"}, {"/a?/b.txt", "unknown", "x"}},
         1,
         "path has a character Windows does not allow in a name"},
        {"names differing in case", many, 13, "same path as document 12 (Windows names ignore case)"},
        {"a file where another case needs a folder",
         {{"/A", "unknown", "file"}, {"/a/b.html", "text/html", "below"}},
         0,
         "document 1 (/a/b.html) needs this path as a folder (Windows names ignore case)"},
    };
    for (const name_case& name : cases) {
        SCOPED_TRACE(name.name);
        temp_dir temp;
        const std::string target = temp / "target.bin";
        write_file(target, archive_bytes(name.documents));
        const std::string refused = "document " + std::to_string(name.refused) + " (" +
                                    name.documents[name.refused].http_path + ")";

        run_result verify = run(INSPECT, {"verify", target});
        EXPECT_EQ(verify.exit_status, 0) << verify.err;
        // The warning appears on both builds. Only a non-Windows build adds "on Windows", since
        // there the refusal would not happen.
        EXPECT_EQ(verify.err, "quillmar-inspect: " + target + ": warning: " + refused + ": extract " +
                                  (WINDOWS_BUILD ? "would" : "on Windows would") + " refuse it: " + name.reason +
                                  "\n");

        for (bool force : {false, true}) {
            SCOPED_TRACE(force ? "with --force" : "without --force");
            const std::string out = temp / "out";
            // Starts each run without an output folder. Otherwise a Linux extraction's files would
            // end the next run with "already exists".
            std::filesystem::remove_all(out);
            std::vector<std::string> arguments = {"extract", target, out};
            if (force) {
                arguments.insert(arguments.begin() + 1, "--force");
            }
            run_result extract = run(INSPECT, arguments);
            if (WINDOWS_BUILD) {
                EXPECT_EQ(extract.exit_status, 1);
                EXPECT_EQ(extract.err, "quillmar-inspect: " + target + ": " + refused + ": refused: " + name.reason +
                                           "\n");
                EXPECT_FALSE(file_exists(out));
            } else {
                EXPECT_EQ(extract.exit_status, 0) << extract.err;
                // On Linux these names are all distinct, so each document becomes its own file.
                EXPECT_EQ(files_below(out).size(), name.documents.size());
            }
        }
    }
}

TEST(inspect, ExtractNeverReplacesTheFileItReads)
{
    temp_dir temp;
    make_tree(temp / "site", {{"app.bin", "a document named like the target"}});
    const std::string out = temp / "out";
    std::filesystem::create_directories(out);
    // The target itself, and another name for it, where documents go.
    for (const std::string& target : {out + "/app.bin", temp / "elsewhere.bin"}) {
        SCOPED_TRACE(target);
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        write_file(target, "PROGRAM");
        link_tree(temp / "site", target);
        // The hard link is needed only for the second target, since the first already occupies
        // out/app.bin.
        if (target != out + "/app.bin") {
            ASSERT_EQ(::link(target.c_str(), (out + "/app.bin").c_str()), 0);
        }
        const std::string before = read_file(target);

        run_result forced = run(INSPECT, {"extract", "--force", target, out});
        EXPECT_EQ(forced.exit_status, 1);
        EXPECT_EQ(forced.err, "quillmar-inspect: " + out + "/app.bin: is the file being read (never replaced)\n");
        // Even --force leaves the archive being read unchanged, program bytes included.
        EXPECT_EQ(read_file(target), before);
    }
}

TEST(inspect, AFifoIsRefusedAtOnce)
{
    if (WINDOWS_BUILD) {
        GTEST_SKIP() << "Windows has no FIFOs in its file systems";
    }
    temp_dir temp;
    ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0600), 0);
    // Without a writer, an open that waited would never return.
    for (const char* command : {"list", "verify"}) {
        run_result refused = run(INSPECT, {command, temp / "fifo"});
        EXPECT_EQ(refused.exit_status, 1);
        // list and verify both reject the FIFO by type before reading it.
        EXPECT_EQ(refused.err, "quillmar-inspect: " + (temp / "fifo") + ": cannot read: not a regular file\n");
    }
    run_result extract = run(INSPECT, {"extract", temp / "fifo", temp / "out"});
    EXPECT_EQ(extract.exit_status, 1);
    // extract refuses too, without creating its output folder.
    EXPECT_FALSE(file_exists(temp / "out"));
}

TEST(inspect, AFailedWriteToStandardOutputIsAFailure)
{
    temp_dir temp;
    make_tree(temp / "site", {{"index.html", "hello"}});
    const std::string target = temp / "target.bin";
    link_tree(temp / "site", target);
    struct output_case {
        const char* name;
        const char* redirection;
        const char* reason;
    };
    // /dev/full makes every write fail for lack of space, and >&- closes standard output entirely.
    for (const output_case& output : {output_case{"full disk", ">/dev/full", "No space left on device"},
                                      output_case{"closed", ">&-", "Bad file descriptor"}}) {
        for (const std::vector<std::string>& arguments :
             {std::vector<std::string>{"list", target}, {"list", "--format=tsv", target}, {"verify", target},
              {"extract", target, temp / "out"}}) {
            SCOPED_TRACE(std::string(output.name) + " " + arguments[0]);
            // Each extraction starts fresh, so "already exists" cannot be the reason it fails.
            std::filesystem::remove_all(temp / "out");
            // The shell passes the program's words as $0 and $@ and then exec replaces itself, so
            // the status seen is the program's own.
            std::vector<std::string> argv = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + output.redirection};
            argv.insert(argv.end(), INSPECT.begin(), INSPECT.end());
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            run_result result = run_program(argv);
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.err, std::string("quillmar-inspect: cannot write to standard output: ") + output.reason +
                                      "\n");
        }
        // The message went nowhere else, least of all into an extracted file.
        EXPECT_EQ(read_file(temp / "out/index.html"), "hello");
    }
}

TEST(inspect, TabSeparatedListingForScripts)
{
    temp_dir temp;
    make_tree(temp / "site", {{"index.html", "hello"}, {"a\tb.css", "x"}});
    make_tree(temp / "later", {{"b.js", "yz"}});
    const std::string target = temp / "target.bin";
    write_file(target, "PROGRAM");
    link_tree(temp / "site", target);
    link_tree(temp / "later", target);

    // Without --all only the last archive is listed, with no header row and no total.
    run_result last = run(INSPECT, {"list", "--format=tsv", target});
    EXPECT_EQ(last.exit_status, 0) << last.err;
    EXPECT_EQ(last.out, "/b.js\ttext/javascript\t2\t0\n");
    run_result all = run(INSPECT, {"list", "--all", "--format=tsv", target});
    EXPECT_EQ(all.exit_status, 0) << all.err;
    // --all adds the archive position as a first column: 185 is 7 + 12 + 2 x 80 + 6. A tab inside
    // a name is written as \x09, so it cannot split a column.
    EXPECT_EQ(all.out, "185\t/b.js\ttext/javascript\t2\t0\n"
                       "7\t/a\\x09b.css\ttext/css\t1\t0\n"
                       "7\t/index.html\ttext/html\t5\t1\n");
    // An unknown format is a wrong command line and gets status 2, like the usage errors.
    run_result wrong = run(INSPECT, {"list", "--format=csv", target});
    EXPECT_EQ(wrong.exit_status, 2);
}

} // namespace
