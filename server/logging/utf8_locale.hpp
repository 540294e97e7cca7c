#pragma once

#include <locale.h>

namespace site {

// The C library's UTF-8 character classes and case mapping, whatever the
// process locale (which nobody sets) is; locale_t{} when the system has no
// UTF-8 locale. Looked up once.
locale_t utf8Locale();

}  // namespace site
