/*
 * Checks how a table turns a file extension into a content type, using built-in entries plus glob
 * or type files laid down in a temporary directory. A test writes its databases through the
 * fixture, names them in the table's source lists and then asks by extension. The table reads its
 * sources at the first lookup, not when it is constructed, so the databases have to be in place
 * before the first question. Once one glob file opens, neither later glob files nor the type files
 * are read. The last test puts a pipe in place of a glob file to hold that loading open while
 * several threads ask.
 */
#include "server/static/content_type_table.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"

namespace site {
namespace {

using site::testing::TempDir;
using namespace std::string_literals;

struct Lookup {
  std::string extension;
  std::string type;  // empty: no entry
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the trace
// names the extension that failed.
void expectTypes(ContentTypeTable& table, std::initializer_list<Lookup> lookups) {
  for (const Lookup& lookup : lookups) {
    SCOPED_TRACE(lookup.extension);
    EXPECT_EQ(table.typeByExtension(lookup.extension), lookup.type);
  }
}

class ContentTypeTableTest : public ::testing::Test {
 protected:
  // The name may hold a directory part, as in "local/globs2". The returned path stays valid for
  // the whole test because the directory is a member of the fixture.
  std::string file(std::string_view name, std::string_view content) const {
    return dir.write(name, content).string();
  }
  // Only builds a path and creates nothing, so opening it fails unless the test makes something
  // there itself, as the pipe test does with mkfifo.
  std::string absent(std::string_view name) const { return (dir.path() / name).string(); }

