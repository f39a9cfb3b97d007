// The served file changes under a running server: relinked, replaced by a
// rename, rewritten in place, cut short; and the reload signals arrive in
// the middle of downloads. Answers never mix one file's bytes with
// another's headers, and the server never ends by itself.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "served_site.h"

namespace {

struct fetched_page {
    int status = 0;
    std::string body;
    std::string tag;
};

fetched_page fetch(int port, const char* path, const httplib::Headers& headers = {})
{
    httplib::Client connection("127.0.0.1", port);
    httplib::Result fetched = connection.Get(path, headers);
    if (!fetched) {
        return {};
    }
    return {fetched->status, fetched->body, fetched->get_header_value("ETag")};
}

// The server checks its file about once a second; this waits up to a
// minute for what the check brings.
bool eventually(const std::function<bool()>& holds)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Writes bytes over path in place, as cp and rsync --inplace do: same inode.
void rewrite_in_place(const std::string& path, const std::string& bytes)
{
    int file = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(close(file), 0);
}

// Writes bytes over path at position, leaving the rest as it was (dd
// conv=notrunc): same inode, same size.
void overwrite_at(const std::string& path, size_t position, const std::string& bytes)
{
    int file = open(path.c_str(), O_WRONLY);
    ASSERT_GE(file, 0);
    ASSERT_EQ(pwrite(file, bytes.data(), bytes.size(), static_cast<off_t>(position)),
              static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(close(file), 0);
}

// Two sites of the same shape and sizes: a rewrite from one to the other
// keeps the file's size, so only the times tell.
class changing_target : public testing::Test {
protected:
    temp_dir dir;
    std::string old_big = pattern(24 << 20, 1);
    std::string new_big = pattern(24 << 20, 2);
    std::unique_ptr<child_process> server;
    int port = 0;

    void SetUp() override
    {
        make_tree(dir.path(), {{"old/index.html", "<p>old</p>"}, {"old/big.bin", old_big},
                               {"new/index.html", "<p>new</p>"}, {"new/big.bin", new_big}});
        ASSERT_NO_FATAL_FAILURE(link_tree(dir / "old", dir / "site.bin"));
        ASSERT_NO_FATAL_FAILURE(link_tree(dir / "new", dir / "other.bin"));
        server = start_serving(dir / "site.bin", {}, &port);
        ASSERT_GT(port, 0);
    }

    // A download of the old big document that has begun and is held up by
    // its reader.
    std::unique_ptr<raw_connection> begin_download() { return ::begin_download(port, old_big); }

    bool serves_index(const std::string& bytes)
    {
        fetched_page page = fetch(port, "/index.html");
        return page.status == 200 && page.body == bytes;
    }

    // Whether the held download has been logged, which it is only once its
    // answer has ended: the log is read up to the line of a request made
    // now, so that the wait never outlasts the server's own lines.
    bool download_logged()
    {
        fetch(port, "/index.html?probe");
        for (std::string line = server->read_line(); !line.empty(); line = server->read_line()) {
            if (line.find("\"GET /big.bin HTTP/1.1\"") != std::string::npos) {
                return true;
            }
            if (line.find("\"GET /index.html?probe HTTP/1.1\"") != std::string::npos) {
                return false;
            }
        }
        return false;
    }

    run_result stop()
    {
        server->send_signal(SIGTERM);
        return server->wait();
    }
};

TEST_F(changing_target, ARelinkSwitchesToTheNewArchiveWhileADownloadFinishesFromTheOld)
{
    auto download = begin_download();
    ASSERT_NO_FATAL_FAILURE(link_tree(dir / "new", dir / "site.bin"));
    EXPECT_TRUE(eventually([&] { return serves_index("<p>new</p>"); }));
    EXPECT_TRUE(fetch(port, "/big.bin").body == new_big);
    EXPECT_TRUE(download->read_bytes(old_big.size() - 1000) == old_big.substr(1000));
    run_result stopped = stop();
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("serving its last archive, 2 documents"), std::string::npos) << stopped.err;
}

TEST_F(changing_target, AReplacementByRenameSwitchesWhileADownloadFinishesFromTheOld)
{
    auto download = begin_download();
    ASSERT_EQ(std::rename((dir / "other.bin").c_str(), (dir / "site.bin").c_str()), 0);
    EXPECT_TRUE(eventually([&] { return serves_index("<p>new</p>"); }));
    EXPECT_TRUE(download->read_bytes(old_big.size() - 1000) == old_big.substr(1000));
    EXPECT_EQ(stop().exit_status, 0);
}

// Bytes already sent cannot be taken back, but within a check the server
// cuts what is still going out, answers 503 while the file holds no good
// archive, and switches once it does; an old tag then no longer matches.
TEST_F(changing_target, ARewriteInPlaceCutsDownloadsAnd503sUntilTheFileHoldsAGoodArchive)
{
    std::string old_tag = fetch(port, "/index.html").tag;
    auto download = begin_download();
    ASSERT_NO_FATAL_FAILURE(rewrite_in_place(dir / "site.bin", std::string(1 << 20, 'x')));
    EXPECT_TRUE(eventually([&] { return fetch(port, "/index.html").status == 503; }));
    std::string rest = download->read_bytes(old_big.size() - 1000);
    EXPECT_LT(rest.size(), old_big.size() - 1000);

    std::string other = read_file(dir / "other.bin");
    ASSERT_NO_FATAL_FAILURE(rewrite_in_place(dir / "site.bin", other));
    EXPECT_TRUE(eventually([&] { return serves_index("<p>new</p>"); }));
    fetched_page revalidated = fetch(port, "/index.html", {{"If-None-Match", old_tag}});
    EXPECT_EQ(revalidated.status, 200);
    EXPECT_EQ(revalidated.body, "<p>new</p>");
    EXPECT_TRUE(fetch(port, "/big.bin").body == new_big);
    run_result stopped = stop();
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("changed in place; answering 503 until it holds a good archive again"),
              std::string::npos)
        << stopped.err;
}

