#pragma once

#include <exception>
#include <string>

namespace ft {

// The full text form of an exception, as a printed record shows it: the demangled name of
// its dynamic type, ": ", its message, then for each cause in turn " ---> " and the cause's
// own text form. Causes are followed through ZelkwareException::InnerException and
// std::nested_exception. C++ keeps no call stack in an exception, so there is none here.
std::string ExceptionText(const std::exception& e);

// The message of any exception: what() of a std::exception, a fixed text for anything
// else, the empty text for none.
std::string ExceptionMessage(const std::exception_ptr& error);

}  // namespace ft
