/*
 * Runs ZipManager's download and extraction against a fake cloud and a temporary programs
 * directory, and tests its directory helpers and the removal of stale download files directly. A
 * download test adjusts the settings and scripts a response first, then calls run(), then compares
 * the log records and what is left on disk. The recurring rule is when the old bundle may go: a
 * refused id or a failed download leaves it alone, whereas a failure after the download finds it
 * already removed.
 */
#include "deploy/bundle/zip_manager.hpp"

#include "deploy/bundle/bundle_files.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "zip_fixtures.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>

namespace tarnoki::parts::deploy::bundle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::ScriptedResponse;
using testing::TempDir;

// Lists one level only, without descending. The set gives a fixed order, since directory iteration
// promises none, so results can be compared with a literal.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) names.insert(item.path().filename().string());
    return names;
}

bool has_download_file(const fs::path& dir) {
    const auto names = listing(dir);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& n) { return n.starts_with(".velkora-bundle-"); });
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the initialiser, which makes bind choose a free one; getsockname
    // then reads the choice back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The socket was never put into listening state and is closed by now, so only the number is of
    // use. It is converted from network to host byte order for use in a URL.
    return ntohs(address.sin_port);
}

// A programs directory holding an earlier bundle of program 42, and a cloud that serves bundles.
class ZipManagerDownload : public ::testing::Test {
protected:
    // The members are already built when this body runs, so programs and the cloud's CA file can
    // be copied into the settings here.
    ZipManagerDownload() {
        root.write("programs/42/old.txt", "from the last deployment");
        settings.programs_directory = programs.string();
        settings.client.proxy = {};
        settings.client.extra_ca_file = cloud.ca_file();
    }

    // Builds a new manager from settings on each call, so a test must change settings before
    // calling run. The result only tells success from failure; the reason is found in the log.
    bool run(const std::string& id, const std::string& url) {
        const ZipManager manager(settings);
        return testing::run_async(
            [&](boost::asio::any_io_executor) { return manager.download_and_extract_zip(id, url); });
    }

    // Registered for the path alone. Tests that add a query such as "?sig=abc" to the URL still
    // get this response.
    void serve(ScriptedResponse response) { cloud.on("GET", "/bundles/42.zip", std::move(response)); }

    // Gives an empty string when nothing was logged, so a comparison fails cleanly instead of
    // calling back() on an empty vector.
    std::string last_record() const {
        const auto records = log.records();
        return records.empty() ? std::string() : records.back();
    }

    // The exact listing of the programs directory also proves that no download file was left
    // beside the bundle.
    void expect_old_bundle_untouched() const {
        EXPECT_EQ(listing(programs), (std::set<std::string>{"42"}));
        EXPECT_EQ(listing(programs / "42"), (std::set<std::string>{"old.txt"}));
    }

    // The order of these members matters, because they are initialised from top to bottom:
    // programs needs root, bundle needs programs, and url needs cloud.
    FakeCloud cloud;
    TempDir root;
    fs::path programs = root / "programs";
    std::string bundle = (programs / "42").string();
    std::string url = cloud.url("/bundles/42.zip");
    ZipManagerSettings settings;
    testing::LogCapture log;
};

TEST_F(ZipManagerDownload, ReplacesTheBundleDirectoryLoggingEachStep) {
    // Atomic because the request handler sets it and the test body reads it, possibly on different
    // threads.
    std::atomic<bool> kept_beside{false};
    const std::string body = testing::read_text(testing::zip_fixture("dirs.zip"));
    // The handler looks at the disk while the request is being served, the one moment when the
    // temporary download file can be seen; it must be gone again by the end of the run.
    cloud.on("GET", "/bundles/42.zip", [&](const testing::RecordedRequest&) {
        kept_beside = has_download_file(programs);
        return ScriptedResponse{.status = 200, .body = body};
    });

    ASSERT_TRUE(run("42", url + "?token=s3cret-token"));

    // Comparing the complete list fixes the order of the steps and rules out extra records. It
    // also shows that the token from the URL never reaches the log, though the request below must
    // still carry it.
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "INFO: About to process bundle file for program 42",
                                 "INFO: Bundle downloaded successfully for program 42",
                                 "INFO: Preparing bundle directory at '" + bundle + "'",
                                 "INFO: Starting file extraction to '" + bundle + "' for program 42",
                                 "INFO: Creating directory: '" + bundle + "/src/' for program 42",
                                 "INFO: Extracting file: '" + bundle + "/src/main.py' for program 42",
                                 "INFO: Creating directory: '" + bundle + "/empty/' for program 42",
                                 "INFO: File extraction complete for program 42",
                             }));
    // old.txt is absent from the expected set: the directory is replaced, not merged with the
    // earlier bundle.
    EXPECT_EQ(listing(programs / "42"), (std::set<std::string>{"src", "empty"}));
    EXPECT_EQ(TempDir::read(programs / "42/src/main.py"), "print('hello from the bundle')\n");
    EXPECT_TRUE(kept_beside) << "the download goes to a file beside the bundle directory";
    EXPECT_EQ(listing(programs), (std::set<std::string>{"42"})) << "the download file is gone";
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].target, "/bundles/42.zip?token=s3cret-token");
}

