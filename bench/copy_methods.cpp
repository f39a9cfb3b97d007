// Appends documents to a new file the way the linker lays them out (after
// 4 + 80 x N bytes, so at an unaligned position) with one way of copying,
// for bench.py to time against cat. Not part of the product: a measurement
// of which copy the linker should use.
//
//   copy_methods copy_file_range|splice|mmap_pwrite|read_pwrite OUT DOCUMENT...

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// STEP is the chunk size for the splice pipe and for each pwrite from a map, WINDOW is how much of
// a document is mapped at once, and PLAIN_BUFFER is the read buffer of read_pwrite.
constexpr size_t STEP = 1024 * 1024;
constexpr size_t WINDOW = 32 * 1024 * 1024;
constexpr size_t PLAIN_BUFFER = 256 * 1024;

[[noreturn]] static void fail(const char* what)
{
    std::fprintf(stderr, "copy_methods: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// pwrite may write fewer bytes than asked, so the pointer, the count and the file offset all
// advance by what was written until nothing is left. A return of 0 or -1 ends the process.
static void write_all_at(int out, const char* bytes, size_t size, off_t at)
{
    while (size > 0) {
        ssize_t n = pwrite(out, bytes, size, at);
        if (n <= 0) {
            fail("pwrite");
        }
        bytes += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
}

static void by_copy_file_range(int in, int out, size_t size, off_t at)
{
    // Each document is copied from its own first byte. copy_file_range advances both from and at
    // through their pointers, so only size needs updating here.
    off_t from = 0;
    while (size > 0) {
        ssize_t n = copy_file_range(in, &from, out, &at, size, 0);
        if (n <= 0) {
            fail("copy_file_range");
        }
        size -= static_cast<size_t>(n);
    }
}

static void by_splice(int in, int out, size_t size, off_t at)
{
    // The pipe is made on the first call and reused for every later document. Its capacity is
    // raised to STEP so that one splice can move up to 1 MiB.
    static int pipe_ends[2] = {-1, -1};
    if (pipe_ends[0] < 0) {
        if (pipe(pipe_ends) != 0 || fcntl(pipe_ends[1], F_SETPIPE_SZ, static_cast<int>(STEP)) < 0) {
            fail("pipe");
        }
    }
    loff_t from = 0;
    loff_t to = at;
    while (size > 0) {
        // splice needs a pipe on one side, so bytes go file to pipe, then pipe to file. The inner
        // loop drains everything that came in before the next read, so the pipe is empty at each
        // turn.
        ssize_t got = splice(in, &from, pipe_ends[1], nullptr, size < STEP ? size : STEP, SPLICE_F_MOVE);
        if (got <= 0) {
            fail("splice in");
        }
        for (ssize_t left = got; left > 0;) {
            ssize_t put = splice(pipe_ends[0], nullptr, out, &to, static_cast<size_t>(left), SPLICE_F_MOVE);
            if (put <= 0) {
                fail("splice out");
            }
            left -= put;
        }
        size -= static_cast<size_t>(got);
    }
}

static void by_mmap_pwrite(int in, int out, size_t size, off_t at)
{
    // An mmap offset must be page-aligned; window is a multiple of 32 MiB, so it is, while the
    // output offset at may stay unaligned. For example, a 40 MiB document maps 32 MiB at offset 0,
    // then 8 MiB at offset 32 MiB.
    for (size_t window = 0; window < size; window += WINDOW) {
        size_t length = size - window < WINDOW ? size - window : WINDOW;
        // MAP_POPULATE faults the pages in at map time rather than during the writes.
        void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, static_cast<off_t>(window));
        if (map == MAP_FAILED) {
            fail("mmap");
        }
        for (size_t done = 0; done < length; done += STEP) {
            size_t step = length - done < STEP ? length - done : STEP;
            write_all_at(out, static_cast<const char*>(map) + done, step, at + static_cast<off_t>(window + done));
        }
        munmap(map, length);
    }
}

static void by_read_pwrite(int in, int out, size_t size, off_t at)
{
    // The buffer is static, so 256 KiB does not sit on the stack. read uses the descriptor's own
    // offset, which starts at 0 on the freshly opened file.
    static char buffer[PLAIN_BUFFER];
    while (size > 0) {
        ssize_t n = read(in, buffer, size < sizeof buffer ? size : sizeof buffer);
        if (n <= 0) {
            fail("read");
        }
        write_all_at(out, buffer, static_cast<size_t>(n), at);
        at += n;
        size -= static_cast<size_t>(n);
    }
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: copy_methods METHOD OUT DOCUMENT...\n");
        return 2;
    }
    std::string method = argv[1];
    // An unknown name leaves copy null and ends the run with status 2.
    void (*copy)(int, int, size_t, off_t) = method == "copy_file_range" ? by_copy_file_range
                                            : method == "splice"        ? by_splice
                                            : method == "mmap_pwrite"   ? by_mmap_pwrite
                                            : method == "read_pwrite"   ? by_read_pwrite
                                                                        : nullptr;
    if (copy == nullptr) {
        std::fprintf(stderr, "copy_methods: no method %s\n", argv[1]);
        return 2;
    }
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) {
        fail(argv[2]);
    }
    int documents = argc - 3;
    // Zeroed bytes stand where the count and headers go. With 3 documents that is 4 + 240 = 244
    // bytes, so the first document starts at offset 244, which is unaligned.
    std::vector<char> headers(4 + 80 * static_cast<size_t>(documents), '\0');
    write_all_at(out, headers.data(), headers.size(), 0);
    off_t at = static_cast<off_t>(headers.size());
    for (int i = 3; i < argc; ++i) {
        int in = open(argv[i], O_RDONLY);
        struct stat info;
        if (in < 0 || fstat(in, &info) != 0) {
            fail(argv[i]);
        }
        copy(in, out, static_cast<size_t>(info.st_size), at);
        // The copy functions take at by value, so the running offset advances here.
        at += info.st_size;
        close(in);
    }
    // Eight zero bytes fill the trailer's place, so the file has the length a linked archive would
    // have.
    char trailer[8] = {};
    write_all_at(out, trailer, sizeof trailer, at);
    // close can report a failed write, so its result decides the exit status.
    return close(out) == 0 ? 0 : 1;
}
