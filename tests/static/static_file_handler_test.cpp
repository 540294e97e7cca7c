/*
 * Runs StaticFileHandler over real files in a temporary tree and compares the status, headers and
 * body that a RecordingSink captures. Requests come from requestFor or requestWithQuery, and serve
 * runs the handler's task to its end. The fixture supplies a common tree, while tests of missing,
 * relative or file-shaped roots build their own. Cases that give up privileges or use up
 * descriptors run through runInChild, because they change the state of a whole process; their
 * result comes back as text over a pipe.
 */
#include "server/static/static_file_handler.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"
#include "server/routing/path_text.hpp"

namespace site {
namespace {

namespace fs = std::filesystem;
using namespace std::literals;
using testing::RecordingSink;
using testing::TempDir;

IncomingRequest requestFor(std::string_view path, std::string_view method = "GET") {
  IncomingRequest request;
  request.method = method;
  request.url.path = path;
  return request;
}

// hasQuery is set apart from rawQuery, so an empty query after a bare question mark differs from
// no query at all.
IncomingRequest requestWithQuery(std::string_view path, std::string_view query) {
  IncomingRequest request = requestFor(path);
  request.url.hasQuery = true;
  request.url.rawQuery = query;
  return request;
}

// Runs handle on a copy, so constant and temporary handlers can be passed. The request is taken by
// value too: changes that handle makes to it, such as adding a leading slash, do not reach the
// caller.
RecordingSink serve(const StaticFileHandler& handler, IncomingRequest request) {
  RecordingSink sink;
  StaticFileHandler copy = handler;
  testing::runTask(copy.handle(sink, request));
  return sink;
}

// A site below dist/ with a sibling file outside it.
class StaticFileHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("outside.txt", "outside the root");
    dir_.write("dist/page.html", "<p>page</p>");
    dir_.write("dist/INDEX.HTML", "upper");
    dir_.write("dist/docs/index.html", "<h1>docs</h1>");
    dir_.write("dist/plain/b.txt", "b");
    dir_.mkdir("dist/plain/A");
    // Here index.html is itself a directory, so it cannot be delivered as a page.
    dir_.write("dist/nested/index.html/inner.txt", "inner");
    dir_.write("dist/only/index.html", "only index");
    fs::create_symlink(dir_.path() / "outside.txt", dir_.path() / "dist/link.html");
  }

  std::string root() const { return (dir_.path() / "dist").string(); }
  RecordingSink get(std::string_view path) { return serve(StaticFileHandler(root()), requestFor(path)); }

  TempDir dir_;
};

struct AnswerCase {
  const char* name;
  // A view, so that the case with an embedded NUL keeps all four of its bytes; a plain C string
  // would end at "/a".
  std::string_view path;
  const char* query;  // nullptr: no query
  const char* method;
  int status;
  const char* location;  // checked for 301
  const char* body;      // checked for other statuses
};

