/*
 * Turns exceptions into text for people to read, either as a full chain of type names and messages
 * or as the bare message. The chain is followed by rethrowing each stored cause and catching it
 * again, because an exception_ptr cannot be inspected directly.
 */
#include "channel/ExceptionText.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "format/ZelkwareException.h"

namespace ft {

namespace {

constexpr const char* kUnknownExceptionText = "An exception of an unknown type was thrown.";

// Guards against a cycle of causes that someone built by hand (an exception that holds a
// pointer to itself); no system failure nests this deep.
constexpr int kMaxCauses = 64;

// __cxa_demangle allocates with malloc, hence std::free as the deleter; if it fails, the mangled
// name is used.
std::string TypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

// A ZelkwareException without an inner exception still gets the nested_exception check; null ends
// the chain.
std::exception_ptr CauseOf(const std::exception& e) {
  if (const auto* zelkware = dynamic_cast<const ZelkwareException*>(&e)) {
    if (zelkware->InnerException()) return zelkware->InnerException();
  }
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
    return nested->nested_ptr();
  }
  return nullptr;
}

}  // namespace

std::string ExceptionText(const std::exception& e) {
  std::string text = TypeName(typeid(e)) + ": " + e.what();
  std::exception_ptr cause = CauseOf(e);
  for (int depth = 0; cause && depth < kMaxCauses; ++depth) {
    text += " ---> ";
    try {
      std::rethrow_exception(cause);
    } catch (const std::exception& inner) {
      text += TypeName(typeid(inner)) + ": " + inner.what();
      // Overwriting cause is fine here: the exception being handled keeps inner alive until the
      // handler ends.
      cause = CauseOf(inner);
    } catch (...) {
      text += kUnknownExceptionText;
      cause = nullptr;
    }
  }
  return text;
}

std::string ExceptionMessage(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return kUnknownExceptionText;
  }
}

}  // namespace ft
