#ifndef QUILLMAR_ARCHIVE_HPP
#define QUILLMAR_ARCHIVE_HPP

// The archive library for C++17, header-only over quillmar/archive.h:
//
//     quillmar::archive site = quillmar::archive::open_executable();
//     for (const quillmar::document& document : site) {
//         std::cout << document.path() << ' ' << document.type() << '\n';
//     }
//     if (auto page = site.find("/index.html")) {
//         std::fwrite(page->data(), 1, page->size(), stdout);
//     }
//
// An archive closes itself and can be moved, not copied. Documents are small
// views into it: they, their texts and their data live as long as the
// archive they came from. Iterating gives references to documents the
// archive holds (one per document, made when it is opened), so both
// `for (auto& d : site)` and `for (quillmar::document d : site)` work. A failed open throws quillmar::error with the
// library's status and reason. The C header's notes on threads and on files
// that must not shrink hold here too.
//
// Read without a map (open_unmapped, open_descriptor, open_reader,
// open_folder), a
// document has no data(); read() copies its bytes and position() tells where
// they lie in the file:
//
//     quillmar::archive site = quillmar::archive::open_unmapped("site.bin");
//     if (auto page = site.find("/index.html")) {
//         std::vector<unsigned char> bytes(page->size());
//         page->read(0, bytes.data(), bytes.size()); // throws if the file shrank
//     }

#include <quillmar/archive.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// Why an archive could not be opened: status() tells the kind, what() the
// library's one-line reason.
class error : public std::runtime_error {
public:
    error(quillmar_status status, const std::string& reason) : std::runtime_error(reason), status_(status) {}
    quillmar_status status() const noexcept { return status_; }

private:
    quillmar_status status_;
};

using sha256_digest = std::array<unsigned char, 32>;

class document {
public:
    explicit document(const quillmar_document* document) noexcept : document_(document) {}
    // The archive is needed by read(), read_sha256() and position().
    document(const quillmar_archive* archive, const quillmar_document* document) noexcept
        : archive_(archive), document_(document)
    {
    }

    std::string_view path() const noexcept { return document_->http_path; }
    // As the linker stored it; "unknown" for an extension it had no type for.
    std::string_view stored_type() const noexcept { return document_->content_type; }
    // The type to serve it with (quillmar_media_type).
    std::string_view type() const noexcept { return quillmar_media_type(document_); }
    // nullptr when the archive was opened without a map.
    const unsigned char* data() const noexcept { return static_cast<const unsigned char*>(document_->data); }
    std::size_t size() const noexcept { return document_->size; }
    // From data(): for an archive opened with a map.
    sha256_digest sha256() const noexcept
    {
        sha256_digest digest;
        quillmar_document_sha256(document_, digest.data());
        return digest;
    }
    // Where the bytes lie in the file (quillmar_document_position).
    std::uint64_t position() const noexcept { return quillmar_document_position(archive_, document_); }
    // Up to size bytes from offset within the document, fewer only where it
    // ends (quillmar_document_read); throws quillmar::error with
    // QUILLMAR_CANNOT_OPEN when the file cannot be read or ends too soon.
    std::size_t read(std::uint64_t offset, void* buffer, std::size_t size) const
    {
        char reason[QUILLMAR_ERROR_SIZE];
        std::int64_t got = quillmar_document_read(archive_, document_, offset, buffer, size, reason, sizeof reason);
        if (got < 0) {
            throw error(QUILLMAR_CANNOT_OPEN, reason);
        }
        return static_cast<std::size_t>(got);
    }
    // The digest through read(), for any archive; throws as read() does.
    sha256_digest read_sha256() const
    {
        sha256_digest digest;
        char reason[QUILLMAR_ERROR_SIZE];
        if (!quillmar_document_read_sha256(archive_, document_, digest.data(), reason, sizeof reason)) {
            throw error(QUILLMAR_CANNOT_OPEN, reason);
        }
        return digest;
    }
    const quillmar_document* get() const noexcept { return document_; }

private:
    const quillmar_archive* archive_ = nullptr;
    const quillmar_document* document_;
};

