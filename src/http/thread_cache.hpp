#pragma once

#include <ranges>
#include <vector>

namespace tamso::http {

namespace detail {
using Release = void (*)();
// The caches this thread has made, to release when it ends serving.
inline std::vector<Release>*& threadReleases() {
  thread_local std::vector<Release>* releases = nullptr;
  return releases;
}
}  // namespace detail

// A value each serving thread keeps for itself, made on first use. It is no `thread_local`
// object: MinGW may free a thread_local's storage before it runs the object's destructor, which
// ends the process when a serving thread ends. Each thread holds a plain pointer instead, and
// the server's threads release what they made before they end (`releaseThreadCaches`).
template <typename T>
T& threadCache() {
  thread_local T* value = nullptr;
  if (value == nullptr) {
    value = new T();
    auto*& releases = detail::threadReleases();
    if (releases == nullptr) releases = new std::vector<detail::Release>();
    releases->push_back([] {
      delete value;
      value = nullptr;
    });
  }
  return *value;
}

// Releases this thread's caches, the last made first; the thread may make new ones afterwards.
inline void releaseThreadCaches() {
  auto*& releases = detail::threadReleases();
  if (releases == nullptr) return;
  for (detail::Release release : std::ranges::reverse_view(*releases)) release();
  delete releases;
  releases = nullptr;
}

}  // namespace tamso::http
