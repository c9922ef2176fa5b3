// A value of one of the kinds that log messages and fields carry, rendered as text on demand.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/log/level.h"

namespace kelvo::log {

// Appends the shortest text that reads back as the same double: 0.5, 1e+21, -2, inf, nan.
// In a file of its own (shortest.cpp), which a program links only when it uses it.
void AppendShortest(std::string& out, double number);

// Any type with a text form of its own, such as a failure or a process's exit state.
template <class T>
concept HasString = requires(const T& value) {
  { value.String() } -> std::convertible_to<std::string>;
};

// What each kind writes for %v (and for %s where the kind has a text form):
//   absent (default-made, nullptr, a null const char*)   <nil>
//   text (std::string, std::string_view, const char*)    the text as is
//   signed and unsigned integers (char included), enums  decimal, "-" before a negative one
//   bool                                                 true or false
//   floating point                                       the shortest text that reads back
//                                                        as the same double: 0.5, 1e+21, inf
//   pointer (to an object, void or a function)           0x and lower-case hexadecimal, 0x0
//   Level                                                its name; for a value outside the six
//                                                        levels %!v(PANIC=String method:
//                                                        unknown log level), %!s(...) for %s
//   any type with std::string String() const             the result of String(); if that
//                                                        throws, %!v(PANIC=String method: what)
// A text-form object is copied into a shared holder and its String() is called each time the
// value is rendered; pass std::cref(object) to keep a reference to it instead.
// Copies are cheap: at most one shared-owner count is touched.
class Value {
 public:
  enum class Kind : std::uint8_t { Absent, Text, Int, Uint, Bool, Float, Pointer, Level, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string text);
  Value(std::string_view text) : Value(std::string(text)) {}
  Value(const char* text) {
    if (text != nullptr) *this = Value(std::string(text));
  }
  // Only a bool itself: a pointer, function or member pointer must not become true or false.
  template <std::same_as<bool> B>
  Value(B b) : kind_(Kind::Bool) {
    payload_.b = b;
  }
  template <std::signed_integral T>
  Value(T number) : kind_(Kind::Int) {
    payload_.i = number;
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T number) : kind_(Kind::Uint) { payload_.u = number; }
  // The writer is taken here, so that only a program that logs a floating-point number links
  // the conversion (a part of the C++ runtime, and libm).
  template <std::floating_point T>
  Value(T number) : kind_(Kind::Float) {
    payload_.real = {static_cast<double>(number), &AppendShortest};
  }
  template <class T>
  requires std::is_enum_v<T> &&(!HasString<T>)Value(T e)
      : Value(static_cast<std::underlying_type_t<T>>(e)) {}
  template <class T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) Value(T* pointer) : kind_(Kind::Pointer) {
    if constexpr (std::is_function_v<T>) {
      payload_.p = reinterpret_cast<const void*>(pointer);
    } else {
      payload_.p = pointer;
    }
  }
  Value(log::Level level) : kind_(Kind::Level) { payload_.level = level.value(); }
  template <HasString T>
  requires(!std::same_as<T, log::Level>) Value(const T& object) {
    auto held = std::make_shared<const T>(object);
    setObject(held.get(), &render<T>);
    owner_ = std::move(held);
  }
  template <HasString T>
  Value(std::reference_wrapper<T> object) {
    setObject(&object.get(), &render<std::remove_cv_t<T>>);
  }

  // A value that refers to `v` instead of copying a text or a text-form object; it is valid only
  // while `v` lives. The formatted logging operations pass their arguments this way.
  template <class T>
  static Value Ref(const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
      return v;  // already a value: keep its kind rather than wrap it as a text-form object
    } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
      return v == nullptr ? Value() : borrowedText(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !HasString<T>) {
      return borrowedText(std::string_view(v));
    } else if constexpr (HasString<T> && !std::is_same_v<T, log::Level>) {
      return Value(std::cref(v));
    } else {
      return Value(v);
    }
  }

  Kind kind() const { return kind_; }

  // The %v rendering.
  std::string String() const;

  // Appends the rendering for the verb ("s", "d" or "v"), or a marker such as %!d(string=x) when
  // the verb cannot render this kind or is none of the three.
  void AppendTo(std::string& out, std::string_view verb) const;

  // Appends the kind and the %v form as markers show them: string=x, int=5, <nil>.
  void AppendDescribed(std::string& out) const;

 private:
  using Renderer = std::string (*)(const void*);

  template <class T>
  static std::string render(const void* object) {
    return std::string(static_cast<const T*>(object)->String());
  }
  static Value borrowedText(std::string_view text);
  void setObject(const void* object, Renderer renderer) {
    kind_ = Kind::Object;
    payload_.object = {object, renderer};
  }
  std::string_view text() const { return {payload_.text.data, payload_.text.size}; }
  void appendDefault(std::string& out) const;
  void appendBad(std::string& out, std::string_view verb) const;
  bool appendTextForm(std::string& out, std::string_view verb) const;

  struct TextRef {
    const char* data;
    std::size_t size;
  };
  struct ObjectRef {
    const void* object;
    Renderer renderer;
  };
  struct Real {
    double number;
    void (*write)(std::string&, double);
  };
  union Payload {
    std::int64_t i;
    std::uint64_t u;
    Real real;
    bool b;
    const void* p;
    std::uint8_t level;
    TextRef text;
    ObjectRef object;
  };

  Kind kind_ = Kind::Absent;
  Payload payload_{};
  std::shared_ptr<const void> owner_;  // keeps an owned text or object alive
};

}  // namespace kelvo::log
