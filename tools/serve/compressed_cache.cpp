/*
 * Keeps gzip forms of documents for the currently served archive, made by a background thread.
 * find, called from answering threads, returns a finished entry or queues the document's index.
 * run pops indices, compresses without the lock, and files results into entries_, while held_
 * evicts older entries to stay within the budget. serve switches the archive and clears all state.
 * Every step compares its archive with current_, so work done for a replaced archive is discarded.
 * start must come before use; stop, also run by the destructor, joins the thread and drops
 * everything.
 */
#include "compressed_cache.h"

#include <system_error>

#include <quillmar/archive.h>

#include "gzip_compressor.h"
#include "validators.h"

namespace {

// At most as many documents wait as an archive holds.
constexpr size_t MOST_QUEUED = 1024;
// A large document is read through the checked reader this much at a time.
constexpr size_t READ_PIECE = 1 << 20;

// Whether two pointers share their owner: the same opened archive, whether
// either still lives or not.
bool same_owner(const std::weak_ptr<const served_documents>& one, const std::weak_ptr<const served_documents>& other)
{
    // owner_before compares control blocks rather than addresses. Because the weak pointers keep
    // those blocks alive, a new archive never compares equal to a freed one.
    return !one.owner_before(other) && !other.owner_before(one);
}

// kept: an entry was made. not_worth_it: gzip failed, or the result saved too little or cannot fit
// the budget. unread: the file's bytes no longer matched.
enum class outcome { kept, not_worth_it, unread };

// document in gzip, into made when it is worth keeping within budget.
outcome compress_document(const served_documents& documents, const served_document& document, uint64_t budget,
                          std::shared_ptr<compressed_document>* made)
{
    std::vector<unsigned char> read;
    const unsigned char* input = document.data;
    if (input == nullptr) {
        // Only bytes as they were at open: a rewrite in place stops it here.
        read.resize(document.size);
        // A document with no bytes in memory is read from the file in pieces of at most
        // READ_PIECE. A zero return is taken as a failed read, and nothing is cached for it.
        for (uint64_t at = 0; at < document.size;) {
            uint64_t left = document.size - at;
            size_t got = documents.read_unchanged(document, at, read.data() + at,
                                                  left < READ_PIECE ? static_cast<size_t>(left) : READ_PIECE);
            if (got == 0) {
                return outcome::unread;
            }
            at += got;
        }
        input = read.data();
    }
    auto entry = std::make_shared<compressed_document>();
    if (!gzip_compress(input, document.size, &entry->bytes) ||
        !keep_compressed(document.size, entry->bytes.size(), budget)) {
        return outcome::not_worth_it;
    }
    // The entry reuses the original's record but points it at its own gzip bytes. position and
    // checks are cleared because this form always lives in memory.
    entry->form = document;
    entry->form.data = entry->bytes.data();
    entry->form.size = static_cast<uint32_t>(entry->bytes.size());
    entry->form.position = 0;
    entry->form.checks = nullptr;
    // The tag is the SHA-256 of a document carrying the original's path and type with the gzip
    // bytes, so the gzip answer carries its own validator.
    const quillmar_document gzip{document.stored->http_path, document.stored->content_type, entry->bytes.data(),
                                 entry->form.size};
    unsigned char digest[32];
    quillmar_document_sha256(&gzip, digest);
    entry->tag = entity_tag(digest);
    *made = std::move(entry);
    return outcome::kept;
}

} // namespace

bool compressed_cache::start(std::string* problem)
{
    try {
        worker_ = std::thread(&compressed_cache::run, this);
    } catch (const std::system_error& error) {
        *problem = std::string("cannot start the thread that compresses answers: ") + error.what();
        return false;
    }
    return true;
}

void compressed_cache::stop()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Setting the flag under the lock means the worker cannot test its wait predicate and then
        // sleep past the notification.
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
    // find may still be called after the join; it sees stopping_ and returns null, so clearing
    // here races with nothing.
    std::lock_guard<std::mutex> hold(mutex_);
    forget();
    current_.reset();
}