// What to send for a request (quillmar_find_for).
struct choice {
    // The twin or the original to send.
    quillmar::document document;
    // "br" or "gzip" for a twin, empty for the stored bytes.
    std::string_view coding;
    // The original has a twin: send Vary: Accept-Encoding.
    bool varies;
};

// Whether an Accept-Encoding value lets bytes in coding be sent
// (quillmar_accepts_coding); a null accept_encoding is no header.
inline bool accepts_coding(const char* accept_encoding, const char* coding) noexcept
{
    return quillmar_accepts_coding(accept_encoding, coding) != 0;
}

class archive {
public:
    // Documents in header order, the order the linker met the files.
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = quillmar::document;
        using difference_type = std::ptrdiff_t;
        using pointer = const quillmar::document*;
        using reference = const quillmar::document&;

        iterator() noexcept : document_(nullptr) {}
        explicit iterator(const quillmar::document* document) noexcept : document_(document) {}
        reference operator*() const noexcept { return *document_; }
        pointer operator->() const noexcept { return document_; }
        iterator& operator++() noexcept
        {
            ++document_;
            return *this;
        }
        iterator operator++(int) noexcept
        {
            iterator before = *this;
            ++document_;
            return before;
        }
        bool operator==(const iterator& other) const noexcept { return document_ == other.document_; }
        bool operator!=(const iterator& other) const noexcept { return document_ != other.document_; }