struct StatusCase {
    unsigned status;
    std::string shown;  // empty: accepted
};

// WithParamInterface adds the parameter without a second ::testing::Test base; TestWithParam would
// bring one in beside that of ZipManagerDownload and make the base ambiguous.
class ZipManagerStatus : public ZipManagerDownload, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ZipManagerStatus, AcceptsOnlySuccessStatuses) {
    const auto& c = GetParam();
    // The body is a valid archive whatever the status, so a refusal can only come from the status.
    serve({.status = c.status, .body = testing::read_text(testing::zip_fixture("stored.zip"))});
    const bool ok = run("42", url + "?sig=abc");
    if (c.shown.empty()) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(last_record(), "INFO: File extraction complete for program 42");
        EXPECT_EQ(listing(programs / "42"), (std::set<std::string>{"main.py", "data", "empty.txt"}));
        EXPECT_EQ(listing(programs), (std::set<std::string>{"42"}));
        return;
    }
    EXPECT_FALSE(ok);
    // The URL is shown without its query, which may hold a token.
    EXPECT_EQ(last_record(), "ERROR: Failed to download ZIP: " + url + " returned status " + c.shown);
    expect_old_bundle_untouched();
}

// 299 and 300 mark the upper edge of what is accepted. Redirects are reported as failures, not
// followed: 302 ends as "302 Found". For 520 there is no reason phrase to add, so the message
// shows the number alone.
INSTANTIATE_TEST_SUITE_P(Statuses, ZipManagerStatus,
                         ::testing::Values(StatusCase{200, ""}, StatusCase{201, ""}, StatusCase{203, ""},
                                           StatusCase{299, ""}, StatusCase{300, "300 Multiple Choices"},
                                           StatusCase{302, "302 Found"}, StatusCase{404, "404 Not Found"},
                                           StatusCase{500, "500 Internal Server Error"}, StatusCase{520, "520"}),
                         [](const auto& info) { return "Status" + std::to_string(info.param.status); });

class ZipManagerRefusedId : public ZipManagerDownload, public ::testing::WithParamInterface<std::string> {};

TEST_P(ZipManagerRefusedId, FailsBeforeAnythingIsFetchedOrTouched) {
    const std::string id = GetParam();
    // A good bundle is on offer, so the failure must come from the id, and the empty request list
    // below proves the check runs before the download.
    serve({.status = 200, .body = testing::read_text(testing::zip_fixture("stored.zip"))});
    EXPECT_FALSE(run(id, url));
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "INFO: About to process bundle file for program " + id,
                                 "ERROR: Refusing program id '" + id + "': it must be a single plain path component",
                             }));
    EXPECT_TRUE(cloud.requests().empty());
    expect_old_bundle_untouched();
}

// The ids cover the empty string, the two dot names, names with a separator, and "log_positions",
// which is refused in the same way although it has neither dots nor a slash. Tests are named by
// index because characters such as "/" and "." are not allowed in a test name.
INSTANTIATE_TEST_SUITE_P(Ids, ZipManagerRefusedId, ::testing::Values("", ".", "..", "x/y", "../42", "log_positions"),
                         [](const auto& info) { return "Id" + std::to_string(info.index); });