  TempDir dir;
};

TEST_F(ContentTypeTableTest, BuiltInEntriesWithoutAnyDatabase) {
  // Both lists name paths that do not exist, so no database of the host can add entries. That is
  // why .txt, which glob and type files supply in other tests, has no type here. The last row
  // shows that the leading dot is part of the key: "html" finds nothing although ".html" does.
  ContentTypeTable table({.globFiles = {absent("globs2")}, .typeFiles = {absent("mime.types")}});
  expectTypes(table, {
                         {".html", "text/html; charset=utf-8"},
                         {".HTML", "text/html; charset=utf-8"},  // through the lower map
                         {".Js", "text/javascript; charset=utf-8"},
                         {".avif", "image/avif"},
                         {".xml", "text/xml; charset=utf-8"},
                         {".wasm", "application/wasm"},
                         {".txt", ""},
                         {"", ""},
                         {"html", ""},
                     });
}

TEST_F(ContentTypeTableTest, GlobLinesAddSimpleGlobsAndTheFirstEntryWins) {
  // A line counts only if it has a weight, a type and a glob of the form "*." plus literal text.
  // The lines with brackets, a question mark, a second star, an empty weight, a bare name or a
  // missing field must leave no entry. The last two lines show that a carriage return is cut off
  // and that the end of the file ends a line too.
  std::string globs = file("globs2",
                           "# MIME-info globs\n"
                           "50:text/plain:*.txt\n"
                           "50:application/x-other:*.js\n"  // a built-in entry wins
                           "50:image/x-first:*.Foo\n"
                           "40:image/x-second:*.Foo\n"      // the first line for an extension wins
                           "50:image/x-lower:*.foo\n"       // a case variant is its own exact entry
                           "50:text/x-class:*.[ch]\n"
                           "50:text/x-trailing:*.bak*\n"
                           "50:text/x-question:*.a?c\n"
                           "50:text/x-flagged:*.cs:cs\n"    // further fields are not interpreted
                           ":text/x-noweight:*.nw\n"
                           "#50:text/x-hash:*.hash\n"
                           "50:text/x-short:*.\n"
                           "50:text/x-literal:README\n"
                           "50:text/x-two-fields\n"
                           "\n"
                           "50:bad type:*.bad\n"            // unparsable types are dropped
                           "50:application/x-crlf:*.crlf\r\n"
                           "50:application/x-last:*.last");  // no final line feed
  // Would give .txt and .last another type if it were read; the expected answers below show that
  // it is not, because the glob file opened.
  std::string types = file("mime.types", "application/x-never txt last\n");
  ContentTypeTable table({.globFiles = {globs}, .typeFiles = {types}});
  // For ".FOO" there is no exact entry, so the lookup goes on to the lower map under ".foo".
  // "*.Foo" put image/x-first there, its second line was refused as a duplicate, and "*.foo" then
  // replaced the value with image/x-lower. ".Foo" still finds its own exact entry first.
  expectTypes(table, {
                         {".txt", "text/plain; charset=utf-8"},
                         {".js", "text/javascript; charset=utf-8"},
                         {".Foo", "image/x-first"},
                         {".foo", "image/x-lower"},
                         {".FOO", "image/x-lower"},  // the lower map keeps the last accepted variant
                         {".[ch]", ""},
                         {".c", ""},
                         {".bak*", ""},
                         {".bak", ""},
                         {".a?c", ""},
                         {".cs", "text/x-flagged; charset=utf-8"},
                         {".nw", ""},
                         {".hash", ""},
                         {".", ""},
                         {".bad", ""},
                         {".crlf", "application/x-crlf"},
                         {".last", "application/x-last"},
                     });
}

// A type text is stored as written, blanks included; whether a head may
// send it unchecked is decided once, when it is stored.
TEST_F(ContentTypeTableTest, EachEntrySaysOnceWhetherItGoesOutAsItIs) {
  // The types are image types because a type that starts with "text/" is rewritten when it gets a
  // charset, which would hide the blanks this test is about.
  std::string globs = file("globs2",
                           "50:image/x-plain:*.plain\n"
                           "50: image/x-lead:*.lead\n"
                           "50:image/x-trail\t:*.trail\n"
                           "50:image/x-inner; a=b:*.inner\n");
  ContentTypeTable table(ContentTypeSources{{globs}, {}});
  struct Case {
    const char* extension;
    const char* type;
    bool clean;
  };
  // Blanks at either end of the text make the flag false, while the blank inside "image/x-inner;
  // a=b" does not. ".PLAIN" is found through the lower map and has to carry the same flag as the
  // exact entry.
  for (const Case& c : {Case{".plain", "image/x-plain", true}, Case{".lead", " image/x-lead", false},
                        Case{".trail", "image/x-trail\t", false}, Case{".inner", "image/x-inner; a=b", true},
                        Case{".html", "text/html; charset=utf-8", true}, Case{".PLAIN", "image/x-plain", true}}) {
    SCOPED_TRACE(c.extension);
    const ContentTypeTable::TypeText type = table.typeLineByExtension(c.extension);
    EXPECT_EQ(type.text, c.type);
    EXPECT_EQ(type.clean, c.clean);
  }
}

TEST_F(ContentTypeTableTest, FirstGlobFileThatOpensIsTheOnlyDatabaseRead) {
  std::string first = file("local/globs2", "50:text/x-local:*.one\n");
  std::string second = file("share/globs2", "50:text/x-share:*.one\n50:text/x-share:*.two\n");
  std::string types = file("mime.types", "application/x-types one two three\n");

  // .two stands in the second glob file and in the type file, so its empty answer shows that
  // neither was read after the first glob file opened.
  ContentTypeTable both({.globFiles = {first, second}, .typeFiles = {types}});
  expectTypes(both, {{".one", "text/x-local; charset=utf-8"}, {".two", ""}, {".three", ""}});

  // A glob file that cannot be opened is passed over, and the search goes on to the next one.
  ContentTypeTable secondOnly({.globFiles = {absent("none/globs2"), second}, .typeFiles = {types}});
  expectTypes(secondOnly, {{".one", "text/x-share; charset=utf-8"}, {".two", "text/x-share; charset=utf-8"},
                           {".three", ""}});

  // An empty glob file still ends the search: only the built-in entries apply.
  std::string empty = file("empty/globs2", "");
  ContentTypeTable emptyFirst({.globFiles = {empty, second}, .typeFiles = {types}});
  expectTypes(emptyFirst, {{".one", ""}, {".two", ""}, {".three", ""}, {".png", "image/png"}});
}

TEST_F(ContentTypeTableTest, TypeFilesAreAllReadAndLaterEntriesReplaceEarlierOnes) {
  // With no glob file the type files are used: a type, then its extensions without dots, parted by
  // white space. A word starting with "#" ends the line, so neither "three" nor "four" gets an
  // entry. In the Latin-1 line the 0xA0 byte joins both words into one, which leaves a type with
  // no extension.
  std::string first = file("etc/mime.types",
                           "# comment line\n"
                           "application/x-one\tone two #three four\n"
                           "text/plain txt\n"
                           "application/x-script js\n"  // replaces the built-in entry
                           "lonely\n"
                           "#application/x-hidden hidden\n"
                           "application/x-unicode\u00A0uni1\u3000 uni2\r\n"  // Unicode white space
                           "application/x-latin1\xA0raw\n"  // a lone 0xA0 byte is not white space
                           "bad/type/x bad\n"
                           "  application/x-indented   indented   \n");
  // Stores two exact entries, .UP and .Up; the other spellings, .up and .uP, are answered from the
  // lower map.
  std::string second = file("apache/mime.types", "application/x-two two\nimage/x-up UP Up\n");
  // A type file that is missing between two others does not stop the reading, as .two from the
  // second file shows.
  ContentTypeTable table({.globFiles = {absent("globs2")},
                          .typeFiles = {first, absent("missing/mime.types"), second}});
  expectTypes(table, {
                         {".one", "application/x-one"},
                         {".two", "application/x-two"},
                         {".three", ""},
                         {".four", ""},
                         {".txt", "text/plain; charset=utf-8"},
                         {".js", "application/x-script"},
                         {".lonely", ""},
                         {".hidden", ""},
                         {".uni1", "application/x-unicode"},
                         {".uni2", "application/x-unicode"},
                         {".raw", ""},
                         {".bad", ""},
                         {".indented", "application/x-indented"},
                         {".UP", "image/x-up"},
                         {".Up", "image/x-up"},
                         {".up", "image/x-up"},
                         {".uP", "image/x-up"},
                     });
}

TEST_F(ContentTypeTableTest, HostTypesAreParsedAndTextTypesDeclaredUtf8) {
  struct TypeCase {
    std::string text;
    std::string stored;  // empty: dropped
  };
  // A type that starts with "text/" and has no charset, or an empty one, is parsed and written
  // anew: names in lower case, charset=utf-8 added, parameters sorted by name. So "z=1; A=..."
  // comes out as a, charset, z. Quotes stay where the value needs them, and a non-ASCII value
  // moves to the title*= form with percent-encoded bytes. Other accepted types keep their text
  // exactly. A single trailing semicolon is accepted, but an empty parameter, an open quote or a
  // repeated name drops the entry.
  const TypeCase cases[] = {
      {"text/plain", "text/plain; charset=utf-8"},
      {"text/HTML; Level=1", "text/html; charset=utf-8; level=1"},
      {"text/x-a;charset=latin1", "text/x-a;charset=latin1"},  // kept as written
      {"text/x-b; charset=\"\"", "text/x-b; charset=utf-8"},
      {"text/x-c; z=1; A=\"two words\"", "text/x-c; a=\"two words\"; charset=utf-8; z=1"},
      {"text/x-d; q=\"a\\\"b\\\\c\"", "text/x-d; charset=utf-8; q=\"a\\\"b\\\\c\""},
      {"text/x-e;", "text/x-e; charset=utf-8"},
      {"text/x-f ; x = y ; ", "text/x-f; charset=utf-8; x=y"},
      {"text/x-g; title=\"caf\xC3\xA9\"", "text/x-g; charset=utf-8; title*=utf-8''caf%C3%A9"},
      {"TEXT/Plain", "TEXT/Plain"},  // only "text/" in lower case is rewritten
      {"application/X-Thing; A=1;", "application/X-Thing; A=1;"},
      {"image/svg+xml", "image/svg+xml"},
      {"font", "font"},
      {"", ""},
      {"bad type", ""},
      {"text/", ""},
      {"/plain", ""},
      {"text/plain/x", ""},
      {"text/pl@in", ""},
      {"text/plain; =1", ""},
      {"text/plain; a", ""},
      {"text/plain; a=", ""},
      {"text/plain; a=\"open", ""},
      {"text/plain;;", ""},
      {"text/plain; a=1 b=2", ""},
      {"text/plain; a=1; A=2", ""},  // duplicate parameter
      {"caf\xC3\xA9/x", ""},
  };
  std::string globs;
  // Each case gets its own extension, so the first line is "50:text/plain:*.t0" and a dropped type
  // shows as an empty answer for that number alone. The texts must not contain a colon, which
  // would split the line into other fields.
  for (std::size_t i = 0; i < std::size(cases); ++i) globs += "50:" + cases[i].text + ":*.t" + std::to_string(i) + "\n";
  ContentTypeTable table({.globFiles = {file("globs2", globs)}, .typeFiles = {}});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(table.typeByExtension(".t" + std::to_string(i)), cases[i].stored);
  }
}

TEST_F(ContentTypeTableTest, NonAsciiExtensionsAreLowerCasedByUnicodeRules) {
  // The literal is split after \xFF because a hex escape takes as many hex digits as follow, and A
  // and B are hex digits.
  std::string globs = file("globs2",
                           "50:image/x-ete:*.\xC3\x89T\xC3\x89\n"  // .ÉTÉ
                           "50:image/x-broken:*.\xFF" "AB\n");     // not UTF-8
  ContentTypeTable table({.globFiles = {globs}, .typeFiles = {}});
  // Only the first row matches the stored spelling byte for byte; the others depend on
  // lower-casing, where É (C3 89) becomes é (C3 A9). An extension that is not UTF-8 still has its
  // ASCII letters folded.
  expectTypes(table, {
                         {".\xC3\x89T\xC3\x89", "image/x-ete"},
                         {".\xC3\xA9t\xC3\xA9", "image/x-ete"},
                         {".\xC3\x89t\xC3\xA9", "image/x-ete"},
                         {".\xFF" "ab", "image/x-broken"},
                         {".\xFF" "Ab", "image/x-broken"},
                     });
}

TEST_F(ContentTypeTableTest, OverlongLinesAreSkippedAndReadingGoesOn) {
  // The filler sits in a field after the glob, which is not interpreted. A shorter line of this
  // form would be accepted, so .long is missing because of the length alone.
  std::string longLine = "50:text/x-long:*.long:" + std::string(70000, 'x') + "\n";
  // Exactly at the allowance, its line feed included.
  std::string fullLine = "50:image/x-full:*.full:";
  // The start of the line is 23 bytes, so 65512 filler bytes bring it to 65535 and the line feed
  // makes 65536.
  fullLine += std::string(65535 - fullLine.size(), 'y') + "\n";
  // The long line stands once between good lines and once at the end. Its rest must be skipped up
  // to its line feed, or the full line right after it would be lost.
  std::string globs = file("globs2", "50:image/x-before:*.before\n" + longLine + fullLine +
                                         "50:image/x-after:*.after\n" + longLine);
  ContentTypeTable table({.globFiles = {globs}, .typeFiles = {}});
  expectTypes(table, {{".before", "image/x-before"},
                      {".long", ""},
                      {".full", "image/x-full"},
                      {".after", "image/x-after"}});
}

TEST_F(ContentTypeTableTest, ConcurrentFirstLookupsWaitForOneCompleteLoad) {
  // The glob "file" is a pipe: loading stays stuck in it until the test writes
  // the entries, so every thread's first lookup arrives while the table fills.
  std::string fifo = absent("globs2");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nonblocking, so that the loop that drains the events at the end stops when none are left
  // instead of waiting for more.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Has to be in place before any lookup starts, or the loader's close could go uncounted.
  // IN_CLOSE_NOWRITE is raised for a descriptor opened for reading only, so the test's own writing
  // end does not count.
  ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_CLOSE_NOWRITE), 0);

