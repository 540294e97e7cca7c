// Lexical clean-up of slash paths: repeated slashes collapse, "." elements
// go, ".." removes the element before it (or is dropped at the root, or kept
// at the start of a relative path), and no slash trails except the root.
//
// The output is compared with the input as it is produced and copied only
// from the first byte where the two differ, so a clean path (or one that
// only loses trailing slashes) comes back as a view of the input.

#include <cassert>
#include <functional>

#include "server/routing/path_text.hpp"

namespace site {
namespace {

class LazyOutput {
 public:
  LazyOutput(std::string_view input, std::string& storage) : input_(input), storage_(storage) {}

  std::size_t size() const { return size_; }

  char at(std::size_t index) const { return isCopied_ ? storage_[index] : input_[index]; }

  void push(char c) {
    if (!isCopied_) {
      if (size_ < input_.size() && input_[size_] == c) {
        ++size_;
        return;
      }
      // The result is never longer than a non-empty input.
      assert(size_ < input_.size() && "clean path longer than its input");
      storage_.resize(input_.size());
      input_.copy(storage_.data(), size_);
      isCopied_ = true;
    }
    storage_[size_++] = c;
  }

  void truncate(std::size_t size) { size_ = size; }

  std::string_view finish() {
    if (!isCopied_) return input_.substr(0, size_);
    storage_.resize(size_);
    return storage_;
  }

 private:
  std::string_view input_;
  std::string& storage_;
  std::size_t size_ = 0;
  bool isCopied_ = false;
};

constexpr bool endsElement(std::string_view path, std::size_t index) {
  return index == path.size() || path[index] == '/';
}

bool isViewOf(std::string_view text, const std::string& storage) {
  const char* begin = storage.data();
  return std::less_equal<const char*>()(begin, text.data()) &&
         std::less<const char*>()(text.data(), begin + storage.size());
}

// A rooted path with no empty, "." or ".." element and no trailing slash is
// its own clean form; most request paths are, and one scan tells.
bool isCleanRootedPath(std::string_view path) {
  const std::size_t size = path.size();
  if (size == 0 || path[0] != '/') return false;
  if (size == 1) return true;
  if (path[size - 1] == '/') return false;
  // An element starts after each slash (the first byte is one; the last is
  // not). Jumping from slash to slash skips the bytes of the names.
  for (std::size_t i = 0; i != std::string_view::npos; i = path.find('/', i + 1)) {
    char first = path[i + 1];
    if (first == '/') return false;
    if (first != '.') continue;
    if (i + 2 == size || path[i + 2] == '/') return false;
    if (path[i + 2] == '.' && (i + 3 == size || path[i + 3] == '/')) return false;
  }
  return true;
}

}  // namespace

std::string_view lexicalClean(std::string_view path, std::string& storage) {
  if (path.empty()) return ".";
  if (isCleanRootedPath(path)) return path;
  // Cleaning the result of an earlier call in place: the output would
  // overwrite its own input.
  std::string aliasedInput;
  const std::string_view original = path;
  if (isViewOf(path, storage)) {
    aliasedInput.assign(path);
    path = aliasedInput;
  }

  const bool isRooted = path.front() == '/';
  LazyOutput out(path, storage);
  std::size_t read = 0;
  std::size_t backtrackLimit = 0;
  if (isRooted) {
    out.push('/');
    read = 1;
    backtrackLimit = 1;
  }

  while (read < path.size()) {
    if (path[read] == '/') {
      ++read;
    } else if (path[read] == '.' && endsElement(path, read + 1)) {
      ++read;
    } else if (path[read] == '.' && path[read + 1] == '.' && endsElement(path, read + 2)) {
      read += 2;
      if (out.size() > backtrackLimit) {
        // Each output byte is removed at most once, so this stays linear.
        std::size_t size = out.size() - 1;
        while (size > backtrackLimit && out.at(size) != '/') --size;
        out.truncate(size);
      } else if (!isRooted) {
        if (out.size() > 0) out.push('/');
        out.push('.');
        out.push('.');
        backtrackLimit = out.size();
      }
    } else {
      if ((isRooted && out.size() != 1) || (!isRooted && out.size() != 0)) out.push('/');
      for (; read < path.size() && path[read] != '/'; ++read) out.push(path[read]);
    }
  }

  if (out.size() == 0) return ".";
  const std::string_view result = out.finish();
  // A prefix of the copy dies with this frame; the same prefix of the
  // storage is still there.
  if (!aliasedInput.empty() && result.data() == aliasedInput.data()) return original.substr(0, result.size());
  return result;
}

std::string lexicalClean(std::string_view path) {
  std::string storage;
  return std::string(lexicalClean(path, storage));
}

}  // namespace site