TEST_F(ZipManagerDownload, ReportsAServerThatCannotBeReached) {
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(closed_port()) + "/bundles/42.zip";
    EXPECT_FALSE(run("42", unreachable + "?token=s3cret"));
    const auto last = last_record();
    // Only the start of the message is compared, as the rest carries the underlying connection
    // error. The URL in it must have lost its query, which the search for the token confirms.
    EXPECT_TRUE(last.starts_with("ERROR: Failed to download ZIP from " + unreachable + ": ")) << last;
    EXPECT_EQ(last.find("s3cret"), std::string::npos);
    expect_old_bundle_untouched();
}

TEST_F(ZipManagerDownload, GivesUpOnAServerThatNeverAnswers) {
    settings.idle_timeout = 300ms;
    // No response head arrives at all, so the failure is worded as a failed download. Once a head
    // has been accepted, as in the next tests, the wording changes to a failed read of the bytes.
    serve({.action = ScriptedResponse::Action::Stall});
    EXPECT_FALSE(run("42", url));
    const auto last = last_record();
    EXPECT_TRUE(last.starts_with("ERROR: Failed to download ZIP from " + url + ": ")) << last;
    EXPECT_NE(last.find("timed out"), std::string::npos) << last;
    expect_old_bundle_untouched();
}

TEST_F(ZipManagerDownload, GivesUpOnABodyThatStops) {
    // Long enough that a slow handshake under emulation is not taken for the silence in the body.
    settings.idle_timeout = 2s;
    // The pause of 60 seconds between chunks far exceeds the idle timeout of 2 seconds, so the
    // manager has to give up in the middle of the body.
    serve({.status = 200,
           .body = testing::read_text(testing::zip_fixture("deflate.zip")),
           .chunked = true,
           .chunk_size = 4096,
           .chunk_delay = 60s});
    EXPECT_FALSE(run("42", url));
    const auto last = last_record();
    EXPECT_TRUE(last.starts_with("ERROR: Failed to read bytes from HTTP response: ")) << last;
    EXPECT_NE(last.find("timed out"), std::string::npos) << last;
    expect_old_bundle_untouched();
}

TEST_F(ZipManagerDownload, ASuccessfulHeadWithoutItsBodyIsAFailedRead) {
    settings.idle_timeout = 2s;
    // The head promises 5000 bytes and none follow. The cause after the prefix is left open,
    // because the test does not depend on how the missing body is noticed.
    serve({.status = 200, .headers = {{"Content-Length", "5000"}}});
    EXPECT_FALSE(run("42", url));
    const auto last = last_record();
    EXPECT_TRUE(last.starts_with("ERROR: Failed to read bytes from HTTP response: ")) << last;
    expect_old_bundle_untouched();
}

TEST_F(ZipManagerDownload, ARefusalIsJudgedOnItsHeadWithoutWaitingForItsBody) {
    settings.idle_timeout = 2s;
    // The body is 65536 bytes in chunks of 4096, so 16 chunks with a minute's delay between them.
    // Waiting for it would hit the 2 second timeout and change the error; the exact message
    // expected below shows that the head alone decided.
    serve({.status = 404,
           .body = std::string(64 * 1024, 'x'),
           .chunked = true,
           .chunk_size = 4096,
           .chunk_delay = 60s});
    EXPECT_FALSE(run("42", url));
    EXPECT_EQ(last_record(), "ERROR: Failed to download ZIP: " + url + " returned status 404 Not Found");
    expect_old_bundle_untouched();
}

TEST_F(ZipManagerDownload, FailsAtTheDirectoryWhenTheProgramsDirectoryIsMissing) {
    settings.programs_directory = (root / "missing").string();
    serve({.status = 200, .body = testing::read_text(testing::zip_fixture("stored.zip"))});
    EXPECT_FALSE(run("42", url));
    const std::string dir = (root / "missing/42").string();
    // The download succeeds even though there is no programs directory to hold a file beside the
    // bundle. The failure comes at the next step, because recreating the bundle directory does not
    // create its parent.
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "INFO: About to process bundle file for program 42",
                                 "INFO: Bundle downloaded successfully for program 42",
                                 "INFO: Preparing bundle directory at '" + dir + "'",
                                 "ERROR: Failed to recreate directory '" + dir +
                                     "': No such file or directory (os error 2)",
                             }));
    EXPECT_EQ(cloud.requests().size(), 1u);
    EXPECT_FALSE(fs::exists(root / "missing"));
}

