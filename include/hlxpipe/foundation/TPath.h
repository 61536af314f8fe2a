// TPath: a path of components joined by "/".
#pragma once

#include "hlxpipe/foundation/TStr.h"

class HLX_UTIL_API TPath {
 public:
  TPath() = default;
  TPath(const char* path);
  explicit TPath(const TStr& path);

  // A new path with component appended after a "/" (no "/" is added when
  // either side is empty or the path already ends in one).
  TPath operator+(const TStr& component) const;
  TPath operator+(const char* component) const;
  // Removes the last component (the text after the last "/") and returns it;
  // the path keeps what stood before that "/".
  TStr pop();

  const TStr& toString() const { return path_; }

 private:
  TStr path_;
};
