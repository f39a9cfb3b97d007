// quillmar-link: appends one document archive, made from every file below a
// scan folder, to the end of a target file.

#include <cstdio>
#include <new>

#include "collect/collect.h"
#include "command/command.h"
#include "platform/platform.h"

static int64_t archive_start;
// Standard output goes into the target: the run is refused.
static bool output_into_target;

// The target stream carries the count placeholder and the headers. The
// buffer holds all of them, so the scan writes nothing into the file: a run
// that fails there leaves the target as it found it, times included. A
// buffer given up front also spares the C library the status query it would
// make to size one.
constexpr size_t TARGET_STREAM_BUFFER = 256 * 1024;
static_assert(TARGET_STREAM_BUFFER > DOCUMENT_COUNT_SIZE + MAX_DOCUMENTS * DOCUMENT_HEADER_SIZE,
              "the scan's output stays in the buffer");
static char target_stream_buffer[TARGET_STREAM_BUFFER];

[[noreturn]] static void fail_to_write()
{
    exit_with_message("cannot write target file.");
}

// The flush is checked on its own: not every C runtime's fclose reports a
// failure to write out the buffer it still held.
static void close_target()
{
    FILE* stream = target_stream;
    target_stream = nullptr;
    bool flushed = std::fflush(stream) == 0;
    if (std::fclose(stream) != 0 || !flushed) {
        fail_to_write();
    }
}

// Standard output redirected into the target (">> app.bin", or the target
// named /dev/stdout) would put the progress lines inside the archive, and
// standard error there ("2>&1") the messages.
static bool stream_is_file(FILE* stream, const platform_file_status& file)
{
    platform_file_status status;
    return file.kind == platform_file_kind::regular && platform_stream_status(stream, &status) &&
           platform_same_file(status.identity, file.identity);
}

// Points such a stream at the null device: not even the banner still in its
// buffer goes into the file, nor the message box and its reason. Only
// standard output there refuses the run.
static void drop_streams_into(const platform_file_status& file)
{
    if (!output_into_target && stream_is_file(stdout, file)) {
        output_into_target = true;
        platform_drop_standard_stream(stdout);
    }
    if (stream_is_file(stderr, file)) {
        platform_drop_standard_stream(stderr);
    }
}

// The message box, then the system's reason on a line of its own.
static int refuse_target(const char* target_path, const char* reason)
{
    platform_message_box("cannot open target file.", "error");
    std::fprintf(stderr, "%s: %s\n", target_path, reason);
    std::fflush(stderr);
    return 1;
}

static void copy_documents(int64_t position)
{
    for (uint32_t i = 0; i < document_count; ++i) {
        platform_file_status scanned = {platform_file_kind::regular, document_size[i], document_identity[i],
                                        document_times[i]};
        switch (platform_copy_document(document_list[i], scanned, position)) {
        case platform_copy_result::copied:
            break;
        case platform_copy_result::cannot_open:
            exit_with_message("cannot open file for reading.");
        case platform_copy_result::changed:
            exit_with_message("document changed while linking.");
        case platform_copy_result::cannot_write:
            fail_to_write();
        }
        position += document_size[i];
    }
}

static int link_site(const char* scan_path, const char* target_path)
{
    // Locked for the whole run: archive_start is taken only once no other
    // run can be appending to the same file.
    bool target_created = false;
    char reason[256] = "";
    FILE* target = platform_open_target(target_path, &target_created, reason, sizeof reason);
    if (target == nullptr) {
        return refuse_target(target_path, reason);
    }
    platform_file_status opened;
    if (platform_stream_status(target, &opened)) {
        drop_streams_into(opened);
    }
    if (output_into_target) {
        std::fclose(target);
        return refuse_target(target_path, "standard output goes into the target file");
    }
    target_stream = target;
    std::setvbuf(target, target_stream_buffer, _IOFBF, sizeof target_stream_buffer);

    // A file this run created goes again on any failure, even one before its
    // length is known.
    if (target_created) {
        platform_arm_rollback(0, true);
    }
    if (!platform_seek_end(target) || (archive_start = platform_tell(target)) < 0) {
        fail_to_write();
    }
    platform_arm_rollback(archive_start, target_created);

    unsigned char placeholder[DOCUMENT_COUNT_SIZE] = {};
    write_target(target, placeholder, sizeof placeholder);

    scan_folder(target, scan_path, "");

    int64_t contents_start = platform_tell(target);
    if (contents_start < 0) {
        fail_to_write();
    }
    close_target();

    // The count is known now that the scan is over. It goes in before the
    // trailer, so a file that ends in this run's trailer holds its whole
    // archive, whenever the run is stopped.
    unsigned char count[DOCUMENT_COUNT_SIZE];
    put_le32(count, document_count);
    if (!platform_write_target(archive_start, count, sizeof count)) {
        fail_to_write();
    }

    copy_documents(contents_start);

    int64_t end = contents_start + running_offset;
    unsigned char trailer[ARCHIVE_TRAILER_SIZE];
    put_le32(trailer, static_cast<uint32_t>(end - archive_start));
    put_le32(trailer + 4, DOCUMENT_ARCHIVE_MAGIC);
    // The archive went into the file that the path named when the run began;
    // if something else has taken the path, the run has not linked the target.
    // Errors that the file system keeps for a close (a quota on a network
    // file system) are asked for while the lock is still held, so the
    // rollback goes through the run's own descriptor: once for the contents,
    // so that a trailer never follows bytes the file system refused, and
    // once for the trailer.
    if (!platform_flush_target() || !platform_check_target_written() || !platform_target_still_named() ||
        !platform_write_target(end, trailer, sizeof trailer) || !platform_flush_target() ||
        !platform_check_target_written()) {
        fail_to_write();
    }

    platform_disarm_rollback();
    return 0;
}

int main(int argc, char** argv)
{
    platform_open_standard_streams();
    // Looked at before the banner too: msvcrt writes each printf into a file
    // at once, so the banner would be in the target before the target is
    // opened, or even when it cannot be opened (held by the shell's
    // redirection without sharing). Only a stream on a regular file can be
    // the target: with a console or a pipe the path, which Windows opens to
    // look at, is left alone.
    platform_file_status output;
    platform_file_status errors;
    bool on_file = (platform_stream_status(stdout, &output) && output.kind == platform_file_kind::regular) ||
                   (platform_stream_status(stderr, &errors) && errors.kind == platform_file_kind::regular);
    platform_file_status named;
    if (argc == 3 && on_file && platform_file_status_of(argv[2], &named)) {
        drop_streams_into(named);
    }
    std::printf("Quillmar Linker\n");
    if (argc != 3) {
        std::printf("usage: %s [scan folder] [target file]\n", argc > 0 ? argv[0] : "");
        return 0;
    }
    // The listings of the scan are the only memory the run asks for as it goes.
    try {
        return link_site(argv[1], argv[2]);
    } catch (const std::bad_alloc&) {
        exit_with_message("out of memory.");
    }
}
