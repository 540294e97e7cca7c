/*
 * Checks the file layer against real files in a temporary directory: how error numbers become
 * failure classes and texts, what an open file reports, and how directory entries are read and
 * classified. Tests open a path through SiteFile::open and then inspect the value or the failure
 * it returns. Two kinds of state outlive a single object and must be measured with care: the
 * number of open descriptors, and the spare path string that a closed file leaves behind.
 */
#include "server/static/site_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace site {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(FailureClass, ComesFromTheErrorNumber) {
  EXPECT_EQ(classifyErrno(ENOENT), FailureClass::notExist);
  EXPECT_EQ(classifyErrno(EACCES), FailureClass::permission);
  EXPECT_EQ(classifyErrno(EPERM), FailureClass::permission);
  // ENOTDIR counts as other here, not as notExist; turning a path that runs through a file into a
  // missing one is left to reclassifyOpenError.
  for (int other : {ENOTDIR, ENAMETOOLONG, EMFILE, ELOOP, EIO})
    EXPECT_EQ(classifyErrno(other), FailureClass::other) << other;
  EXPECT_EQ(FileFailure::fromErrno(EACCES, "open", "dist/a").text, "open dist/a: permission denied");
}

TEST(SiteFile, FactsOfAFileAndADirectory) {
  TempDir dir;
  fs::path file = dir.write("sub/page.html", "0123456789");
  // A time with nanoseconds, which must survive.
  timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  auto opened = SiteFile::open(file.string());
  ASSERT_TRUE(opened);
  auto facts = opened->facts();
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->isDirectory);
  EXPECT_EQ(facts->name, "page.html");
  EXPECT_EQ(facts->size, 10);
  // Seconds and nanoseconds as one count: 1234567890 * 10^9 + 123456789. Rounding to microseconds
  // would already fail.
  EXPECT_EQ(facts->modTime.time_since_epoch(), std::chrono::nanoseconds(1234567890123456789));

  auto sub = SiteFile::open((dir.path() / "sub").string());
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->facts()->isDirectory);
  EXPECT_EQ(sub->facts()->name, "sub");
}

TEST(SiteFile, ReadsAndRepositions) {
  TempDir dir;
  auto file = SiteFile::open(dir.write("f", "0123456789").string());
  ASSERT_TRUE(file);
  char buffer[16];
  EXPECT_EQ(*file->read(buffer, 4), 4u);
  EXPECT_EQ(std::string_view(buffer, 4), "0123");
  EXPECT_EQ(*file->reposition(7), 7);
  // Offset 7 of ten bytes leaves three, so the larger request comes back short. The next read
  // gives a successful 0, which is how the end of the file is told from a failure.
  EXPECT_EQ(*file->read(buffer, sizeof buffer), 3u);
  EXPECT_EQ(std::string_view(buffer, 3), "789");
  EXPECT_EQ(*file->read(buffer, sizeof buffer), 0u);
  EXPECT_FALSE(file->reposition(-1));
}

TEST(SiteFile, OpenFailuresCarryClassAndText) {
  TempDir dir;
  std::string missing = (dir.path() / "missing").string();
  auto failure = SiteFile::open(missing);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().failureClass, FailureClass::notExist);
  EXPECT_EQ(failure.error().text, "open " + missing + ": no such file or directory");

  // The parent is a regular file, so the lookup fails with ENOTDIR instead of ENOENT.
  std::string throughFile = dir.write("f", "x").string() + "/y";
  EXPECT_EQ(SiteFile::open(throughFile).error().errorNumber, ENOTDIR);
}

TEST(SiteFile, DescriptorIsClosedOnDestructionMoveAndClose) {
  TempDir dir;
  std::string path = dir.write("f", "x").string();
  // Only differences from this count are compared, since the test process has descriptors of its
  // own.
  int before = testing::openDescriptorCount();
  {
    auto a = SiteFile::open(path);
    auto b = SiteFile::open(path);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(testing::openDescriptorCount(), before + 2);
    *a = std::move(*b);  // closes a's own descriptor
    EXPECT_EQ(testing::openDescriptorCount(), before + 1);
    SiteFile c = std::move(*a);
    EXPECT_FALSE(a->isOpen());
    // The second close must do nothing: the number may belong to another file by then.
    c.close();
    c.close();
    EXPECT_EQ(testing::openDescriptorCount(), before);
    EXPECT_FALSE(c.facts());
  }
  EXPECT_EQ(testing::openDescriptorCount(), before);
}

