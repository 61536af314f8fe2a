// TPath: joining and splitting paths at "/".
#include "hlxpipe/foundation/TPath.h"

// Keeps a path as plain text: + returns a longer copy, while pop cuts the last component off the
// object itself.
TPath::TPath(const char* path) : path_(path) {}

TPath::TPath(const TStr& path) : path_(path) {}

TPath TPath::operator+(const TStr& component) const {
  TPath result(*this);
  const bool needSlash = !path_.isEmpty() && !component.isEmpty() &&
                         path_.view().back() != '/';
  if (needSlash) result.path_ += "/";
  result.path_ += component;
  return result;
}

TPath TPath::operator+(const char* component) const { return *this + TStr(component); }

TStr TPath::pop() {
  const std::string_view text = path_.view();
  // For "a/b" the slash is at 1, so "b" is returned and "a" stays; "a/" returns an empty text and
  // leaves "a".
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    TStr all = path_;
    path_ = TStr();
    return all;
  }
  TStr last = path_.mid(static_cast<int32_t>(slash) + 1);
  path_ = path_.left(static_cast<int32_t>(slash));
  return last;
}
