// Files and directories that change while they are being served. An answer
// under way keeps to what it declared, a short one ends the connection, other
// clients are served meanwhile, and no descriptor is left behind.
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// GCC 12 at -O2 with AddressSanitizer warns that libstdc++'s <regex> moves a
// std::function it never set (-Wmaybe-uninitialized); the member belongs to
// another case of the library's own union, so the warning is wrong. It is
// silenced for the standard headers only, not for the code of this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include "tests/end_to_end/site_end_to_end.hpp"
#include "tests/support/slow_reader.hpp"

namespace site::testing {
namespace {

namespace fs = std::filesystem;

// Far more than the socket buffers of both ends hold, so the change lands
// while the server still has most of the body to send.
constexpr std::size_t bigSize = 32 * 1024 * 1024;
constexpr std::string_view smallBytes = "small\n";

std::string fileHead(std::size_t length, std::string_view type) {
  return "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(length) +
         "\r\nContent-Type: " + std::string(type) + "\r\nLast-Modified: " + std::string(fixedDate) +
         "\r\nDate: <date>\r\n\r\n";
}

std::string listingHead() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nLast-Modified: " + std::string(fixedDate) +
         "\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n";
}

std::string smallAnswer() { return fileHead(smallBytes.size(), "text/css; charset=utf-8") + std::string(smallBytes); }

// The body of a chunked answer that starts at `at`, and where the answer
// ends; nullopt when the chunks are malformed or end early.
std::optional<std::string> dechunk(const std::string& bytes, std::size_t& at) {
  std::string body;
  for (;;) {
    std::size_t lineEnd = bytes.find("\r\n", at);
    if (lineEnd == std::string::npos || lineEnd == at) return std::nullopt;
    std::size_t size = 0;
    auto [end, error] = std::from_chars(bytes.data() + at, bytes.data() + lineEnd, size, 16);
    if (error != std::errc() || end != bytes.data() + lineEnd) return std::nullopt;
    at = lineEnd + 2;
    if (bytes.size() < at + size + 2 || bytes.compare(at + size, 2, "\r\n") != 0) return std::nullopt;
    body.append(bytes, at, size);
    at += size + 2;
    if (size == 0) return body;
  }
}

// The count once the server has closed the connections of earlier
// exchanges, which may linger through a half-close wait.
int quietDescriptorCount() { return descriptorCountOnceConnectionsClosed(); }

// A site served in-process, built where it is needed: in the test itself or
// in a child that gave up root first.
struct ServedSite {
  ServedSite() : files(dir.mkdir("site").string()) {
    routes.addPrefixRoute("/", files);
    put("small.css", smallBytes);
  }
  fs::path root() const { return dir.path() / "site"; }
  fs::path put(std::string_view relative, std::string_view content) {
    fs::path path = dir.write("site/" + std::string(relative), content);
    setModTime(path, fixedTime);
    return path;
  }
  std::string roundTrip(std::string_view request) {
    TestClient client(server.port());
    if (!client.send(request)) return "<send failed>";
    auto response = client.readResponse();
    return response ? maskDate(response->raw) : "<no response>";
  }

