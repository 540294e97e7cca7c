/*
 * Checks how a response gets its content type: from a Content-Type field already in the header,
 * from the extension of the name, or from the first bytes of the file. The tests write a real file
 * into a temporary directory, open it and pass its descriptor with a name through choose. They
 * then compare the returned type with the field left in the recording sink, and check that the
 * read offset is back at zero. The last test covers contentTypeByName, which gets no descriptor
 * and so leaves undecided what the extension does not settle.
 */
#include "server/static/content_type.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/test_support.hpp"

namespace site {
namespace {

using site::testing::RecordingSink;
using site::testing::runTask;
using site::testing::TempDir;

// An open descriptor closed at the end of the test.
class Descriptor {
 public:
  // Takes ownership of fd. A failed open leaves -1 here, which the destructor skips.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice. openFile can still return by value, since its result
  // is built in place.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // A seek of zero bytes from the current position moves nothing and returns that position.
  off_t offset() const { return ::lseek(fd_, 0, SEEK_CUR); }

 private:
  int fd_;
};

Descriptor openFile(const std::filesystem::path& path, int flags = O_RDONLY) {
  return Descriptor(::open(path.c_str(), flags | O_CLOEXEC));
}

// Runs the coroutine to its end. nullopt means that no type was chosen and an error answer went to
// the sink.
std::optional<std::string> choose(RecordingSink& sink, std::string_view name, const Descriptor& fd) {
  return runTask(chooseContentType(sink, name, fd.get()));
}

TEST(FileExtension, FromTheLastDot) {
  struct Case {
    std::string_view name;
    std::string_view extension;
  };
  // The last dot wins, even as the first or last character, but a slash after it ends the search:
  // "a.b/c" has no extension.
  const Case cases[] = {
      {"archive.tar.gz", ".gz"}, {".profile", ".profile"}, {"name.", "."},
      {"README", ""},            {"", ""},                 {"a.b/c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileExtension(c.name), c.extension);
  }
}

TEST(TypeByExtension, HostTableKeepsBuiltInsAndFoldsCase) {
  EXPECT_EQ(typeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(typeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(typeByExtension(".js"), "text/javascript; charset=utf-8");
  // An unknown extension gives an empty string and no default type, so a caller can tell that it
  // must look at the content.
  EXPECT_EQ(typeByExtension(".no-such-extension-here"), "");
}

class ChooseContentType : public ::testing::Test {
 protected:
  TempDir dir;
  RecordingSink sink;
};

TEST_F(ChooseContentType, ExtensionGivesTheTypeWithoutReading) {
  // NUL bytes sniff as binary, as the "blob" case below shows, so text/html here can come from the
  // name alone.
  Descriptor fd = openFile(dir.write("INDEX.HTML", std::string(600, '\0')));
  EXPECT_EQ(choose(sink, "INDEX.HTML", fd), "text/html; charset=utf-8");
  EXPECT_EQ(sink.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(sink.header().count("Content-Type"), 1u);
  EXPECT_EQ(fd.offset(), 0);
  // Status 0 means nothing was sent yet: choosing a type sets a field and leaves the answer open.
  EXPECT_EQ(sink.status, 0);
}

TEST_F(ChooseContentType, SniffsWithoutAnExtensionEntryAndRewinds) {
  struct Case {
    std::string name;
    std::string content;
    std::string type;
  };
  // Sniffing looks at the first 512 bytes. In "late-nul" the NUL sits at index 512, just past
  // them, so the type stays text, while "blob" has it at index 3 and becomes binary. "notes" is
  // 2012 bytes long, so a missing rewind would show in the offset.
  const Case cases[] = {
      {"notes", "plain words\n" + std::string(2000, 'w'), "text/plain; charset=utf-8"},
      {"page.unknownext", "\n  <html><body>", "text/html; charset=utf-8"},
      {"empty.unknownext", "", "text/plain; charset=utf-8"},
      {"image", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(1000, '\0'), "image/png"},
      {"late-nul", std::string(512, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},
      {"blob", std::string("abc\0", 4), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A shared sink would carry the Content-Type of one case into the next, where it would be kept
    // as an existing field.
    RecordingSink fresh;
    Descriptor fd = openFile(dir.write(c.name, c.content));
    EXPECT_EQ(choose(fresh, c.name, fd), c.type);
    EXPECT_EQ(fresh.header().get("Content-Type"), c.type);
    EXPECT_EQ(fd.offset(), 0);
    EXPECT_TRUE(fresh.body.empty());
  }
}

TEST_F(ChooseContentType, ExistingFieldIsKeptAndNothingIsRead) {
  Descriptor fd = openFile(dir.write("data", "<html>"));
  sink.header().add("Content-Type", "application/x-mine");
  sink.header().add("Content-Type", "application/x-second");
  EXPECT_EQ(choose(sink, "data", fd), "application/x-mine");
  EXPECT_EQ(sink.header().count("Content-Type"), 2u);
  EXPECT_EQ(fd.offset(), 0);

  // Presence decides, not the value: an empty field still blocks the .html lookup and is returned
  // as it stands.
  RecordingSink emptyValue;
  emptyValue.header().add("Content-Type", "");
  EXPECT_EQ(choose(emptyValue, "page.html", fd), "");
  EXPECT_EQ(emptyValue.header().get("Content-Type"), "");
}

TEST_F(ChooseContentType, FailedSniffReadIsNotReported) {
  // Reading a write-only descriptor fails: nothing arrives, which is text.
  Descriptor fd = openFile(dir.write("out", "\x00\x01\x02"), O_WRONLY);
  EXPECT_EQ(choose(sink, "out", fd), "text/plain; charset=utf-8");
  EXPECT_EQ(sink.status, 0);
}

// A pipe delivers bytes but has no position to go back to, so the sniffed bytes could not be sent
// again.
TEST_F(ChooseContentType, DescriptorThatCannotSeekGetsA500) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Descriptor reader(ends[0]);
  // Five bytes fit into the pipe's buffer, so the write does not block. The write end is then
  // closed so that a read past them sees the end instead of waiting.
  ASSERT_EQ(::write(ends[1], "hello", 5), 5);
  ::close(ends[1]);
  // Set beforehand to show that the error answer leaves this field in place.
  sink.header().set("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(choose(sink, "stream", reader), std::nullopt);
  EXPECT_EQ(sink.status, 500);
  EXPECT_EQ(sink.body, "seeker can't seek\n");
  EXPECT_EQ(sink.header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sink.header().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(sink.header().get("Last-Modified"), "Wed, 21 Oct 2015 07:28:00 GMT");
}

}  // namespace
}  // namespace site

namespace site {
namespace {

// The decision without the file agrees with the full one where it is made,
// and leaves the rest to it.
TEST(ContentTypeByName, DecidesOnlyByAKnownExtension) {
  RecordingSink known;
  EXPECT_EQ(contentTypeByName(known, "page.html"), "text/html; charset=utf-8");
  EXPECT_EQ(known.header().get("Content-Type"), "text/html; charset=utf-8");

  RecordingSink preset;
  // Here a preset field gives nullopt, where chooseContentType would return its value.
  preset.header().set("Content-Type", "");
  EXPECT_EQ(contentTypeByName(preset, "page.html"), std::nullopt);
  EXPECT_EQ(preset.header().count("Content-Type"), 1u);
  EXPECT_EQ(preset.header().get("Content-Type"), "");

  for (std::string_view name : {"README", "blob.no-such-extension"}) {
    SCOPED_TRACE(name);
    RecordingSink unknown;
    EXPECT_EQ(contentTypeByName(unknown, name), std::nullopt);
    // An undecided name must leave no field behind, or a later chooseContentType would take it as
    // preset and skip the sniff.
    EXPECT_FALSE(unknown.header().has("Content-Type"));
  }
}

}  // namespace
}  // namespace site