TEST_F(ZipManagerDownload, ReportsABodyThatIsNoArchive) {
    serve({.status = 200, .body = "<html>Not here</html>"});
    EXPECT_FALSE(run("42", url));
    // The archive is first examined after the bundle directory has been recreated, so this error
    // comes too late to save the old contents.
    EXPECT_EQ(last_record(), "ERROR: Failed to open ZIP archive for program 42: invalid ZIP archive: end of central "
                             "directory record not found");
    // The old bundle went once the download was in; the new one never came.
    EXPECT_EQ(listing(programs), (std::set<std::string>{"42"}));
    EXPECT_TRUE(listing(programs / "42").empty());
}

TEST_F(ZipManagerDownload, StopsAtAnEntryThatCannotBeOpenedKeepingThoseBefore) {
    serve({.status = 200, .body = testing::read_text(testing::zip_fixture("encrypted.zip"))});
    EXPECT_FALSE(run("42", url));
    // Extraction goes entry by entry in archive order without rolling back. With the encrypted
    // entry at index 3, the files from indexes 0 to 2 are already written and stay.
    EXPECT_EQ(last_record(), "ERROR: Failed to get file at index 3 from zip for program 42: encrypted entries are "
                             "not supported");
    EXPECT_EQ(listing(programs / "42"), (std::set<std::string>{"0.txt", "1.txt", "2.txt"}));
    EXPECT_EQ(listing(programs), (std::set<std::string>{"42"}));
}

TEST(ZipManagerPaths, EnsureTrailingSlash) {
    EXPECT_EQ(ZipManager::ensure_trailing_slash("a"), "a/");
    EXPECT_EQ(ZipManager::ensure_trailing_slash("a/"), "a/");
    // A trailing backslash counts as an ending too, so nothing is added after it.
    EXPECT_EQ(ZipManager::ensure_trailing_slash("a\\"), "a\\");
    // An empty path stays empty, since adding a slash would turn it into the root directory.
    EXPECT_EQ(ZipManager::ensure_trailing_slash(""), "");
    EXPECT_EQ(ZipManager::ensure_trailing_slash("r1:5000"), "r1:5000/");
}

TEST(ZipManagerPaths, ProgramBasePath) {
    // Without settings the default directory is used. Either way the path is returned with a
    // trailing slash, even if the setting has none.
    EXPECT_EQ(ZipManager().get_program_base_path(), "/opt/velkora/programs/");
    EXPECT_EQ(ZipManager({.programs_directory = "/tmp/p"}).get_program_base_path(), "/tmp/p/");
}

class RecreateDirectory : public ::testing::Test {
protected:
    TempDir root;
};

TEST_F(RecreateDirectory, EmptiesATreeAndMakesAMissingOne) {
    root.write("d/a/b.txt", "b");
    root.write("d/c.txt", "c");
    // Success means an empty directory exists afterwards, whether there was a tree to clear or
    // nothing at all.
    ASSERT_TRUE(ZipManager::recreate_directory((root / "d").string()));
    EXPECT_TRUE(fs::is_directory(root / "d"));
    EXPECT_TRUE(fs::is_empty(root / "d"));
    ASSERT_TRUE(ZipManager::recreate_directory((root / "new").string()));
    EXPECT_TRUE(fs::is_directory(root / "new"));
}

TEST_F(RecreateDirectory, ReplacesAFile) {
    // A regular file in the way is removed like a directory would be, so a stray file cannot block
    // a deployment.
    root.write("d", "a file");
    ASSERT_TRUE(ZipManager::recreate_directory((root / "d").string()));
    EXPECT_TRUE(fs::is_directory(root / "d"));
}

TEST_F(RecreateDirectory, RemovesALinkButNotWhereItLeads) {
    root.write("elsewhere/keep.txt", "keep");
    fs::create_directory_symlink(root / "elsewhere", root / "d");
    ASSERT_TRUE(ZipManager::recreate_directory((root / "d").string()));
    // symlink_status does not follow links, so this passes only if the link itself was replaced by
    // a real directory. A plain is_directory on the path would also accept the old link.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "d")));
    // Removing recursively through the link would have deleted this file.
    EXPECT_EQ(TempDir::read(root / "elsewhere/keep.txt"), "keep");
}