  TempDir dir;
  StaticFileHandler files;
  RouteTable routes;
  TestServer server{routes};
};

// What happens to the file being sent, and what the same connection is then
// told when it asks for the file again; nullopt when the change cuts the
// body short, which must end the connection instead.
struct FileChange {
  const char* name;
  std::function<void(ServedSite& site, const fs::path& file)> apply;
  std::optional<std::string> answerAfter;
};

constexpr std::size_t cutSize = 1024 * 1024;

// Sends a large file to a stalled reader, applies the change mid-body, and
// checks the whole exchange on that connection.
void expectFramedThroughTheChange(const FileChange& change) {
  SCOPED_TRACE(change.name);
  ServedSite site;
  const std::string content = noiseBytes(bigSize, 17);
  fs::path file = site.put("area/big.png", content);
  setModTime(file.parent_path(), fixedTime);
  // Whatever is opened once for good is open before counting.
  EXPECT_EQ(site.roundTrip(get("/small.css")), smallAnswer());
  const int before = quietDescriptorCount();
  {
    SlowReader reader(site.server.port());
    // The second request is answered only if the first answer kept its frame.
    ASSERT_TRUE(reader.send(get("/area/big.png") + get("/area/big.png")));
    ASSERT_TRUE(reader.readHead()) << escapeBytes(reader.received.substr(0, 200));

    // While this answer is stalled the server answers others.
    EXPECT_EQ(site.roundTrip(get("/small.css")), smallAnswer());
    change.apply(site, file);
    EXPECT_EQ(site.roundTrip(get("/small.css")), smallAnswer());

    const std::string head = fileHead(content.size(), "image/png");
    if (change.answerAfter) {
      // Dates are 29 bytes however they are masked.
      const std::string expected = head + content + *change.answerAfter;
      reader.readAtLeast(expected.size() + 2 * (29 - 6));
      EXPECT_FALSE(reader.closed);
      expectSameBytes(maskDate(reader.received), expected);
    } else {
      EXPECT_TRUE(reader.readUntil([](const std::string&) { return false; }, 30s));
      EXPECT_TRUE(reader.closed) << "a short body must end the connection";
      const std::string stream = maskDate(reader.received);
      ASSERT_TRUE(stream.starts_with(head)) << escapeBytes(stream.substr(0, 300));
      const std::string body = stream.substr(head.size());
      EXPECT_LT(body.size(), content.size());
      // File bytes queued before the cut may be read by the kernel only
      // afterwards and arrive as zeros. Any other byte, such as the head of
      // an answer to the second request, fails.
      std::size_t intact = std::min(body.size(), cutSize);
      expectSameBytes(body.substr(0, intact), content.substr(0, intact));
      std::size_t strays = 0;
      for (std::size_t at = intact; at < body.size(); ++at)
        if (body[at] != content[at] && body[at] != '\0') ++strays;
      EXPECT_EQ(strays, 0u);
    }
  }
  EXPECT_EQ(settledDescriptorCount(before), before);
}

TEST(ChangingFiles, AFileChangedWhileItIsSentKeepsItsAnswerFramed) {
  const std::string replacement = "replacement\n";
  const FileChange changes[] = {
      {"replaced by rename",
       [&](ServedSite& site, const fs::path& file) {
         fs::path fresh = site.put("area/.big.png.new", replacement);
         fs::rename(fresh, file);
       },
       fileHead(replacement.size(), "image/png") + replacement},
      {"deleted", [](ServedSite&, const fs::path& file) { fs::remove(file); }, notFound()},
      {"its directory removed", [](ServedSite&, const fs::path& file) { fs::remove_all(file.parent_path()); },
       notFound()},
      {"its directory renamed",
       [](ServedSite& site, const fs::path& file) { fs::rename(file.parent_path(), site.root() / "moved"); },
       notFound()},
      {"truncated", [](ServedSite&, const fs::path& file) { fs::resize_file(file, cutSize); }, std::nullopt},
      {"truncated to nothing", [](ServedSite&, const fs::path& file) { fs::resize_file(file, 0); }, std::nullopt},
  };
  for (const FileChange& change : changes) expectFramedThroughTheChange(change);
}

// Root opens files whatever their modes say, so there the body runs as
// nobody: in a child that gives up root before it starts any thread. The
// child's failures are reported as it meets them; its status says whether
// there were any.
void runUnprivileged(const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return;
  }
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      std::fprintf(stderr, "could not give up root\n");
      std::_Exit(2);
    }
    body();
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged run ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed; its failures are above";
}

TEST(ChangingFiles, PermissionsTakenAwayWhileAFileIsSentLeaveItsAnswerWhole) {
  const std::string forbidden = plainError(403, "Forbidden", "403 Forbidden");
  const FileChange changes[] = {
      {"file made unreadable", [](ServedSite&, const fs::path& file) { fs::permissions(file, fs::perms::none); },
       forbidden},
      {"its directory made unsearchable",
       [](ServedSite&, const fs::path& file) { fs::permissions(file.parent_path(), fs::perms::owner_read); },
       forbidden},
  };
  runUnprivileged([&] {
    for (const FileChange& change : changes) expectFramedThroughTheChange(change);
  });
}