TEST(SiteFile, ReadsAllEntriesWithTheirOwnType) {
  TempDir dir;
  dir.write("d/.hidden", "");
  dir.write("d/file.txt", "");
  dir.mkdir("d/sub");
  fs::create_symlink(dir.path() / "d/sub", dir.path() / "d/dirlink");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "d/dangling");
  auto directory = SiteFile::open((dir.path() / "d").string());
  ASSERT_TRUE(directory);
  // Read twice: the second read starts from the beginning again.
  for (int round = 0; round < 2; ++round) {
    auto entries = directory->readAllEntries();
    ASSERT_TRUE(entries);
    // Directory order is up to the file system, so entries are sorted by name before they are
    // compared.
    std::sort(entries->entries.begin(), entries->entries.end(),
              [&](auto& a, auto& b) { return entries->name(a) < entries->name(b); });
    // Five entries means that "." and ".." are left out while .hidden stays.
    ASSERT_EQ(entries->size(), 5u);
    const std::pair<const char*, bool> expected[] = {
        {".hidden", false}, {"dangling", false}, {"dirlink", false}, {"file.txt", false}, {"sub", true}};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(entries->name(entries->entries[i]), expected[i].first);
      EXPECT_EQ(entries->entries[i].isDirectory, expected[i].second) << expected[i].first;
    }
  }
}

TEST(SiteFile, ReadingEntriesOfAFileFails) {
  TempDir dir;
  std::string path = dir.write("f", "x").string();
  auto file = SiteFile::open(path);
  // Opening a regular file succeeds; only reading entries from it reports the error.
  auto entries = file->readAllEntries();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().text, "readdirent " + path + ": not a directory");
  EXPECT_EQ(entries.error().failureClass, FailureClass::other);
}

TEST(QueryEntryKind, ClassifiesWithoutFollowingLinks) {
  TempDir dir;
  dir.write("d/f", "");
  dir.mkdir("d/sub");
  fs::create_symlink(dir.path() / "d/sub", dir.path() / "d/link");
  std::string dirPath = (dir.path() / "d").string();
  auto directory = SiteFile::open(dirPath);
  // The descriptor still belongs to directory, which therefore has to live through the queries
  // below.
  int fd = directory->descriptor();
  EXPECT_EQ(*queryEntryKind(fd, dirPath, "f"), EntryKind::other);
  EXPECT_EQ(*queryEntryKind(fd, dirPath, "sub"), EntryKind::directory);
  EXPECT_EQ(*queryEntryKind(fd, dirPath, "link"), EntryKind::other);
  // A name that is gone is a value, not a failure, because an entry can disappear between listing
  // and query.
  EXPECT_EQ(*queryEntryKind(fd, dirPath, "gone"), EntryKind::vanished);
  std::string longName(300, 'n');
  auto failure = queryEntryKind(fd, dirPath, longName);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().text, "lstat " + dirPath + "/" + longName + ": file name too long");
}

TEST(SiteFile, AClosedFileLeavesItsLongPathStringForTheNextOpen) {
  // Drains strings left by earlier tests; a capacity no larger than a fresh string's means that
  // none is left.
  while (takeSparePath().capacity() > std::string().capacity()) {
  }
  TempDir dir;
  const std::string longPath = dir.write("a-directory-name/a-file-name.txt", "x").string();
  // The path must be on the heap: only then does a move keep the buffer's address, which the
  // pointer comparisons below rest on.
  ASSERT_GT(longPath.size(), std::string().capacity());

  const char* bytes = nullptr;
  {
    auto opened = SiteFile::open(longPath);
    ASSERT_TRUE(opened);
    bytes = opened->path().data();
  }
  std::string spare = takeSparePath();
  EXPECT_EQ(spare.data(), bytes);
  EXPECT_TRUE(spare.empty());

  // A failed open gives its string back too; a short one is not kept.
  spare.assign(longPath).append(".missing");
  bytes = spare.data();
  EXPECT_FALSE(SiteFile::open(std::move(spare)));
  EXPECT_EQ(takeSparePath().data(), bytes);
  {
    // "." fits into the string's internal buffer, so there is no allocation worth keeping.
    auto opened = SiteFile::open(".");
    ASSERT_TRUE(opened);
  }
  EXPECT_EQ(takeSparePath().capacity(), std::string().capacity());
}

}  // namespace
}  // namespace site