    private:
        const quillmar::document* document_;
    };

    // The last archive in the file at path (see quillmar_open_path).
    static archive open(const std::string& path)
    {
        char reason[QUILLMAR_ERROR_SIZE];
        quillmar_archive* opened = nullptr;
        return opened_or_thrown(quillmar_open_path(path.c_str(), &opened, reason, sizeof reason), &opened, reason);
    }

    // The last archive in the running executable.
    static archive open_executable()
    {
        char reason[QUILLMAR_ERROR_SIZE];
        quillmar_archive* opened = nullptr;
        return opened_or_thrown(quillmar_open_executable(&opened, reason, sizeof reason), &opened, reason);
    }

    // The same two read without a map (quillmar_open_unmapped,
    // quillmar_open_executable_unmapped).
    static archive open_unmapped(const std::string& path)
    {
        char reason[QUILLMAR_ERROR_SIZE];
        quillmar_archive* opened = nullptr;
        return opened_or_thrown(quillmar_open_unmapped(path.c_str(), &opened, reason, sizeof reason), &opened,
                                reason);
    }
    static archive open_executable_unmapped()
    {
        char reason[QUILLMAR_ERROR_SIZE];
        quillmar_archive* opened = nullptr;
        return opened_or_thrown(quillmar_open_executable_unmapped(&opened, reason, sizeof reason), &opened, reason);
    }

    // Through a duplicate of descriptor, which stays the caller's
    // (quillmar_open_descriptor); name stands for the file in reasons.
    static archive open_descriptor(int descriptor, const char* name = nullptr)
    {
        char reason[QUILLMAR_ERROR_SIZE];
        quillmar_archive* opened = nullptr;
        return opened_or_thrown(quillmar_open_descriptor(descriptor, name, &opened, reason, sizeof reason), &opened,
                                reason);
    }

    // Through the caller's reads (quillmar_open_reader); reader.context must
    // outlive the archive.
    static archive open_reader(const quillmar_reader& reader, const char* name = nullptr)
    {
        char reason[QUILLMAR_ERROR_SIZE];
        quillmar_archive* opened = nullptr;
        return opened_or_thrown(quillmar_open_reader(&reader, name, &opened, reason, sizeof reason), &opened,
                                reason);
    }

    // The folder quillmar-link would link, read from its files
    // (quillmar_open_folder): documents have no data(), read() checks the
    // file is unchanged since the open. Open again to see changes.
    static archive open_folder(const std::string& path)
    {
        char reason[QUILLMAR_ERROR_SIZE];
        quillmar_archive* opened = nullptr;
        return opened_or_thrown(quillmar_open_folder(path.c_str(), &opened, reason, sizeof reason), &opened,
                                reason);
    }

    // What quillmar-link would refuse in a folder opened with open_folder,
    // one line each (quillmar_folder_problem); empty for any other archive.
    std::vector<std::string> folder_problems() const
    {
        std::vector<std::string> lines;
        for (std::uint32_t i = 0; i < quillmar_folder_problem_count(archive_); ++i) {
            lines.emplace_back(quillmar_folder_problem(archive_, i));
        }
        return lines;
    }

    archive(archive&& other) noexcept : archive_(other.archive_), documents_(std::move(other.documents_))
    {
        other.archive_ = nullptr;
        other.documents_.clear();
    }
    archive& operator=(archive&& other) noexcept
    {
        if (this != &other) {
            quillmar_close(archive_);
            archive_ = other.archive_;
            documents_ = std::move(other.documents_);
            other.archive_ = nullptr;
            other.documents_.clear();
        }
        return *this;
    }
    archive(const archive&) = delete;
    archive& operator=(const archive&) = delete;
    ~archive() { quillmar_close(archive_); }

    // A moved-from archive holds no documents.
    std::uint32_t size() const noexcept { return quillmar_count(archive_); }
    iterator begin() const noexcept { return iterator(documents_.data()); }
    iterator end() const noexcept { return iterator(documents_.data() + documents_.size()); }

    // The document whose path equals path byte for byte; the first in
    // header order when several share it.
    std::optional<quillmar::document> find(std::string_view path) const noexcept
    {
        // No stored path is longer than its 50-byte field (nor a folder's
        // than QUILLMAR_FOLDER_LONGEST_PATH) or holds a NUL, so the lookup
        // needs no allocation.
        char terminated[QUILLMAR_FOLDER_LONGEST_PATH + 1];
        if (path.size() >= sizeof terminated || path.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        if (!path.empty()) {
            std::memcpy(terminated, path.data(), path.size());
        }
        terminated[path.size()] = '\0';
        const quillmar_document* found = quillmar_find(archive_, terminated);
        if (found == nullptr) {
            return std::nullopt;
        }
        return quillmar::document(archive_, found);
    }

    // The document at path and the twin of it to send to a client whose
    // Accept-Encoding is accept_encoding, null for none
    // (quillmar_find_for); nullopt when there is no document at path.
    std::optional<quillmar::choice> find_for(std::string_view path, const char* accept_encoding) const noexcept
    {
        std::optional<quillmar::document> original = find(path);
        if (!original) {
            return std::nullopt;
        }
        quillmar_choice chosen;
        quillmar_find_for(archive_, original->get()->http_path, accept_encoding, &chosen);
        return quillmar::choice{quillmar::document(archive_, chosen.document),
                                chosen.coding != nullptr ? std::string_view(chosen.coding) : std::string_view(),
                                chosen.varies != 0};
    }

    // For calls to the C interface; stays owned by this archive.
    const quillmar_archive* get() const noexcept { return archive_; }

private:
    // Throws std::bad_alloc, after closing the archive, when the documents'
    // views cannot be had.
    explicit archive(quillmar_archive* archive) : archive_(archive)
    {
        try {
            documents_.reserve(quillmar_count(archive_));
        } catch (...) {
            quillmar_close(archive_);
            throw;
        }
        for (std::uint32_t i = 0; i < quillmar_count(archive_); ++i) {
            documents_.emplace_back(archive_, quillmar_document_at(archive_, i));
        }
    }
    // opened is read only after the open call, which is evaluated first.
    static archive opened_or_thrown(quillmar_status status, quillmar_archive* const* opened, const char* reason)
    {
        if (status != QUILLMAR_OK) {
            throw error(status, reason);
        }
        return archive(*opened);
    }
    quillmar_archive* archive_;
    // Moving the vector keeps its storage, so references stay valid when
    // the archive is moved.
    std::vector<quillmar::document> documents_;
};

} // namespace quillmar

#endif