// Once the file no longer reaches the archive's end, no document can come
// whole: every one is refused, and the download going out is cut.
TEST_F(changing_target, AFileCutShortIsRefusedForEveryDocument)
{
    auto download = begin_download();
    ASSERT_EQ(truncate((dir / "site.bin").c_str(), 100), 0);
    EXPECT_TRUE(eventually([&] { return fetch(port, "/index.html").status == 503; }));
    fetched_page big = fetch(port, "/big.bin");
    EXPECT_EQ(big.status, 503);
    EXPECT_EQ(big.body, "");
    EXPECT_LT(download->read_bytes(old_big.size()).size(), old_big.size() - 1000);
    EXPECT_EQ(stop().exit_status, 0);
}

// The same size and the same layout: only the file's times say it changed.
TEST_F(changing_target, ARewriteInPlaceOfTheSameSizeIsNoticed)
{
    std::string old_tag = fetch(port, "/index.html").tag;
    std::string other = read_file(dir / "other.bin");
    ASSERT_EQ(other.size(), read_file(dir / "site.bin").size());
    ASSERT_NO_FATAL_FAILURE(rewrite_in_place(dir / "site.bin", other));
    EXPECT_TRUE(eventually([&] { return serves_index("<p>new</p>"); }));
    EXPECT_EQ(fetch(port, "/index.html", {{"If-None-Match", old_tag}}).status, 200);
    EXPECT_EQ(stop().exit_status, 0);
}

// A replacement that holds no archive changes nothing: the old file is
// whole under the server's descriptor.
TEST_F(changing_target, AReplacementWithoutAnArchiveKeepsTheOldOneAndSaysWhy)
{
    make_tree(dir.path(), {{"junk.bin", "not an archive"}});
    ASSERT_EQ(std::rename((dir / "junk.bin").c_str(), (dir / "site.bin").c_str()), 0);
    // Pending together, the lower-numbered SIGHUP is taken first: the
    // reload has run before the stop.
    server->send_signal(SIGHUP);
    EXPECT_TRUE(serves_index("<p>old</p>"));
    run_result stopped = stop();
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_NE(stopped.err.find("site.bin: still serving the archive it had: "), std::string::npos) << stopped.err;
}

// SIGHUP and SIGUSR1 are for logrotate and systemctl reload: neither may
// end the server or cut a download.
TEST_F(changing_target, ReloadAndReopenSignalsLeaveDownloadsAndTheServerRunning)
{
    auto download = begin_download();
    server->send_signal(SIGHUP);
    server->send_signal(SIGUSR1);
    EXPECT_TRUE(download->read_bytes(old_big.size() - 1000) == old_big.substr(1000));
    EXPECT_TRUE(serves_index("<p>old</p>"));
    run_result stopped = stop();
    EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    EXPECT_EQ(stopped.signal, 0);
}

} // namespace

// However many switches ago a download began, once the bytes it still has to
// send are rewritten in place it ends short, and every byte it sent is the
// old document's: never a whole body that is neither file. A rewrite of
// bytes already sent still cuts it, at the next check.
TEST_F(changing_target, ARewriteInPlaceUnderAnOldDownloadCutsItAfterAnySwitches)
{
    struct row {
        const char* what;
        bool reload;       // SIGHUP: a switch to the same archive
        bool relink;       // a new archive appended, and switched to
        bool only_sent;    // only bytes the client already has are rewritten
    };
    const std::vector<row> rows = {
        {"no switch", false, false, false},
        {"relinked", false, true, false},
        {"reloaded and relinked", true, true, false},
        {"relinked, bytes already sent", false, true, true},
        {"reloaded and relinked, bytes already sent", true, true, true},
    };
    for (const row& case_ : rows) {
        SCOPED_TRACE(case_.what);
        server.reset();
        std::remove((dir / "site.bin").c_str());
        ASSERT_NO_FATAL_FAILURE(link_tree(dir / "old", dir / "site.bin"));
        // Only a cut may end the held download, not a client that is slow.
        server = start_serving(dir / "site.bin", {"--send-timeout", "600"}, &port);
        ASSERT_GT(port, 0);
        size_t old_at = read_file(dir / "site.bin").rfind(old_big.substr(0, 4096));
        ASSERT_NE(old_at, std::string::npos);
        auto download = begin_download();
        if (case_.reload) {
            server->send_signal(SIGHUP);
        }
        if (case_.relink) {
            ASSERT_NO_FATAL_FAILURE(link_tree(dir / "new", dir / "site.bin"));
            EXPECT_TRUE(eventually([&] { return serves_index("<p>new</p>"); }));
        }
        std::string rest;
        if (case_.only_sent) {
            ASSERT_NO_FATAL_FAILURE(overwrite_at(dir / "site.bin", old_at, new_big.substr(0, 1000)));
            EXPECT_TRUE(eventually([&] { return download_logged(); }));
            rest = download->read_bytes(old_big.size() - 1000);
        } else {
            // Read at once: whatever a check does meanwhile, no byte of the
            // new document may reach the client.
            ASSERT_NO_FATAL_FAILURE(overwrite_at(dir / "site.bin", old_at, new_big));
            rest = download->read_bytes(old_big.size() - 1000);
        }
        EXPECT_LT(rest.size(), old_big.size() - 1000);
        EXPECT_TRUE(old_big.compare(1000, rest.size(), rest) == 0);
        run_result stopped = stop();
        EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
    }
}