TEST_F(RecreateDirectory, MakesNoParents) {
    const auto result = ZipManager::recreate_directory((root / "no/such").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
    // The call fails without creating even the first missing level.
    EXPECT_FALSE(fs::exists(root / "no"));
}

// Makes `path` look last written `age` ago.
void age_by(const fs::path& path, std::chrono::hours age) {
    // last_write_time takes time points of the file clock, so the age is subtracted from that
    // clock and not from system_clock. The call follows symbolic links, so given a link it would
    // age the target.
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// Download files that a kill or a power loss left behind, among things that are not download files.
TEST(StaleDownloads, RemovesOnlyDownloadFilesOfAtLeastTheGivenAge) {
    // The field left holds the names that must still be there after the cleanup, out of the same
    // starting set for each case.
    struct Case {
        const char* name;
        std::chrono::system_clock::duration min_age;
        std::set<std::string> left;
    };
    // With a limit of one hour the file aged two hours goes and the fresh one stays; with zero
    // both go. The directory and the link survive in both cases although their names carry the
    // prefix, so a matching name is not enough: the entry must be a regular file itself.
    const Case cases[] = {
        {"an hour", std::chrono::hours(1),
         {".velkora-bundle-fresh1", ".velkora-bundle-dir", ".velkora-bundle-link", "notes.txt", "42"}},
        {"any age", std::chrono::system_clock::duration::zero(),
         {".velkora-bundle-dir", ".velkora-bundle-link", "notes.txt", "42"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own tree, because the cleanup deletes from it.
        TempDir root;
        const fs::path dir = root / "programs";
        for (const char* name : {".velkora-bundle-old1A", ".velkora-bundle-fresh1", "notes.txt", "42/old.txt"}) {
            root.write("programs/" + std::string(name), "bytes");
        }
        fs::create_directory(dir / ".velkora-bundle-dir");
        root.write("elsewhere", "not ours");
        fs::create_symlink(root / "elsewhere", dir / ".velkora-bundle-link");
        // Ageing comes after everything has been created, since adding an entry to a directory
        // renews its write time. notes.txt and the prefixed directory are made old enough to
        // qualify, so they survive by name and by type, not by age.
        for (const char* name : {".velkora-bundle-old1A", "notes.txt", ".velkora-bundle-dir", "42"}) {
            age_by(dir / name, std::chrono::hours(2));
        }

        remove_stale_downloads(dir.string(), c.min_age);

        EXPECT_EQ(listing(dir), c.left);
        // The link's target must be intact as well: the cleanup neither deletes nor changes what a
        // link points to.
        EXPECT_EQ(TempDir::read(root / "elsewhere"), "not ours");
    }
}

TEST_F(ZipManagerDownload, RemovesLeftoversOfACutDownloadBeforeDownloading) {
    root.write("programs/.velkora-bundle-q7Xk2P", std::string(1000, 'z'));
    root.write("programs/notes.txt", "not a download");
    age_by(programs / ".velkora-bundle-q7Xk2P", std::chrono::hours(2));
    age_by(programs / "notes.txt", std::chrono::hours(2));
    std::atomic<bool> gone_before{false};
    const std::string body = testing::read_text(testing::zip_fixture("dirs.zip"));
    cloud.on("GET", "/bundles/42.zip", [&](const testing::RecordedRequest&) {
        // Checked while the request is being served, which proves the leftover was removed before
        // the download and not in a cleanup at the end.
        gone_before = !fs::exists(programs / ".velkora-bundle-q7Xk2P");
        return ScriptedResponse{.status = 200, .body = body};
    });

    ASSERT_TRUE(run("42", url));

    EXPECT_TRUE(gone_before);
    // notes.txt is just as old as the leftover but lacks the prefix, so it stays.
    EXPECT_EQ(listing(programs), (std::set<std::string>{"42", "notes.txt"}));
}

}  // namespace
}  // namespace tarnoki::parts::deploy::bundle
