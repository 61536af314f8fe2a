// Held<T>: one reference to a reference-counted object, owned by a scope.
// The reference is released when the holder ends, whatever path the scope
// leaves by, so that no early return or error branch has to remember it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace hlxpipe::detail {

template <class T>
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held(Held&& other) noexcept : object_(other.take()) {}
  Held& operator=(Held&& other) noexcept {
    if (this != &other) reset(other.take());
    return *this;
  }
  ~Held() { reset(); }

  // Takes over a reference the caller already holds (a new object's first
  // one, or one a retain function handed out); it does not retain.
  static Held adopt(T* object) { return Held(object); }

  // Takes a new reference to object (null gives an empty holder).
  static Held retain(T* object) {
    if (object != nullptr) object->retain();
    return Held(object);
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool operator==(std::nullptr_t) const { return object_ == nullptr; }
  bool operator==(const T* object) const { return object_ == object; }

  // Hands the reference on to a caller who will release it; the holder is
  // left empty.
  [[nodiscard]] T* take() { return std::exchange(object_, nullptr); }

  // Releases the reference held (if any) and adopts object instead.
  void reset(T* object = nullptr) {
    T* old = std::exchange(object_, object);
    if (old != nullptr) old->release();  // the one release every holder goes through
  }

 private:
  explicit Held(T* object) : object_(object) {}
  T* object_ = nullptr;
};

// Takes over the references of a list that a retain function filled, one
// per entry (e.g. a conduit's retainAllSessions).
template <class T, class List>
std::vector<Held<T>> adoptAll(const List& retained) {
  std::vector<Held<T>> all;
  all.reserve(static_cast<std::size_t>(retained.count()));
  for (T* object : retained) all.push_back(Held<T>::adopt(object));
  return all;
}

// Gives up the reference that a plain pointer field holds and leaves the
// field null: for the fields of classes whose layout is part of the public
// headers, which cannot hold a Held.
template <class T>
void dropHeld(T*& field) {
  Held<T>::adopt(std::exchange(field, nullptr)).reset();
}

}  // namespace hlxpipe::detail