// Some rows fix the order of decisions. The index redirect looks at the path text alone, so
// /nowhere/index.html is redirected though nothing exists there. /docs/index.html/ ends in a
// slash, does not match that rule, and is handled as a file with a slash too many. Locations are
// relative: from /page.html/ the reference ../page.html leads to /page.html, and from /docs the
// reference docs/ leads to /docs/.
TEST_F(StaticFileHandlerTest, AnswersEachKindOfPath) {
  const AnswerCase cases[] = {
      {"index page redirects to its directory", "/index.html", nullptr, "GET", 301, "./", nullptr},
      {"index redirect keeps the query", "/docs/index.html", "v=2", "GET", 301, "./?v=2", nullptr},
      {"index redirect needs no file", "/nowhere/index.html", nullptr, "GET", 301, "./", nullptr},
      {"index test is case-sensitive", "/INDEX.HTML", nullptr, "GET", 200, nullptr, "upper"},
      {"directory gains its slash", "/docs", nullptr, "GET", 301, "docs/", nullptr},
      {"directory redirect keeps the query", "/docs", "a=1", "GET", 301, "docs/?a=1", nullptr},
      {"bare question mark adds nothing", "/docs", "", "GET", 301, "docs/", nullptr},
      {"any method is redirected alike", "/docs", nullptr, "POST", 301, "docs/", nullptr},
      {"index page served for its directory", "/docs/", nullptr, "GET", 200, nullptr, "<h1>docs</h1>"},
      {"index page served to DELETE too", "/docs/", nullptr, "DELETE", 200, nullptr, "<h1>docs</h1>"},
      {"file loses its slash", "/page.html/", nullptr, "GET", 301, "../page.html", nullptr},
      {"file slash redirect keeps the query", "/page.html/", "x=%41", "GET", 301, "../page.html?x=%41", nullptr},
      {"index file loses its slash", "/docs/index.html/", nullptr, "GET", 301, "../index.html", nullptr},
      {"file below a file is missing", "/page.html/x", nullptr, "GET", 404, nullptr, "404 page not found\n"},
      {"missing file", "/missing.txt", nullptr, "GET", 404, nullptr, "404 page not found\n"},
      {"missing directory", "/no/such/dir/", nullptr, "GET", 404, nullptr, "404 page not found\n"},
      {"NUL byte is refused", "/a\0b"sv, nullptr, "GET", 500, nullptr,
       "500 Internal Server Error\n"},
      {"symlink out of the root is followed", "/link.html", nullptr, "GET", 200, nullptr, "outside the root"},
      {"directory without index is listed", "/plain/", nullptr, "GET", 200, nullptr,
       "<pre>\n<a href=\"A/\">A/</a>\n<a href=\"b.txt\">b.txt</a>\n</pre>\n"},
      {"index that is a directory is listed", "/nested/index.html/", nullptr, "GET", 200, nullptr,
       "<pre>\n<a href=\"inner.txt\">inner.txt</a>\n</pre>\n"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingRequest request = requestFor(c.path, c.method);
    // An empty but non-null query still sets hasQuery; the bare question mark row depends on this.
    if (c.query != nullptr) {
      request.url.hasQuery = true;
      request.url.rawQuery = c.query;
    }
    RecordingSink sink = serve(StaticFileHandler(root()), request);
    EXPECT_EQ(sink.statusOr200(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(sink.header().get("Location"), c.location);
      // Guards against a Location that is added a second time instead of replaced, which get alone
      // would not reveal.
      EXPECT_EQ(sink.header().count("Location"), 1u);
      EXPECT_TRUE(sink.body.empty());
      EXPECT_FALSE(sink.header().has("Content-Type"));
    } else {
      EXPECT_EQ(sink.body, c.body);
    }
    if (c.status >= 400) {
      EXPECT_EQ(sink.header().get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(sink.header().get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(StaticFileHandlerTest, IndexPageIsDeliveredUnderItsOwnName) {
  // Dated by the index file, not by its directory.
  timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_.path() / "dist/docs/index.html").c_str(), times, 0), 0);
  RecordingSink sink = get("/docs/");
  EXPECT_EQ(sink.body, "<h1>docs</h1>");
  EXPECT_EQ(sink.header().get("Content-Type"), "text/html; charset=utf-8");
  // This is 1000000000 seconds after the epoch. The directory was modified during set-up, so its
  // own time would give a different date.
  EXPECT_EQ(sink.header().get("Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
}

TEST_F(StaticFileHandlerTest, SymlinkIsDeliveredUnderTheLinkName) {
  // The target is outside.txt; the type comes from the link's own name.
  RecordingSink sink = get("/link.html");
  EXPECT_EQ(sink.body, "outside the root");
  // The content has no markup and the target ends in .txt, so neither sniffing nor the target's
  // name would lead to HTML.
  EXPECT_EQ(sink.header().get("Content-Type"), "text/html; charset=utf-8");
}

// Each name holds a character with a meaning of its own in a URL: ? starts a query, # a fragment,
// % an escape, and a colon in the first segment ends a scheme. A colon is kept but shielded by
// "./"; the others are percent-encoded. The request's query is appended as it came.
TEST_F(StaticFileHandlerTest, RedirectsEncodeNamesThatWouldRedirectElsewhere) {
  dir_.mkdir("dist/what?dir");
  dir_.mkdir("dist/hash#dir");
  dir_.mkdir("dist/100%");
  dir_.mkdir("dist/a:b");
  dir_.mkdir("dist/sp ace");
  dir_.write("dist/q?file.txt", "q");
  const struct {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"/what?dir", nullptr, "what%3Fdir/"},
      {"/hash#dir", "x=1", "hash%23dir/?x=1"},
      {"/100%", nullptr, "100%25/"},
      {"/a:b", nullptr, "./a:b/"},  // never read as a scheme
      {"/sp ace", nullptr, "sp%20ace/"},
      {"/q?file.txt/", "k=v", "../q%3Ffile.txt?k=v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingSink sink = serve(StaticFileHandler(root()),
                               c.query ? requestWithQuery(c.path, c.query) : requestFor(c.path));
    EXPECT_EQ(sink.status, 301);
    EXPECT_EQ(sink.header().get("Location"), c.location);
  }
}

TEST_F(StaticFileHandlerTest, PathWithoutLeadingSlashIsStoredRooted) {
  IncomingRequest request = requestFor("docs");
  RecordingSink sink;
  StaticFileHandler handler(root());
  // Called directly instead of through serve, whose copy of the request would hide the rewritten
  // path.
  testing::runTask(handler.handle(sink, request));
  EXPECT_EQ(request.url.path, "/docs");
  EXPECT_EQ(sink.header().get("Location"), "docs/");
}

TEST_F(StaticFileHandlerTest, OverlongElementIsAServerError) {
  // 300 bytes exceed the usual limit of 255 for one name, so opening fails with ENAMETOOLONG,
  // which belongs to the class other and gives 500.
  RecordingSink sink = get("/" + std::string(300, 'a'));
  EXPECT_EQ(sink.status, 500);
  EXPECT_EQ(sink.body, "500 Internal Server Error\n");
  // With the long name as a parent, looking up that parent fails as well, so nothing proves the
  // file missing and the answer stays 500.
  sink = get("/" + std::string(300, 'a') + "/x.txt");
  EXPECT_EQ(sink.status, 500);
}

// The types come from a database of the test's own, so that the host's (or
// its absence on a bare system) decides nothing.
TEST_F(StaticFileHandlerTest, AFifoInTheTreeIsAnsweredWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir_.path() / "dist/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((dir_.path() / "dist/pipe.txt").c_str(), 0644), 0);
  ContentTypeTable types({.globFiles = {}, .typeFiles = {dir_.write("mime.types", "text/plain txt\n").string()}});
  StaticFileHandler handler(root(), plainLogger(), types);
  // No writer ever comes: opening or reading must not wait for one.
  RecordingSink sniffed = serve(handler, requestFor("/pipe"));
  EXPECT_EQ(sniffed.status, 500);
  EXPECT_EQ(sniffed.body, "seeker can't seek\n");
  // The extension settles the type through the table above, so no sniffing and no seek is needed,
  // and the fifo is answered with an empty body.
  RecordingSink typed = serve(handler, requestFor("/pipe.txt"));
  EXPECT_EQ(typed.statusOr200(), 200);
  EXPECT_EQ(typed.header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(typed.body, "");
}

// Without a MIME database only the built-in types are known by extension;
// any other file's type is sniffed from its first bytes.
TEST_F(StaticFileHandlerTest, WithoutAMimeDatabaseOtherTypesAreSniffed) {
  dir_.write("dist/notes.txt", "plain words");
  // The name says text but the bytes are the eight-byte PNG signature. With no table that knows
  // .txt, the content decides.
  dir_.write("dist/data.txt", std::string("\x89PNG\r\n\x1a\n", 8));
  // Both source files are absent; the table must still be usable and fall back on its built-in
  // types.
  ContentTypeTable none({.globFiles = {(dir_.path() / "absent/globs2").string()},
                         .typeFiles = {(dir_.path() / "absent/mime.types").string()}});
  StaticFileHandler handler(root(), plainLogger(), none);
  const struct {
    std::string_view path;
    std::string_view type;
  } cases[] = {
      {"/page.html", "text/html; charset=utf-8"},
      {"/notes.txt", "text/plain; charset=utf-8"},
      {"/data.txt", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingSink sink = serve(handler, requestFor(c.path));
    EXPECT_EQ(sink.statusOr200(), 200);
    EXPECT_EQ(sink.header().get("Content-Type"), c.type);
  }
}

TEST_F(StaticFileHandlerTest, RequestPathsNeverLeaveTheRoot) {
  // The directory a must exist: otherwise a/.. would fail in the file system by itself and the
  // attempts through it would prove nothing.
  dir_.write("dist/a/inside.txt", "inside");
  // What the handler sees once the target has been decoded ("%2e%2e%2f" is "../").
  const std::string attempts[] = {
      "/../outside.txt",
      "/a/../../outside.txt",
      "/a/../../../../../../outside.txt",
      "../outside.txt",
      "/./.././outside.txt",
      "//../outside.txt",
      "/a/..\\..\\outside.txt",
      "/../dist/../outside.txt",
      std::string("/../outside.txt\0", 16),
      std::string("/\0/../outside.txt", 17),
  };
  for (const std::string& path : attempts) {
    SCOPED_TRACE(path);
    RecordingSink sink = get(path);
    // A redirect or any error will do; the second check makes sure that no such answer carries the
    // outside content either.
    EXPECT_NE(sink.statusOr200(), 200);
    EXPECT_EQ(sink.body.find("outside the root"), std::string::npos);
  }
  // The counterpart: dots that stay inside the root are resolved, not refused, and this path
  // becomes /a/inside.txt.
  EXPECT_EQ(get("/a/../a/./inside.txt").body, "inside");
}

TEST(StaticFileHandlerRoot, MissingRootIsNotFound) {
  TempDir dir;
  // Building the handler succeeds without the directory; its absence shows only when a request
  // opens something.
  StaticFileHandler handler((dir.path() / "dist").string());
  EXPECT_EQ(serve(handler, requestFor("/")).status, 404);
  EXPECT_EQ(serve(handler, requestFor("/a/b.txt")).status, 404);
  // The index redirect touches no file, so it works even without a root.
  EXPECT_EQ(serve(handler, requestFor("/index.html")).header().get("Location"), "./");
}

TEST(StaticFileHandlerRoot, RootThatIsAFile) {
  TempDir dir;
  dir.write("dist", "not a directory");
  StaticFileHandler handler((dir.path() / "dist").string());
  RecordingSink sink = serve(handler, requestFor("/"));
  EXPECT_EQ(sink.status, 301);
  // The path "/" ends in a slash but leads to a file, so the rule that removes the slash applies.
  // The last element of "/" is "/" itself, and "../" followed by it gives "..//".
  EXPECT_EQ(sink.header().get("Location"), "..//");
  EXPECT_EQ(serve(handler, requestFor("/any/path")).status, 404);
}

// The working directory is process-wide; restored on every way out.
class WorkingDirectory {
 public:
  // saved_ is initialised before the body runs, so it holds the directory that was current before
  // the change.
  explicit WorkingDirectory(const fs::path& to) : saved_(fs::current_path()) { fs::current_path(to); }
  ~WorkingDirectory() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(StaticFileHandlerRoot, RelativeRootIsTakenFromTheWorkingDirectory) {
  TempDir dir;
  dir.write("dist/a.txt", "a");
  dir.mkdir("dist/sub");
  // Declared after dir and therefore destroyed before it, so the process has left the temporary
  // directory when dir goes away.
  WorkingDirectory inside(dir.path());
  // All three spellings must open the same path, so siteRoot has to clean to dist as well.
  for (std::string root : {std::string(siteRoot), std::string("dist"), std::string("./dist/")}) {
    SCOPED_TRACE(root);
    StaticFileHandler handler(root);
    EXPECT_EQ(serve(handler, requestFor("/a.txt")).body, "a");
    EXPECT_EQ(serve(handler, requestFor("/sub")).header().get("Location"), "sub/");
    EXPECT_EQ(handler.openInRoot("/sub")->path(), "dist/sub");
  }
  // An empty root is the working directory itself.
  EXPECT_EQ(serve(StaticFileHandler(""), requestFor("/dist/a.txt")).body, "a");
}

// The path a file is opened by is the root and the name joined and cleaned,
// whatever shape either has.
TEST(StaticFileHandlerRoot, OpenedPathIsTheCleanedJoinOfRootAndName) {
  TempDir dir;
  dir.write("dist/a.txt", "a");
  WorkingDirectory inside(dir.path());
  const char* roots[] = {"", ".", "./", "dist", "./dist/", "dist/../dist", "x/..", "/", "//", "/tmp/../", "../up"};
  const char* names[] = {"/", "/a.txt", "/dist/a.txt", "/missing/b", "dist/a.txt", "/../a.txt", "/./dist//a.txt"};
  for (std::string_view root : roots) {
    for (std::string_view name : names) {
      SCOPED_TRACE(std::string(root) + " + " + std::string(name));
      std::string rootOrDot = root.empty() ? "." : std::string(root);
      // The name is rooted and cleaned on its own first, so its ".." cannot eat into the root. For
      // root dist and name /../a.txt that gives /a.txt and then dist/a.txt; cleaning the plain
      // join in one step would give a.txt, outside the root. The second cleaning resolves dots in
      // the root itself, as in x/.. or dist/../dist.
      std::string expected = lexicalClean(rootOrDot + "/" + lexicalClean(std::string("/").append(name)));
      // Whether the file exists does not matter: the path is read from the open file on success
      // and from the failure text otherwise.
      auto opened = StaticFileHandler(std::string(root)).openInRoot(name);
      if (opened) EXPECT_EQ(opened->path(), expected);
      else EXPECT_TRUE(opened.error().text.starts_with("open " + expected + ": ")) << opened.error().text;
    }
  }
}

TEST(ReclassifyOpenError, OnlyANonDirectoryBeforeTheLastElementMeansMissing) {
  TempDir dir;
  dir.write("dist/page.html", "x");
  std::string base = dir.path().string();
  // The failures are made by hand with the unrelated path "p", so only their error number and the
  // path given as second argument can affect the result.
  FileFailure tooMany = FileFailure::fromErrno(EMFILE, "open", "p");
  FileFailure notDir = FileFailure::fromErrno(ENOTDIR, "open", "p");

  // page.html is a regular file, so nothing can exist below it and the failure becomes notExist,
  // which is answered with 404 instead of 500.
  EXPECT_EQ(reclassifyOpenError(notDir, base + "/dist/page.html/x").failureClass, FailureClass::notExist);
  // The regular file may stand at any depth before the last element, and the first error need not
  // be ENOTDIR.
  EXPECT_EQ(reclassifyOpenError(tooMany, base + "/dist/page.html/x/y").failureClass, FailureClass::notExist);
  // The final element exists but could not be opened: a server fault, not 404.
  EXPECT_EQ(reclassifyOpenError(tooMany, base + "/dist/page.html").failureClass, FailureClass::other);
  // A parent that cannot be queried leaves the first failure as it was.
  FileFailure kept = reclassifyOpenError(tooMany, base + "/dist/" + std::string(300, 'a') + "/x");
  EXPECT_EQ(kept.errorNumber, EMFILE);
  EXPECT_EQ(kept.text, tooMany.text);
  // Not-exist and permission pass through untouched.
  FileFailure denied = FileFailure::fromErrno(EACCES, "open", "p");
  EXPECT_EQ(reclassifyOpenError(denied, base + "/dist/page.html/x").failureClass, FailureClass::permission);
}

// Messages have no line end here; the bodies that are sent have one added, as in "404 page not
// found\n".
TEST(StatusForError, MapsEachClassOnce) {
  EXPECT_EQ(statusForError(FileFailure::fromErrno(ENOENT, "open", "p")).status, 404);
  EXPECT_EQ(statusForError(FileFailure::fromErrno(EACCES, "open", "p")).message, "403 Forbidden");
  EXPECT_EQ(statusForError(FileFailure::fromErrno(EPERM, "open", "p")).status, 403);
  EXPECT_EQ(statusForError(FileFailure::fromErrno(ENAMETOOLONG, "open", "p")).status, 500);
  EXPECT_EQ(statusForError(FileFailure::fromErrno(ENOENT, "open", "p")).message, "404 page not found");
  EXPECT_EQ(statusForError(FileFailure::fromErrno(EIO, "open", "p")).message, "500 Internal Server Error");
}

// Runs `body` in a forked child and returns what it printed, or nullopt when
// `dropToNobody` was asked and the child could not give up root.
std::optional<std::string> runInChild(const std::function<std::string()>& body, bool dropToNobody) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string out = "ok\n";
    // Groups go first and the user last, because a process that is no longer root may not change
    // its groups. A process that was not root to begin with runs body as it is.
    if (dropToNobody && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      out = "cannot drop privileges\n";
    else
      out += body();
    std::size_t written = 0;
    // A write to a pipe may take only part of the data, so the rest is offered again.
    while (written < out.size()) {
      ssize_t n = ::write(pipeFds[1], out.data() + written, out.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // The parent's write end has to be closed by now: while any copy is open, the read below never
  // sees the end of the data.
  std::string out;
  char buffer[4096];
  // Everything is read before waiting for the child. The other way round, a child that fills the
  // pipe would block in write while the parent waits for it to exit.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (out.rfind("ok\n", 0) != 0) return std::nullopt;
  return out.substr(3);
}

// A missing file gives "404 404 page not found\n": the first number is the status, the second
// belongs to the body.
std::string describe(const RecordingSink& sink) { return std::to_string(sink.statusOr200()) + " " + sink.body; }

TEST_F(StaticFileHandlerTest, UnreadableFilesAreForbiddenAndUnreadableIndexIsListed) {
  dir_.write("dist/secret.txt", "secret");
  dir_.write("dist/locked/index.html", "locked index");
  // The child may run as a different user, who needs to read and pass through the temporary
  // directory to reach the site at all.
  fs::permissions(dir_.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  // With no permission bits even the owner is refused, so the test also holds when it is started
  // by an ordinary user. Only root would get past this.
  fs::permissions(dir_.path() / "dist/secret.txt", fs::perms::none);
  fs::permissions(dir_.path() / "dist/locked/index.html", fs::perms::none);
  StaticFileHandler handler(root());
  auto out = runInChild(
      [&] {
        return describe(serve(handler, requestFor("/secret.txt"))) + "|" +
               describe(serve(handler, requestFor("/locked/")));
      },
      true);
  // Skipped, not failed: while root can read everything, the 403 cannot be provoked.
  if (!out) GTEST_SKIP() << "could not run a child without root's privileges";
  // The unreadable file is refused by itself. In locked only the index is unreadable, so the
  // handler falls back to listing the directory, and the listing still names index.html.
  EXPECT_EQ(*out,
            "403 403 Forbidden\n|"
            "200 <pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n");
}

TEST_F(StaticFileHandlerTest, ExistingFileThatCannotBeOpenedIsAServerError) {
  StaticFileHandler handler(root());
  // No privileges are dropped here; the child serves to keep the lowered descriptor limit away
  // from the other tests.
  auto out = runInChild(
      [&] {
        // Runs the same code once with descriptors to spare, so that a
        // sanitizer runtime has done its first checks of these types already.
        serve(handler, requestFor("/missing.txt"));
        std::string result;
        for (const char* path : {"/page.html", "/page.html/x"}) {
          // Loop, sink, request and task are set up while descriptors are still available, so the
          // shortage hits only the handler's work once the loop runs.
          EventLoop loop;
          RecordingSink sink;
          IncomingRequest request = requestFor(path);
          Task<void> task = handler.handle(sink, request);
          // Every descriptor the handler could get is taken.
          rlimit limit{};
          ::getrlimit(RLIMIT_NOFILE, &limit);
          // Only the soft limit is lowered; with the hard limit unchanged, the old value can be
          // restored without privileges.
          rlimit lowered = limit;
          lowered.rlim_cur = 64;
          ::setrlimit(RLIMIT_NOFILE, &lowered);
          std::vector<int> taken;
          // Each dup takes a free number until the limit makes it fail. A limit of 64 keeps this
          // loop short.
          for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
          loop.spawn(std::move(task));
          loop.runUntilIdle();
          // The descriptors are given back and the limit restored before the next path is tried,
          // so both paths start from the same state.
          for (int fd : taken) ::close(fd);
          ::setrlimit(RLIMIT_NOFILE, &limit);
          result += describe(sink) + "|";
        }
        return result;
      },
      false);
  ASSERT_TRUE(out);
  // page.html exists, so failing to open it is the server's fault. For page.html/x the parent can
  // still be looked up by path, which takes no descriptor, and it turns out not to be a directory,
  // so the file counts as missing.
  EXPECT_EQ(*out, "500 500 Internal Server Error\n|404 404 page not found\n|");
}

TEST_F(StaticFileHandlerTest, MixedRequestsLeaveNoDescriptorOpen) {
  dir_.write("dist/plain/c.txt", "c");
  // The mix covers redirects, listings, pages, missing files and a refused NUL byte, so the
  // handler is left at different points. "/" gives a listing, because INDEX.HTML does not count as
  // an index.
  const std::string paths[] = {"/",          "/docs/",        "/docs",        "/page.html",  "/page.html/",
                               "/page.html/x", "/missing.txt", "/plain/",      "/nested/index.html/",
                               "/link.html", "/only/",        std::string("/\0", 2), "/INDEX.HTML"};
  StaticFileHandler handler(root());
  // Taken after the handler is built, so anything it holds for its whole life is not mistaken for
  // a leak.
  int before = testing::openDescriptorCount();
  for (int round = 0; round < 50; ++round) {
    for (const std::string& path : paths) {
      // Methods alternate and every third round is conditional, so all four combinations occur
      // within six rounds: round 0 is a conditional GET, round 3 a conditional HEAD. Over 50
      // rounds even a leak on a single path adds up to a clear difference.
      IncomingRequest request = requestFor(path, round % 2 ? "HEAD" : "GET");
      // The date lies after the files' own times, the condition under which a file counts as
      // unmodified.
      if (round % 3 == 0) request.header.set("If-Modified-Since", "Sun, 06 Nov 2094 08:49:37 GMT");
      serve(handler, request);
    }
  }
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

}  // namespace
}  // namespace site
