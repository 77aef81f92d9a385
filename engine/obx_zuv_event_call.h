// One call posted to the main thread: a move-only void() callable that keeps
// a small target (up to kInline bytes: a std::function and a few values,
// what the engine's events carry) inside itself, so posting one allocates
// nothing; a larger target (an event that carries texts) is kept on the heap.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

class TZUVEventCall {
 public:
  static constexpr size_t kInline = 64;

  TZUVEventCall() noexcept = default;
  TZUVEventCall(std::nullptr_t) noexcept {}  // NOLINT: an empty call, as for std::function

  template <typename F, typename T = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<T, TZUVEventCall> &&
                                        std::is_invocable_r_v<void, T&>>>
  TZUVEventCall(F&& f) {  // NOLINT: converts like std::function
    if constexpr (std::is_constructible_v<bool, const T&> && !std::is_class_v<T>) {
      if (!f) return;  // a null function pointer
    } else if constexpr (std::is_same_v<T, std::function<void()>>) {
      if (!f) return;
    }
    if constexpr (kFitsInline<T>) {
      ::new (static_cast<void*>(&storage_)) T(std::forward<F>(f));
      ops_ = &kInlineOps<T>;
    } else {
      T* held = new T(std::forward<F>(f));
      ::new (static_cast<void*>(&storage_)) T*(held);
      ops_ = &kHeapOps<T>;
    }
  }

  TZUVEventCall(TZUVEventCall&& other) noexcept { TakeFrom(other); }
  TZUVEventCall& operator=(TZUVEventCall&& other) noexcept {
    if (this != &other) {
      Reset();
      TakeFrom(other);
    }
    return *this;
  }
  TZUVEventCall(const TZUVEventCall&) = delete;
  TZUVEventCall& operator=(const TZUVEventCall&) = delete;
  ~TZUVEventCall() { Reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // Calls the target; an empty call throws std::bad_function_call.
  void operator()() {
    if (ops_ == nullptr) throw std::bad_function_call();
    ops_->call(&storage_);
  }
  // Whether the target is kept inside (for the tests).
  bool Inline() const noexcept { return ops_ != nullptr && ops_->inline_target; }

 private:
  struct TOps {
    void (*call)(void* storage);
    // Move-constructs the target at to from the one at from and ends that.
    void (*relocate)(void* from, void* to) noexcept;
    void (*destroy)(void* storage) noexcept;
    bool inline_target;
  };

  template <typename T>
  static constexpr bool kFitsInline = sizeof(T) <= kInline &&
                                      alignof(T) <= alignof(std::max_align_t) &&
                                      std::is_nothrow_move_constructible_v<T>;

  template <typename T>
  static constexpr TOps kInlineOps = {
      [](void* s) { (*static_cast<T*>(s))(); },
      [](void* from, void* to) noexcept {
        T* source = static_cast<T*>(from);
        ::new (to) T(std::move(*source));
        source->~T();
      },
      [](void* s) noexcept { static_cast<T*>(s)->~T(); },
      true,
  };
  template <typename T>
  static constexpr TOps kHeapOps = {
      [](void* s) { (**static_cast<T**>(s))(); },
      [](void* from, void* to) noexcept { ::new (to) T*(*static_cast<T**>(from)); },
      [](void* s) noexcept { delete *static_cast<T**>(s); },
      false,
  };

  void TakeFrom(TZUVEventCall& other) noexcept {
    if (other.ops_ == nullptr) return;
    other.ops_->relocate(&other.storage_, &storage_);
    ops_ = other.ops_;
    other.ops_ = nullptr;
  }
  void Reset() noexcept {
    if (ops_ == nullptr) return;
    ops_->destroy(&storage_);
    ops_ = nullptr;
  }

  const TOps* ops_ = nullptr;
  alignas(std::max_align_t) unsigned char storage_[kInline];
};
