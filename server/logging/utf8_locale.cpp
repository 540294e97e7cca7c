/*
 * Opens the first available of three UTF-8 locales and keeps the result, even a null one, until
 * the process ends.
 */
#include "server/logging/utf8_locale.hpp"

#include <initializer_list>

namespace site {

locale_t utf8Locale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
      if (locale_t found = ::newlocale(LC_CTYPE_MASK, name, locale_t{})) return found;
    return locale_t{};
  }();
  return locale;
}

}  // namespace site
