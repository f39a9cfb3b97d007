// What kind of failure an open was: a server falls back to a folder on "no
// archive" but must refuse a damaged one.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive_detail.h"
#include "support/archive_bytes.h"
#include "support/temp_tree.h"

namespace {

// One row: the file to open, the status expected, and the full reason that follows the path and
// colon.
struct status_case {
    const char* name;
    std::string path;
    quillmar_status status;
    std::string reason; // the whole reason, or "" for an archive that opens
};

// CANNOT_OPEN covers files that cannot be opened or are not regular. NO_ARCHIVE is a file read
// without the magic at its end, DAMAGED is magic found with an inconsistent length, and an empty
// file is too short to hold even the 12 bytes checked.
TEST(open_status, TellsMissingUnreadableNoArchiveAndDamagedApart)
{
    temp_dir temp;
    const std::string site = archive_bytes({{"/index.html", "text/html", "hello"}});
    std::string too_long = site;
    // Overwrites the 32-bit little-endian value 8 bytes before the end, which the reason calls the
    // archive length, with 4000, more than the bytes that precede it.
    put_le32_at(too_long, site.size() - 8, 4000); // archive_length past the file's start
    write_file(temp / "empty", "");
    write_file(temp / "text", "just some words, no archive at all\n");
    // A copy of this test program holds no archive; with the site bytes appended it opens, so an
    // archive is found at the end of a larger file.
    write_file(temp / "program", read_file("/proc/self/exe"));
    write_file(temp / "linked program", read_file("/proc/self/exe") + site);
    write_file(temp / "damaged", too_long);
    ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(temp / "folder");

    const std::vector<status_case> cases = {
        {"missing", temp / "missing", QUILLMAR_CANNOT_OPEN, "cannot open: No such file or directory"},
        {"folder", temp / "folder", QUILLMAR_CANNOT_OPEN, "cannot read: Is a directory"},
        {"FIFO", temp / "fifo", QUILLMAR_CANNOT_OPEN, "cannot read: not a regular file"},
        {"device", "/dev/null", QUILLMAR_CANNOT_OPEN, "cannot read: not a regular file"},
        {"empty file", temp / "empty", QUILLMAR_NO_ARCHIVE,
         "too short for an archive: 0 bytes, an archive takes at least 12"},
        {"text file", temp / "text", QUILLMAR_NO_ARCHIVE, ""},
        {"program without a site", temp / "program", QUILLMAR_NO_ARCHIVE, ""},
        {"damaged archive", temp / "damaged", QUILLMAR_DAMAGED,
         "archive length 4000 at position " + std::to_string(site.size() - 8) + " is larger than the file: only " +
             std::to_string(site.size() - 8) + " bytes precede it"},
        {"program with a site", temp / "linked program", QUILLMAR_OK, ""},
    };
    for (const status_case& row : cases) {
        SCOPED_TRACE(row.name);
        char error[QUILLMAR_ERROR_SIZE] = "";
        // Pre-set to a non-null pointer that is never dereferenced, so a failing open that left it
        // untouched fails the nullptr check below.
        quillmar_archive* archive = reinterpret_cast<quillmar_archive*>(&error); // must be overwritten
        EXPECT_EQ(quillmar_open_path(row.path.c_str(), &archive, error, sizeof error), row.status);
        // The reason is the one quillmar_open gives.
        char plain_error[QUILLMAR_ERROR_SIZE] = "";
        // quillmar_open gives no status, only a handle or null, but its error text must match word
        // for word.
        quillmar_archive* plain = quillmar_open(row.path.c_str(), plain_error, sizeof plain_error);
        EXPECT_STREQ(error, plain_error);
        if (row.status == QUILLMAR_OK) {
            ASSERT_NE(archive, nullptr);
            EXPECT_EQ(quillmar_count(archive), 1u);
        } else {
            EXPECT_EQ(archive, nullptr);
            EXPECT_EQ(plain, nullptr);
            if (row.reason.empty()) {
                // The position and the value found depend on the file.
                EXPECT_EQ(std::string(error).rfind(row.path + ": no archive magic at the end: position ", 0), 0u)
                    << error;
            } else {
                EXPECT_EQ(error, row.path + ": " + row.reason);
            }
        }
        // Both handles are closed in every row, null ones included.
        quillmar_close(archive);
        quillmar_close(plain);
    }

    quillmar_archive* archive = nullptr;
    // A null path with no error buffer still yields CANNOT_OPEN.
    EXPECT_EQ(quillmar_open_path(nullptr, &archive, nullptr, 0), QUILLMAR_CANNOT_OPEN);
}

TEST(open_status, UnreadableFileCannotBeOpened)
{
    // Root bypasses permission bits, so the mode 0 file below would open and the test would not
    // hold.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root reads files whatever their mode";
    }
    temp_dir temp;
    write_file(temp / "locked", archive_bytes({{"/a", "unknown", "a"}}));
    ASSERT_EQ(chmod((temp / "locked").c_str(), 0), 0);
    quillmar_archive* archive = nullptr;
    char error[QUILLMAR_ERROR_SIZE] = "";
    EXPECT_EQ(quillmar_open_path((temp / "locked").c_str(), &archive, error, sizeof error), QUILLMAR_CANNOT_OPEN);
    EXPECT_EQ(std::string(error), temp / "locked" + ": cannot open: Permission denied");
}

TEST(open_status, OwnExecutableWithoutASiteHoldsNoArchive)
{
    quillmar_archive* archive = nullptr;
    char error[QUILLMAR_ERROR_SIZE] = "";
    // The test binary itself has no site appended, so opening the running executable finds no
    // archive.
    EXPECT_EQ(quillmar_open_executable(&archive, error, sizeof error), QUILLMAR_NO_ARCHIVE);
    EXPECT_EQ(archive, nullptr);
    EXPECT_NE(std::string(error).find("no archive magic at the end"), std::string::npos) << error;
}

TEST(open_status, VersionOfTheLibraryIsTheHeadersAndTheProjects)
{
    // The runtime string must equal the header's macro, and the three numbers joined by dots must
    // equal the project's version.
    EXPECT_STREQ(quillmar_version(), QUILLMAR_VERSION);
    EXPECT_EQ(std::to_string(QUILLMAR_VERSION_MAJOR) + "." + std::to_string(QUILLMAR_VERSION_MINOR) + "." +
                  std::to_string(QUILLMAR_VERSION_PATCH),
              QUILLMAR_PROJECT_VERSION);
}

} // namespace
