// COM as the firewall calls use it: an apartment for the length of one
// operation, and holders that release every object, system string, variant
// and array on every way out. Windows only, private to wincall.
//
// The files that use this header are compiled with CINTERFACE (see
// CMakeLists.txt): COM's C declarations make every method a named function
// pointer in the object's table, which lets put_Interfaces be called with its
// by-value VARIANT passed as the pointer to a copy of ours (HeapVariant). No
// COM type crosses into a file that sees COM's C++ declarations.
#pragma once

#ifndef CINTERFACE
#error "com_win.h needs CINTERFACE, defined for the whole file before windows.h"
#endif

// clang-format off
#include <winsock2.h>  // before windows.h, for Asio
#include <windows.h>
// clang-format on
#include <netfw.h>
#include <oleauto.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace wincall {

// A COM method's result: negative fails with it as the code; every
// non-negative result (S_FALSE included) is success.
base::Error checked(HRESULT hr, std::string_view call);

// COM initialised for multithreaded use on the calling thread for the
// holder's life. The firewall calls block their caller, whose thread is thus
// pinned to them. A thread already in the multithreaded apartment (result 1)
// counts, and is balanced like any other; any other failure, such as a
// thread in a single-threaded apartment, is returned.
class Apartment {
 public:
  static base::Result<Apartment> create();
  Apartment(Apartment&& other) noexcept : entered_(std::exchange(other.entered_, false)) {}
  Apartment& operator=(Apartment&&) = delete;
  ~Apartment() {
    if (entered_) CoUninitialize();
  }

 private:
  Apartment() : entered_(true) {}
  bool entered_;
};

// An interface pointer, released with its holder.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  explicit ComRef(T* p) : p_(p) {}
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComRef& operator=(ComRef&&) = delete;
  ~ComRef() {
    if (p_) p_->lpVtbl->Release(p_);
  }

  T* get() const { return p_; }
  // Where a call puts the object it hands out; the holder must be empty.
  T** out() { return &p_; }
  void** outVoid() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// A system string, freed with its holder.
class Bstr {
 public:
  // From UTF-8: a failed conversion gives its error (a NUL character among
  // them), a failed allocation code 8.
  static base::Result<Bstr> create(std::string_view text);

  Bstr() = default;
  Bstr(Bstr&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  Bstr& operator=(Bstr&&) = delete;
  ~Bstr() { SysFreeString(s_); }

  BSTR get() const { return s_; }
  BSTR* out() { return &s_; }
  std::string text() const;

 private:
  BSTR s_ = nullptr;
};

// A variant, cleared (and what it holds freed) with its holder.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(Variant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }
  Variant& operator=(Variant&&) = delete;
  ~Variant() { VariantClear(&v_); }

  VARIANT* get() { return &v_; }
  const VARIANT& value() const { return v_; }

 private:
  VARIANT v_;
};

// A list of one text as COM takes it: type array of variants (0x200C) over a
// one-dimensional array with lower bound 0 holding a string variant (8).
// A failed array creation gives code 8, a failed store its result.
base::Result<Variant> textList(std::string_view text);

// True for an array of variants whose upper bound is not below its lower
// bound; anything else is no list of interfaces.
bool isNonEmptyList(const VARIANT& v);

// A copy of a variant's 24 bytes in process-heap memory, for a by-value
// VARIANT parameter: the copy is what the callee sees, and owns nothing (the
// original stays with its holder). Memory not 16-byte aligned, as the x64
// convention wants for it, is refused "align"; a failed allocation code 8.
class HeapVariant {
 public:
  static base::Result<HeapVariant> create(const VARIANT& v);
  HeapVariant(HeapVariant&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  HeapVariant& operator=(HeapVariant&&) = delete;
  ~HeapVariant();

  VARIANT* get() const { return p_; }

 private:
  explicit HeapVariant(VARIANT* p) : p_(p) {}
  VARIANT* p_;
};

}  // namespace wincall
