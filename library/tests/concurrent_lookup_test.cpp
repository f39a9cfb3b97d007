// Many threads reading one open archive at once. The tsan preset runs this
// under ThreadSanitizer, which reports any access that is not read-only.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <quillmar/archive.h>

#include "support/archive_bytes.h"
#include "support/temp_tree.h"

namespace {

TEST(concurrent_lookup, ThreadsFindEveryDocumentAtOnce)
{
    std::vector<expected_document> documents;
    for (uint32_t i = 0; i < 1023; ++i) {
        // Because 7919 shares no factor with 1023, i * 7919 % 1023 takes each value from 0 to 1022
        // once. The paths are therefore distinct but listed out of numeric order; for example, i =
        // 1 gives /doc758.html.
        documents.push_back({"/doc" + std::to_string(i * 7919 % 1023) + ".html", "text/html",
                             pattern(i % 97, static_cast<uint8_t>(i))});
    }
    temp_dir temp;
    const std::string target = temp / "site.bin";
    write_file(target, archive_bytes(documents));
    char error[QUILLMAR_ERROR_SIZE] = "";
    quillmar_archive* archive = quillmar_open(target.c_str(), error, sizeof error);
    ASSERT_NE(archive, nullptr) << error;

    constexpr unsigned THREADS = 8;
    std::vector<unsigned> mismatches(THREADS, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; ++t) {
        // Captures by reference, so documents, archive and mismatches must outlive every thread,
        // which the joins below ensure; t is copied so each thread keeps its own number.
        threads.emplace_back([&, t] {
            // Each thread walks the paths from another starting point.
            for (size_t n = 0; n < documents.size() * 4; ++n) {
                // The step t + 1 and the offset t * 131 differ per thread; for thread 1, n = 0 and
                // n = 1 pick indices 131 and 133.
                const expected_document& wanted = documents[(n * (t + 1) + t * 131) % documents.size()];
                const quillmar_document* found = quillmar_find(archive, wanted.http_path.c_str());
                if (found == nullptr || found->size != wanted.content.size() ||
                    std::string(static_cast<const char*>(found->data), found->size) != wanted.content ||
                    quillmar_document_at(archive, static_cast<uint32_t>(n % 1023)) == nullptr) {
                    // Each thread increments only its own slot, so the counters need no lock and a
                    // failure shows which thread saw it.
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<unsigned>(THREADS, 0));
    // Closed only after every join, since the threads read through the handle until they finish.
    quillmar_close(archive);
}

} // namespace