void compressed_cache::forget()
{
    entries_.clear();
    held_.clear();
    queue_.clear();
    waiting_.clear();
}

void compressed_cache::serve(const std::shared_ptr<const served_documents>& documents)
{
    // The entries go after the lock is let go: freeing many takes a while.
    std::unordered_map<size_t, std::shared_ptr<const compressed_document>> dropped;
    std::lock_guard<std::mutex> hold(mutex_);
    dropped.swap(entries_);
    forget();
    // current_ is weak and does not keep the archive alive. When it has expired, run discards
    // queued indices instead of compressing them.
    current_ = documents;
}

std::shared_ptr<const compressed_document> compressed_cache::find(
    const std::shared_ptr<const served_documents>& documents, const served_document& document)
{
    // The index is the document's position in documents' list, so document must be an element of
    // that very list.
    size_t index = static_cast<size_t>(&document - documents->all().data());
    std::lock_guard<std::mutex> hold(mutex_);
    // Indices of a replaced archive would name other documents in current_'s list, so such a
    // request neither reads nor queues.
    if (stopping_ || !same_owner(documents, current_)) {
        return nullptr;
    }
    auto found = entries_.find(index);
    if (found != entries_.end()) {
        // A null entry, one found not worth keeping, is also returned here, so the document is
        // never queued again.
        held_.use(index);
        return found->second;
    }
    // A document is queued only if its raw size fits the whole budget, the queue has room, and
    // waiting_ does not already hold it. insert returns false in .second for a duplicate.
    if (document.size <= held_.budget() && queue_.size() < MOST_QUEUED && waiting_.insert(index).second) {
        queue_.push_back(index);
        wake_.notify_one();
    }
    return nullptr;
}

void compressed_cache::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        size_t index = queue_.front();
        queue_.pop_front();
        // The archive may already have been released; in that case the index is forgotten and the
        // loop waits for more work.
        std::shared_ptr<const served_documents> documents = current_.lock();
        if (documents == nullptr) {
            waiting_.erase(index);
            continue;
        }
        // The weak identity and the budget are captured before unlocking. The strong hold keeps
        // the documents alive while they are compressed without the lock.
        std::weak_ptr<const served_documents> made_for = documents;
        uint64_t budget = held_.budget();
        lock.unlock();
        std::shared_ptr<compressed_document> made;
        outcome result = compress_document(*documents, documents->all()[index], budget, &made);
        // The archive may be let go meanwhile; the last hold on it is not
        // dropped under the lock.
        documents.reset();
        std::vector<size_t> dropped;
        std::vector<std::shared_ptr<const compressed_document>> freed;
        lock.lock();
        // If serve switched archives meanwhile, forget has already cleared waiting_ and the queue,
        // so this result belongs to nothing and is dropped.
        if (!same_owner(made_for, current_)) {
            continue;
        }
        waiting_.erase(index);
        if (result == outcome::unread) {
            // An unreadable document is not remembered, so a later find may queue it again.
            continue;
        }
        // A not-worth-it result is stored as a null entry that still costs
        // COMPRESSED_ENTRY_OVERHEAD. Remembered refusals are therefore bounded by the budget too.
        uint64_t size = COMPRESSED_ENTRY_OVERHEAD + (made != nullptr ? made->bytes.size() : 0);
        if (held_.add(index, size, &dropped)) {
            entries_[index] = std::move(made);
        }
        // Evicted entries are moved into freed and released only after unlocking, following the
        // same rule as serve.
        for (size_t old : dropped) {
            auto found = entries_.find(old);
            freed.push_back(std::move(found->second));
            entries_.erase(found);
        }
        lock.unlock();
        freed.clear();
        // The lock is retaken because the wait at the top of the loop needs it held.
        lock.lock();
    }
}