// A listing is read whole before it is sent, so the directory may go while
// the page is under way; the page stays whole and chunked to its end.
TEST(ChangingFiles, AListingOutlivesItsDirectoryRemovedWhileItIsSent) {
  ServedSite site;
  constexpr int entryCount = 20000;
  std::string page = "<pre>\n";
  for (int i = 0; i < entryCount; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%06d-", i);
    std::string name = number + std::string(200, 'n');
    site.put("big/" + name, "");
    page += "<a href=\"" + name + "\">" + name + "</a>\n";
  }
  page += "</pre>\n";
  setModTime(site.root() / "big", fixedTime);
  EXPECT_EQ(site.roundTrip(get("/small.css")), smallAnswer());
  const int before = quietDescriptorCount();
  {
    SlowReader reader(site.server.port());
    ASSERT_TRUE(reader.send(get("/big/") + get("/big/")));
    ASSERT_TRUE(reader.readHead());
    EXPECT_EQ(site.roundTrip(get("/small.css")), smallAnswer());
    fs::remove_all(site.root() / "big");

    const std::string after = notFound();
    ASSERT_TRUE(reader.readUntil(
        [&](const std::string& bytes) { return bytes.ends_with(after.substr(after.size() - 20)); }, 30s));
    EXPECT_FALSE(reader.closed);
    const std::string stream = maskDate(reader.received);
    ASSERT_TRUE(stream.starts_with(listingHead())) << escapeBytes(stream.substr(0, 300));
    std::size_t at = listingHead().size();
    std::optional<std::string> body = dechunk(stream, at);
    ASSERT_TRUE(body) << "malformed chunks";
    expectSameBytes(*body, page);
    EXPECT_EQ(stream.substr(at), after);
  }
  EXPECT_EQ(settledDescriptorCount(before), before);
}

// Entries come and go, then the whole directory goes, while one keep-alive
// connection lists it again and again. Every answer is a whole, well-formed
// page, until the directory is gone: then at most one read failure (opened,
// then removed before its entries were read) and the 404.
TEST(ChangingFiles, ListingsOfADirectoryInFluxStayWellFormed) {
  ServedSite site;
  fs::path churn = site.root() / "churn";
  fs::create_directory(churn);
  for (int i = 0; i < 500; ++i) site.put("churn/f-" + std::to_string(i), "");
  EXPECT_EQ(site.roundTrip(get("/small.css")), smallAnswer());
  const int before = quietDescriptorCount();

  std::atomic<bool> listed{false};
  std::thread changer([&] {
    // Bounded: a fixed number of turns; every hundredth waits a little for
    // a listing in between.
    for (int turn = 500; turn < 3500; ++turn) {
      if (turn % 100 == 0) {
        auto until = std::chrono::steady_clock::now() + 2s;
        while (!listed.exchange(false) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      }
      std::FILE* created = std::fopen((churn / ("f-" + std::to_string(turn))).c_str(), "w");
      if (created) std::fclose(created);
      ::unlink((churn / ("f-" + std::to_string(turn - 500))).c_str());
    }
    std::error_code ignored;
    fs::remove_all(churn, ignored);
  });
  struct Joined {
    std::thread& thread;
    ~Joined() { thread.join(); }
  } joined{changer};

  static const std::regex line(R"re(<a href="f-(\d+)">f-\1</a>)re");
  int pages = 0;
  bool gone = false;
  bool readFailed = false;
  {
    TestClient client(site.server.port());
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(client.send(get("/churn/")));
      auto response = client.readResponse();
      ASSERT_TRUE(response) << "no whole answer after " << pages << " pages";
      if (response->status == 404) {
        gone = true;
        break;
      }
      if (response->status == 500) {
        // Opened just before its removal, the directory could not be read:
        // the read failure's own answer, after which it is gone.
        EXPECT_EQ(response->body, "Error reading directory\n");
        EXPECT_FALSE(readFailed) << "a read failure while the directory still stood";
        readFailed = true;
        continue;
      }
      ASSERT_EQ(response->status, 200) << escapeBytes(response->raw.substr(0, 300));
      EXPECT_FALSE(readFailed) << "a listing after the directory was gone";
      const std::string& body = response->body;
      ASSERT_TRUE(body.starts_with("<pre>\n") && body.ends_with("</pre>\n")) << escapeBytes(body.substr(0, 300));
      for (std::size_t at = 6, end; (end = body.find('\n', at)) != std::string::npos && end + 1 < body.size();
           at = end + 1) {
        std::string text = body.substr(at, end - at);
        ASSERT_TRUE(std::regex_match(text, line)) << escapeBytes(text);
      }
      ++pages;
      listed = true;
    }
  }
  EXPECT_TRUE(gone) << pages << " pages listed, the removal never showed";
  EXPECT_GE(pages, 30);
  EXPECT_EQ(site.roundTrip(get("/small.css")), smallAnswer());
  EXPECT_EQ(settledDescriptorCount(before), before);
}

}  // namespace
}  // namespace site::testing