  // Returns although nobody writes to the pipe yet; the sources are opened by the first lookup.
  ContentTypeTable table({.globFiles = {fifo}, .typeFiles = {}});
  constexpr int threadCount = 8;
  std::atomic<int> started{0};
  // Sized before the threads start, so each thread writes only its own elements and no vector is
  // reallocated under them.
  std::vector<std::string> first(threadCount), last(threadCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < threadCount; ++i)
    threads.emplace_back([&, i] {
      started.fetch_add(1);
      // Asks for the first entry of the database and then the last. A table that became visible
      // half filled could answer .aa and miss .zz.
      first[i] = table.typeByExtension(".aa");
      last[i] = table.typeByExtension(".zz");
    });

  // One limit for both waits below, so a loader that never opens the pipe fails the test instead
  // of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int writer = -1;
  while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
    // Opening the writing end without blocking fails while the pipe has no reader, so success
    // means that a loader has it open.
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // fails until the loader reads
    if (writer < 0) std::this_thread::yield();
  }
  while (started.load() < threadCount && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_GE(writer, 0);
  std::string entries = "50:image/x-aa:*.aa\n";
  // The filler makes the database about 50 kB, which keeps the last entry far behind the first.
  for (int i = 0; i < 2000; ++i) entries += "50:image/x-filler:*.f" + std::to_string(i) + "\n";
  entries += "50:image/x-zz:*.zz\n";
  // A nonblocking write may take only part of the data when the pipe has little room; a blocking
  // one lets the single write below deliver it all.
  ASSERT_EQ(::fcntl(writer, F_SETFL, 0), 0);  // blocking writes from here on
  ASSERT_EQ(::write(writer, entries.data(), entries.size()), static_cast<ssize_t>(entries.size()));
  ::close(writer);
  // The close just above gives the loader its end of file. Before that the lookups could not
  // finish and the joins would not return.
  for (std::thread& thread : threads) thread.join();

  for (int i = 0; i < threadCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[i], "image/x-aa");
    EXPECT_EQ(last[i], "image/x-zz");
  }
  // One reader opened the database and closed it again.
  int readerCloses = 0;
  // Aligned because the bytes are read as inotify_event records. A record is followed by len bytes
  // of name, so the step to the next one adds both sizes.
  alignas(inotify_event) char events[4096];
  for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;)
    for (char* at = events; at < events + got; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
      if (reinterpret_cast<inotify_event*>(at)->mask & IN_CLOSE_NOWRITE) ++readerCloses;
  ::close(watch);
  // Eight threads asked at once; a second close would mean that a second load had run.
  EXPECT_EQ(readerCloses, 1);
  // This entry comes from the middle of the loaded data and is found after the pipe has lost its
  // writer, so the table answers from what it keeps.
  EXPECT_EQ(table.typeByExtension(".f1999"), "image/x-filler");
}

}  // namespace
}  // namespace site
